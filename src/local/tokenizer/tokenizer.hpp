// A reader of tokenizer.json files and the encoder and decoder they describe: added tokens (raw or normalized,
// single-word ones among them);
// normalizers (BERT, NFC/NFD/NFKC/NFKD, Precompiled, Prepend, Replace, Lowercase, Strip, Sequence); pre-tokenizers
// (BERT, ByteLevel, Split, Metaspace, Whitespace, WhitespaceSplit, Digits, Punctuation, Sequence); the WordPiece,
// BPE (byte-level and with byte fallback), Unigram and WordLevel models; the template, BERT, RoBERTa and ByteLevel
// post-processors; truncation (either direction, its strategies) and padding (either side, to a multiple); the
// ByteLevel, Metaspace, WordPiece, Replace, ByteFallback, Fuse, Strip and Sequence decoders. The ids, type ids and
// attention masks are those the file's own library gives for the same texts, its Unicode tables included. A built tokenizer is immutable and may be shared between threads; encode_batch spreads a large
// batch over a few threads of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::local::tok {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint8_t> attention_mask;  // 1 for text and special tokens, 0 for padding
};

struct TokenizerError {
  std::string message;
};

class Tokenizer {
 public:
  struct Impl;

  // A file that cannot be read or parsed, that names a component this reader does not know, or whose padding
  // reaches beyond 2^20 ids, fails.
  static Result<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  static Result<Tokenizer, TokenizerError> from_json(std::string_view text);

  // One text with the post-processor's special tokens (unless add_special_tokens is false), truncated and padded
  // as the file says (a text alone is padded to its own length, rounded up to the file's multiple, under the
  // longest-in-batch padding). Fails only where the file's truncation cannot be carried out on a text that is
  // too long (a strategy that truncates a second sequence, a stride not below the ids kept) or where a WordLevel
  // word outside the vocabulary or a Unigram character no piece covers has no unknown token to become, with the
  // reference's message.
  Result<Encoding, TokenizerError> encode(std::string_view text, bool add_special_tokens = true) const;
  // Every text, padded to the longest of the batch when the file asks for it; fails as encode does.
  Result<std::vector<Encoding>, TokenizerError> encode_batch(const std::vector<std::string>& texts) const;

  // The post-processor's special tokens around ids, without truncation or padding.
  Encoding with_special_tokens(std::vector<std::uint32_t> ids) const;

  // The ids of the text itself, without the post-processor's tokens, truncation or padding. With
  // match_special false the texts of special added tokens are ordinary text (so that text from a user never
  // becomes a control token); other added tokens are still matched outside those texts. Fails as encode does
  // on a word or character without an id.
  Result<std::vector<std::uint32_t>, TokenizerError> encode_plain(std::string_view text,
                                                                  bool match_special = true) const;

  // The text of the ids through the file's decoder; special added tokens are left out when skip_special is
  // true, unknown ids always.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special = true) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  bool is_special(std::uint32_t id) const;

  // The model's vocabulary size (added tokens outside it not counted).
  std::size_t vocab_size() const noexcept;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace drovik::local::tok
