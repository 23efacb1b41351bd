// The chat engine's view of a tokenizer.json: the reader's encoder, plus what a chat prompt needs beside it —
// the token texts by id (for decoding with special tokens skipped), the look-up of a token text to its id, and
// an encoding of message text in which no text of the user ever turns into a control token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/tokenizer/tokenizer.hpp"
#include "runtime/result.hpp"

namespace drovik::local::tensor_llm {

class ChatTokenizer {
 public:
  static Result<ChatTokenizer, std::string> from_file(const std::filesystem::path& path);
  static Result<ChatTokenizer, std::string> from_json(std::string_view text);

  // The id of a token text (added tokens included), none when the vocabulary lacks it.
  std::optional<std::uint32_t> token_id(std::string_view text) const;

  // Template markers are encoded as written (a marker that is an added token becomes that token); every message
  // text is encoded so that an added special token spelt inside it stays plain text. The post-processor's
  // special tokens (a leading begin-of-text token, for instance) surround the whole.
  struct Piece {
    std::string text;
    bool trusted = false;  // a template marker
  };
  std::vector<std::uint32_t> encode_prompt(const std::vector<Piece>& pieces) const;

  // The texts of the ids with special tokens skipped, joined by the file's decoder (WordPiece, byte-level or
  // metaspace; plain concatenation otherwise). Ids outside the vocabulary fail.
  Result<std::string, std::string> decode(const std::vector<std::uint32_t>& ids) const;

 private:
  enum class Decoder : std::uint8_t { Concat, WordPiece, ByteLevel, Metaspace };
  explicit ChatTokenizer(tok::Tokenizer t) : tokenizer_(std::move(t)) {}
  void encode_text(std::string_view text, std::vector<std::uint32_t>& out) const;

  tok::Tokenizer tokenizer_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::optional<std::string>> texts_;  // by id
  std::vector<bool> special_;                      // by id
  std::vector<std::string> special_texts_;         // of the added special tokens
  std::vector<std::uint32_t> prefix_, suffix_;     // the post-processor's tokens around a text
  Decoder decoder_ = Decoder::Concat;
  std::string wordpiece_prefix_ = "##";
  bool cleanup_ = true;
  std::string metaspace_ = "\xE2\x96\x81";  // U+2581
};

}  // namespace drovik::local::tensor_llm
