#include "local/tensor_llm/chat_tokens.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace drovik::local::tensor_llm {

namespace {

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The byte-level alphabet: byte b is shown as a printable code point; this is its inverse.
std::unordered_map<char32_t, unsigned char> byte_level_inverse() {
  std::unordered_map<char32_t, unsigned char> inv;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    inv[printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++)] = static_cast<unsigned char>(b);
  }
  return inv;
}

// Code points of a UTF-8 text (a malformed byte stands for itself).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8_length(lead);
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

Result<ChatTokenizer, std::string> ChatTokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json(ss.str());
}

Result<ChatTokenizer, std::string> ChatTokenizer::from_json(std::string_view text) {
  auto base = tok::Tokenizer::from_json(text);
  if (!base) return unexpected(base.error().message);
  ChatTokenizer t(std::move(base).value());
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto place = [&t](const std::string& s, std::uint32_t id, bool special) {
    if (id >= t.texts_.size()) {
      t.texts_.resize(static_cast<std::size_t>(id) + 1);
      t.special_.resize(static_cast<std::size_t>(id) + 1, false);
    }
    t.texts_[id] = s;
    t.special_[id] = t.special_[id] || special;
    t.ids_.emplace(s, id);
  };
  const nlohmann::json& vocab = j["model"]["vocab"];
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > (1U << 24)) return unexpected(std::string("invalid vocabulary id"));
    place(it.key(), it->get<std::uint32_t>(), false);
  }
  if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
    for (const auto& a : j["added_tokens"]) {
      const auto id = a.value("id", std::uint64_t{1} << 32);
      if (id > (1U << 24)) return unexpected(std::string("invalid added token id"));
      const bool special = a.value("special", false);
      const std::string content = a["content"].get<std::string>();
      // The added token wins over a vocabulary entry of the same text.
      t.ids_[content] = static_cast<std::uint32_t>(id);
      place(content, static_cast<std::uint32_t>(id), special);
      if (special && !content.empty()) t.special_texts_.push_back(content);
    }
  }
  const nlohmann::json& dec = j.value("decoder", nlohmann::json());
  const std::string kind = dec.is_object() ? dec.value("type", std::string()) : std::string();
  if (kind == "WordPiece") {
    t.decoder_ = Decoder::WordPiece;
    t.wordpiece_prefix_ = dec.value("prefix", std::string("##"));
    t.cleanup_ = dec.value("cleanup", true);
  } else if (kind == "ByteLevel") {
    t.decoder_ = Decoder::ByteLevel;
  } else if (kind == "Metaspace") {
    t.decoder_ = Decoder::Metaspace;
    t.metaspace_ = dec.value("replacement", t.metaspace_);
  }
  // Where the post-processor puts a text between its own tokens: found with a probe whose plain ids appear once.
  const std::string probe = "a";
  const std::vector<std::uint32_t> plain = t.tokenizer_.encode_plain(probe);
  const std::vector<std::uint32_t> full = t.tokenizer_.encode(probe).ids;
  auto at = std::search(full.begin(), full.end(), plain.begin(), plain.end());
  if (!plain.empty() && at != full.end()) {
    t.prefix_.assign(full.begin(), at);
    t.suffix_.assign(at + static_cast<std::ptrdiff_t>(plain.size()), full.end());
  }
  return t;
}

std::optional<std::uint32_t> ChatTokenizer::token_id(std::string_view text) const {
  auto it = ids_.find(std::string(text));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void ChatTokenizer::encode_text(std::string_view text, std::vector<std::uint32_t>& out) const {
  // Every spelling of a special token is cut after its first character: no segment holds a whole one, so the
  // encoder matches none of them and they stay plain text.
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const std::string& s : special_texts_) {
      if (text.compare(i, s.size(), s) != 0) continue;
      const std::size_t cut = i + utf8_length(static_cast<unsigned char>(text[i]));
      auto ids = tokenizer_.encode_plain(text.substr(segment, cut - segment));
      out.insert(out.end(), ids.begin(), ids.end());
      segment = cut;
      break;
    }
  }
  if (segment < text.size()) {
    auto ids = tokenizer_.encode_plain(text.substr(segment));
    out.insert(out.end(), ids.begin(), ids.end());
  }
}

std::vector<std::uint32_t> ChatTokenizer::encode_prompt(const std::vector<Piece>& pieces) const {
  std::vector<std::uint32_t> out = prefix_;
  for (const Piece& p : pieces) {
    if (p.trusted) {
      auto ids = tokenizer_.encode_plain(p.text);
      out.insert(out.end(), ids.begin(), ids.end());
    } else {
      encode_text(p.text, out);
    }
  }
  out.insert(out.end(), suffix_.begin(), suffix_.end());
  return out;
}

Result<std::string, std::string> ChatTokenizer::decode(const std::vector<std::uint32_t>& ids) const {
  std::vector<std::string> tokens;
  for (std::uint32_t id : ids) {
    if (id >= texts_.size() || !texts_[id]) return unexpected("token id " + std::to_string(id) + " out of range");
    if (special_[id]) continue;
    tokens.push_back(*texts_[id]);
  }
  std::string out;
  switch (decoder_) {
    case Decoder::Concat:
      for (const auto& s : tokens) out += s;
      break;
    case Decoder::WordPiece:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& s = tokens[i];
        if (s.compare(0, wordpiece_prefix_.size(), wordpiece_prefix_) == 0) {
          out += s.substr(wordpiece_prefix_.size());
        } else {
          if (i != 0) out += ' ';
          out += s;
        }
      }
      if (cleanup_) {
        // The spaces the joining put before punctuation and into contractions go again.
        static const std::pair<std::string_view, std::string_view> kCleanup[] = {
            {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
            {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        for (auto [from, to] : kCleanup) {
          for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
        }
      }
      break;
    case Decoder::ByteLevel: {
      static const auto inverse = byte_level_inverse();
      for (const auto& s : tokens)
        for (char32_t cp : code_points(s)) {
          auto it = inverse.find(cp);
          if (it != inverse.end()) out.push_back(static_cast<char>(it->second));
        }
      break;
    }
    case Decoder::Metaspace:
      for (const auto& s : tokens) out += s;
      for (std::size_t at = out.find(metaspace_); at != std::string::npos; at = out.find(metaspace_, at + 1))
        out.replace(at, metaspace_.size(), " ");
      if (!out.empty() && out[0] == ' ') out.erase(0, 1);
      break;
  }
  return out;
}

}  // namespace drovik::local::tensor_llm
