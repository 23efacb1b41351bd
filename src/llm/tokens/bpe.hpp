#pragma once

// Byte-pair encoder for the OpenAI-family encodings (gpt2, r50k_base,
// p50k_base, p50k_edit, cl100k_base, o200k_base, o200k_harmony).
//
// Text is split into pieces by the encoding's pre-tokenisation pattern (a
// hand-written splitter for the known patterns, otherwise PCRE2, JIT-compiled); each piece that is not itself a token is merged pair by pair,
// lowest rank first, from its bytes. The rank tables are compiled into the
// library. Encodings are built once per process on first use and never freed;
// a built encoding is immutable and may be used from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovik::llm::tokens {

using Rank = std::uint32_t;

class BpeEncoding {
 public:
  struct Impl;
  explicit BpeEncoding(std::unique_ptr<Impl> impl);
  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  std::string_view name() const;

  // Tokens of the text with every special token of the encoding allowed: the
  // text of a special token becomes that one token.
  std::vector<Rank> encode(std::string_view text) const;
  // Tokens of the text with special-token texts treated as ordinary text.
  std::vector<Rank> encode_ordinary(std::string_view text) const;
  // encode(text).size() and encode_ordinary(text).size(), without building the lists.
  std::size_t count(std::string_view text) const;
  std::size_t count_ordinary(std::string_view text) const;

  // The bytes of the tokens, concatenated; unknown ranks are skipped.
  std::string decode(std::span<const Rank> tokens) const;
  // The pieces that the split pattern cuts a valid UTF-8 text into, before any merging: by the encoding's
  // hand-written splitter when it has one, by the pattern itself when `by_pattern` is true.
  std::vector<std::string_view> split(std::string_view text, bool by_pattern = false) const;
  // Whether a hand-written splitter stands in for the pattern.
  bool has_splitter() const;
  // The rank of a special-token text, when it is one.
  std::optional<Rank> special_token(std::string_view text) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The encoding of that name, built on first use; nullptr with a reason in
// `error` when the name is unknown or the encoding cannot be built.
const BpeEncoding* get_encoding(std::string_view name, std::string* error = nullptr);

// The encoding that the model table assigns to a model name: exact names
// first, then name prefixes (dated and fine-tuned variants).
std::optional<std::string_view> encoding_name_for_model(std::string_view model);

// A split pattern with its Unicode classes (\p{..}, \s, \S) spelt out from the Unicode data of the
// reference tokenizers rather than PCRE2's own tables; compile it with PCRE2_UTF | PCRE2_UCP.
std::string portable_pattern(std::string_view pattern);

// The bytes as text, every maximal ill-formed part replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Names accepted by get_encoding.
std::span<const std::string_view> encoding_names();

// Where the embedded tables were read from at build time (for diagnostics and
// for tests that compare against a reference built from the same files).
std::string_view embedded_tables_source();

}  // namespace drovik::llm::tokens
