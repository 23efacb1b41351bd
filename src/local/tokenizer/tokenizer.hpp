// A reader of tokenizer.json files and the encoder they describe: added tokens matched in the raw text, the BERT
// normalizer and pre-tokenizer, the WordPiece model, the template post-processor, truncation and padding. The
// ids, type ids and attention masks are those the file's own library gives for the same texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // A file that cannot be read or parsed, or that names a component this reader does not know, fails.
  static Result<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  static Result<Tokenizer, TokenizerError> from_json(std::string_view text);

  // One text with the post-processor's special tokens, truncated and padded as the file says (a fixed padding
  // length pads every text; the longest-in-batch padding pads only in encode_batch).
  Encoding encode(std::string_view text) const;
  // Every text, padded to the longest of the batch when the file asks for it.
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;

  // The ids of the text itself, without special tokens, truncation or padding.
  std::vector<std::uint32_t> encode_plain(std::string_view text) const;

  std::size_t vocab_size() const noexcept { return vocab_.size(); }

 private:
  struct Added {
    std::string content;
    std::uint32_t id = 0;
  };
  struct Template {
    bool special = false;
    std::vector<std::uint32_t> ids;  // of a special token
    std::uint32_t type_id = 0;
  };
  enum class Padding : std::uint8_t { None, Fixed, BatchLongest };

  std::vector<std::uint32_t> words_to_ids(std::u32string_view text) const;
  void wordpiece(std::u32string_view word, std::vector<std::uint32_t>& out) const;
  Encoding finish(std::vector<std::uint32_t> ids) const;
  void pad(Encoding& e, std::size_t length) const;

  // Normalizer (BERT)
  bool normalize_ = false;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = false;
  bool lowercase_ = false;
  // Model (WordPiece)
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::uint32_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::vector<Added> added_;  // longest first
  // Post-processor
  std::vector<Template> single_;
  // Truncation and padding
  std::optional<std::size_t> max_length_;
  Padding padding_ = Padding::None;
  std::size_t pad_length_ = 0;
  std::uint32_t pad_id_ = 0;
  std::uint32_t pad_type_id_ = 0;
};

}  // namespace drovik::local::tok
