// The chat engine's view of a tokenizer.json: the prompt encoded so that no text of a message ever turns into a
// control token (only the template's own markers do), the post-processor's tokens around the whole prompt, the
// look-up of a token text and the decoding of generated ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/tokenizer/tokenizer.hpp"
#include "runtime/result.hpp"

namespace drovik::local::tensor_llm {

class ChatTokenizer {
 public:
  static Result<ChatTokenizer, std::string> from_file(const std::filesystem::path& path);
  static Result<ChatTokenizer, std::string> from_json(std::string_view text);

  // The id of a token text (added tokens included), none when the vocabulary lacks it.
  std::optional<std::uint32_t> token_id(std::string_view text) const { return tokenizer_.token_to_id(text); }

  // Template markers are encoded as written (a marker that is an added token becomes that token); every message
  // text is encoded with the special added tokens read as plain text. The post-processor's special tokens (a
  // leading begin-of-text token, for instance) surround the whole. Fails with the reader's message where a text
  // cannot be encoded (a word of a WordLevel vocabulary without an unknown token).
  struct Piece {
    std::string text;
    bool trusted = false;  // a template marker
  };
  Result<std::vector<std::uint32_t>, std::string> encode_prompt(const std::vector<Piece>& pieces) const;

  // The text of the ids through the file's decoder, special tokens left out.
  Result<std::string, std::string> decode(const std::vector<std::uint32_t>& ids) const;

 private:
  explicit ChatTokenizer(tok::Tokenizer t);

  tok::Tokenizer tokenizer_;
  std::vector<std::uint32_t> prefix_, suffix_;  // the post-processor's tokens around a text
};

}  // namespace drovik::local::tensor_llm
