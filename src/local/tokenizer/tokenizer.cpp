#include "local/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace drovik::local::tok {

namespace {

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

#include "normalizer_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && static_cast<std::uint32_t>(c) <= (it - 1)->hi;
}

// The flat mapping tables as code point -> mapped sequence.
using CharMap = std::unordered_map<char32_t, std::u32string>;
template <std::size_t N>
CharMap build_map(const std::uint32_t (&flat)[N]) {
  CharMap m;
  for (std::size_t i = 0; i < N;) {
    char32_t cp = flat[i];
    std::size_t n = flat[i + 1];
    std::u32string s;
    for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char32_t>(flat[i + 2 + k]));
    m.emplace(cp, std::move(s));
    i += 2 + n;
  }
  return m;
}
const CharMap& decompositions() {
  static const CharMap m = build_map(kDecompositions);
  return m;
}
const CharMap& lowercase_map() {
  static const CharMap m = build_map(kLowercase);
  return m;
}

// The White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_bert_space(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || is_space(c); }
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return in_ranges(kOtherRanges, c);
}
bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return in_ranges(kPunctuationRanges, c);
}
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// UTF-8 to code points; a malformed sequence becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Lower case, code point by code point (no final-sigma rule, as the reference gives).
std::u32string to_lower(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  const CharMap& lower = lowercase_map();
  for (char32_t c : s) {
    auto it = lower.find(c);
    if (it == lower.end()) out.push_back(c);
    else out += it->second;
  }
  return out;
}

Result<std::uint32_t, TokenizerError> u32_of(const nlohmann::json& j, const char* what) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFu)
    return unexpected(TokenizerError{std::string("invalid ") + what});
  return j.get<std::uint32_t>();
}

}  // namespace

Result<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(TokenizerError{"cannot read " + path.string()});
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json(ss.str());
}

Result<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return unexpected(TokenizerError{"tokenizer.json is not a JSON object"});
  Tokenizer t;
  auto fail = [](std::string m) { return unexpected(TokenizerError{std::move(m)}); };
  auto type_of = [](const nlohmann::json& v) -> std::string {
    if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return "";
    return v["type"].get<std::string>();
  };

  const nlohmann::json& model = j.value("model", nlohmann::json());
  if (type_of(model) != "WordPiece") return fail("unsupported tokenizer model: " + type_of(model));
  if (!model.contains("vocab") || !model["vocab"].is_object()) return fail("WordPiece model without a vocabulary");
  for (const auto& [tokstr, id] : model["vocab"].items()) {
    auto v = u32_of(id, "vocabulary id");
    if (!v) return unexpected(v.error());
    t.vocab_.emplace(tokstr, *v);
  }
  std::string unk = model.value("unk_token", std::string("[UNK]"));
  auto unk_it = t.vocab_.find(unk);
  if (unk_it == t.vocab_.end()) return fail("unknown token " + unk + " is not in the vocabulary");
  t.unk_id_ = unk_it->second;
  t.prefix_ = model.value("continuing_subword_prefix", std::string("##"));
  t.max_word_chars_ = model.value("max_input_chars_per_word", std::size_t{100});

  const nlohmann::json& norm = j.value("normalizer", nlohmann::json());
  if (!norm.is_null()) {
    if (type_of(norm) != "BertNormalizer") return fail("unsupported normalizer: " + type_of(norm));
    t.normalize_ = true;
    t.clean_text_ = norm.value("clean_text", true);
    t.chinese_chars_ = norm.value("handle_chinese_chars", true);
    t.lowercase_ = norm.value("lowercase", true);
    const nlohmann::json& sa = norm.value("strip_accents", nlohmann::json());
    t.strip_accents_ = sa.is_boolean() ? sa.get<bool>() : t.lowercase_;
  }
  const nlohmann::json& pre = j.value("pre_tokenizer", nlohmann::json());
  if (type_of(pre) != "BertPreTokenizer") return fail("unsupported pre-tokenizer: " + type_of(pre));

  if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
    for (const auto& a : j["added_tokens"]) {
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string()) return fail("invalid added token");
      auto id = u32_of(a.value("id", nlohmann::json()), "added token id");
      if (!id) return unexpected(id.error());
      std::string content = a["content"].get<std::string>();
      if (!content.empty()) t.added_.push_back({std::move(content), *id});
    }
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
  }

  const nlohmann::json& post = j.value("post_processor", nlohmann::json());
  if (!post.is_null()) {
    if (type_of(post) != "TemplateProcessing") return fail("unsupported post-processor: " + type_of(post));
    const auto& specials = post.value("special_tokens", nlohmann::json::object());
    for (const auto& piece : post.value("single", nlohmann::json::array())) {
      Template p;
      if (piece.contains("SpecialToken")) {
        const auto& s = piece["SpecialToken"];
        std::string sid = s.value("id", std::string());
        if (!specials.contains(sid)) return fail("special token " + sid + " of the template is not defined");
        for (const auto& id : specials[sid].value("ids", nlohmann::json::array())) {
          auto v = u32_of(id, "special token id");
          if (!v) return unexpected(v.error());
          p.ids.push_back(*v);
        }
        p.special = true;
        p.type_id = s.value("type_id", 0u);
      } else if (piece.contains("Sequence")) {
        p.type_id = piece["Sequence"].value("type_id", 0u);
      } else {
        return fail("invalid template piece");
      }
      t.single_.push_back(std::move(p));
    }
  }

  const nlohmann::json& trunc = j.value("truncation", nlohmann::json());
  if (trunc.is_object()) t.max_length_ = trunc.value("max_length", std::size_t{512});
  const nlohmann::json& padding = j.value("padding", nlohmann::json());
  if (padding.is_object()) {
    const auto& strategy = padding.value("strategy", nlohmann::json());
    if (strategy.is_object() && strategy.contains("Fixed")) {
      t.padding_ = Padding::Fixed;
      t.pad_length_ = strategy["Fixed"].get<std::size_t>();
    } else {
      t.padding_ = Padding::BatchLongest;
    }
    if (padding.value("direction", std::string("Right")) != "Right") return fail("unsupported padding direction");
    t.pad_id_ = padding.value("pad_id", 0u);
    t.pad_type_id_ = padding.value("pad_type_id", 0u);
  }
  return t;
}

void Tokenizer::wordpiece(std::u32string_view word, std::vector<std::uint32_t>& out) const {
  if (word.size() > max_word_chars_) {
    out.push_back(unk_id_);
    return;
  }
  std::vector<std::uint32_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::optional<std::uint32_t> found;
    while (start < end) {
      std::string piece = start > 0 ? prefix_ : std::string();
      piece += encode_utf8(word.substr(start, end - start));
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (!found) {
      out.push_back(unk_id_);
      return;
    }
    pieces.push_back(*found);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

std::vector<std::uint32_t> Tokenizer::words_to_ids(std::u32string_view raw) const {
  std::u32string text;
  text.reserve(raw.size());
  for (char32_t c : raw) {
    if (normalize_ && clean_text_) {
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_space(c)) c = U' ';
    }
    if (normalize_ && chinese_chars_ && is_chinese(c)) {
      text.push_back(U' ');
      text.push_back(c);
      text.push_back(U' ');
    } else {
      text.push_back(c);
    }
  }
  if (normalize_ && strip_accents_) {
    const CharMap& nfd = decompositions();
    std::u32string stripped;
    stripped.reserve(text.size());
    for (char32_t c : text) {
      auto it = nfd.find(c);
      if (it == nfd.end()) {
        if (!in_ranges(kNonspacingMarkRanges, c)) stripped.push_back(c);
      } else {
        for (char32_t d : it->second)
          if (!in_ranges(kNonspacingMarkRanges, d)) stripped.push_back(d);
      }
    }
    text = std::move(stripped);
  }
  if (normalize_ && lowercase_) text = to_lower(text);

  std::vector<std::uint32_t> ids;
  std::size_t word_start = 0;
  auto flush = [&](std::size_t end) {
    if (end > word_start) wordpiece(std::u32string_view(text).substr(word_start, end - word_start), ids);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (is_space(c)) {
      flush(i);
      word_start = i + 1;
    } else if (is_punctuation(c)) {
      flush(i);
      wordpiece(std::u32string_view(text).substr(i, 1), ids);
      word_start = i + 1;
    }
  }
  flush(text.size());
  return ids;
}

std::vector<std::uint32_t> Tokenizer::encode_plain(std::string_view text) const {
  // Added tokens are found in the raw text first (leftmost, then longest); the pieces between them go through
  // the normalizer, the pre-tokenizer and the model.
  std::vector<std::uint32_t> ids;
  std::size_t pos = 0;
  std::size_t segment = 0;
  auto run = [&](std::size_t end) {
    if (end > segment) {
      auto part = words_to_ids(decode(text.substr(segment, end - segment)));
      ids.insert(ids.end(), part.begin(), part.end());
    }
  };
  while (pos < text.size() && !added_.empty()) {
    const Added* hit = nullptr;
    for (const Added& a : added_) {
      if (text.compare(pos, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    run(pos);
    ids.push_back(hit->id);
    pos += hit->content.size();
    segment = pos;
  }
  run(text.size());
  return ids;
}

Encoding Tokenizer::finish(std::vector<std::uint32_t> ids) const {
  std::size_t added = 0;
  for (const Template& p : single_) added += p.ids.size();
  if (max_length_) {
    std::size_t room = *max_length_ > added ? *max_length_ - added : 0;
    if (ids.size() > room) ids.resize(room);
  }
  Encoding e;
  if (single_.empty()) {
    e.ids = std::move(ids);
    e.type_ids.assign(e.ids.size(), 0);
  } else {
    for (const Template& p : single_) {
      const std::vector<std::uint32_t>& src = p.special ? p.ids : ids;
      e.ids.insert(e.ids.end(), src.begin(), src.end());
      e.type_ids.insert(e.type_ids.end(), src.size(), p.type_id);
    }
  }
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

void Tokenizer::pad(Encoding& e, std::size_t length) const {
  if (e.ids.size() >= length) return;
  std::size_t n = length - e.ids.size();
  e.ids.insert(e.ids.end(), n, pad_id_);
  e.type_ids.insert(e.type_ids.end(), n, pad_type_id_);
  e.attention_mask.insert(e.attention_mask.end(), n, 0);
}

Encoding Tokenizer::encode(std::string_view text) const {
  Encoding e = finish(encode_plain(text));
  if (padding_ == Padding::Fixed) pad(e, pad_length_);
  return e;
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (const std::string& t : texts) {
    out.push_back(finish(encode_plain(t)));
    longest = std::max(longest, out.back().ids.size());
  }
  if (padding_ != Padding::None) {
    std::size_t length = padding_ == Padding::Fixed ? pad_length_ : longest;
    for (Encoding& e : out) pad(e, length);
  }
  return out;
}

}  // namespace drovik::local::tok
