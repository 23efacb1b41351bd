#include "local/tensor_llm/chat_tokens.hpp"

#include <algorithm>

namespace drovik::local::tensor_llm {

Result<ChatTokenizer, std::string> ChatTokenizer::from_file(const std::filesystem::path& path) {
  auto t = tok::Tokenizer::from_file(path);
  if (!t) return unexpected(t.error().message);
  return ChatTokenizer(std::move(t).value());
}

Result<ChatTokenizer, std::string> ChatTokenizer::from_json(std::string_view text) {
  auto t = tok::Tokenizer::from_json(text);
  if (!t) return unexpected(t.error().message);
  return ChatTokenizer(std::move(t).value());
}

ChatTokenizer::ChatTokenizer(tok::Tokenizer t) : tokenizer_(std::move(t)) {
  // Where the post-processor puts a text between its own tokens: found with a probe whose plain ids appear in
  // its full encoding. The file's truncation and padding are not a chat prompt's: the engine fits the context.
  const std::string probe = "a";
  const std::vector<std::uint32_t> plain = tokenizer_.encode_plain(probe).value_or(std::vector<std::uint32_t>{});
  const std::vector<std::uint32_t> full = tokenizer_.with_special_tokens(plain).ids;
  auto at = std::search(full.begin(), full.end(), plain.begin(), plain.end());
  if (!plain.empty() && at != full.end()) {
    prefix_.assign(full.begin(), at);
    suffix_.assign(at + static_cast<std::ptrdiff_t>(plain.size()), full.end());
  }
}

Result<std::vector<std::uint32_t>, std::string> ChatTokenizer::encode_prompt(const std::vector<Piece>& pieces) const {
  std::vector<std::uint32_t> out = prefix_;
  for (const Piece& p : pieces) {
    auto ids = tokenizer_.encode_plain(p.text, p.trusted);
    if (!ids) return unexpected(std::move(ids.error().message));
    out.insert(out.end(), ids->begin(), ids->end());
  }
  out.insert(out.end(), suffix_.begin(), suffix_.end());
  return out;
}

Result<std::string, std::string> ChatTokenizer::decode(const std::vector<std::uint32_t>& ids) const {
  return tokenizer_.decode(ids, true);
}

}  // namespace drovik::local::tensor_llm
