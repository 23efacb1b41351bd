/*
 * Turns assistant text and tagged values into typed artifacts, and writes artifacts back as
 * ordered JSON. The text extractor makes two passes: the first collects fenced blocks, trims each
 * tag, lets it choose the artifact type and records the byte range; the second picks up inline SVG
 * and uses those ranges to pass over anything inside a fence. Reading and writing do not use the
 * extractor; they share the list of kind names and switch on a position in it.
 */
#include "llm/artifact.hpp"

#include <algorithm>
#include <array>

namespace drovik::llm {
namespace {

// Entry k must name alternative k of the variant, as "code_block" and CodeBlock both sit at 1.
// Reordering one side alone still compiles but mislabels artifacts.
const std::vector<std::string_view> kKinds = {"svg",  "code_block", "markdown", "mermaid",
                                              "html", "latex",      "json",     "custom"};

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}

std::uint32_t decode_front(std::string_view s, std::size_t begin, std::size_t& len);

// Decodes the code point that ends at `end` (exclusive); `len` is 0 when it is malformed.
std::uint32_t decode_back(std::string_view s, std::size_t end, std::size_t& len) {
  // Steps back over continuation bytes to find the lead byte. For E3 80 80 with end 3, b goes from
  // 3 to 1, and the decrement below lands on the lead byte at 0.
  std::size_t b = end;
  while (b > 0 && end - b < 4 && (static_cast<unsigned char>(s[b - 1]) & 0xC0) == 0x80) --b;
  // Empty input, or nothing but continuation bytes: there is no lead byte to decode.
  if (b == 0) {
    len = 0;
    return 0;
  }
  --b;
  const std::uint32_t cp = decode_front(s, b, len);
  // The sequence must end exactly at `end`. In 41 80 the lead byte gives length 1 where 2 bytes
  // were stepped over, so it counts as malformed.
  if (len != end - b) len = 0;
  return cp;
}

std::uint32_t decode_front(std::string_view s, std::size_t begin, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[begin]);
  // The lead byte alone fixes the length; a continuation byte, or a byte from F8 up, gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || begin + n > s.size()) {
    len = 0;
    return 0;
  }
  std::uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  // Each further byte adds six bits: C2 A0 starts as 2 and becomes 2 * 64 + 0x20 = 0xA0, the
  // no-break space.
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[begin + k]) & 0x3Fu);
  len = n;
  return v;
}

// Covers the code points with the Unicode White_Space property; the zero width space U+200B is not
// one of them.
bool unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Stops at malformed bytes as well as at non-spaces, so such bytes stay in the result. All-space
// input gives an empty view. The result points into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    const std::uint32_t cp = decode_front(s, b, len);
    if (len == 0 || b + len > e || !unicode_space(cp)) break;
    b += len;
  }
  while (e > b) {
    std::size_t len;
    const std::uint32_t cp = decode_back(s, e, len);
    if (len == 0 || e - len < b || !unicode_space(cp)) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters fall outside A to Z and pass through unchanged, whatever the
  // locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matching ignores ASCII case, but an unmatched tag keeps its spelling: "SVG" gives an Svg, "Rust"
// a CodeBlock with language "Rust". "json" has no branch here and so also becomes a CodeBlock.
Artifact classify(std::string_view tag, std::string content) {
  if (tag.empty()) return {Artifact::CodeBlock{std::nullopt, std::move(content), std::nullopt}};
  const std::string f = ascii_lower(tag);
  if (f == "svg") return {Artifact::Svg{std::move(content), std::nullopt}};
  if (f == "html") return {Artifact::Html{std::move(content)}};
  if (f == "latex" || f == "tex") return {Artifact::Latex{std::move(content)}};
  if (f == "mermaid") return {Artifact::Mermaid{std::move(content)}};
  if (f == "markdown" || f == "md") return {Artifact::Markdown{std::move(content)}};
  return {Artifact::CodeBlock{std::string(tag), std::move(content), std::nullopt}};
}

// The bound is tested first, so an index at the end of the text, as after a final line feed, reads
// nothing.
bool fence_at(std::string_view s, std::size_t i) {
  return i + 3 <= s.size() && s[i] == '`' && s[i + 1] == '`' && s[i + 2] == '`';
}

}  // namespace

std::string_view Artifact::kind_name() const { return kKinds[v.index()]; }
const std::vector<std::string_view>& Artifact::kind_names() { return kKinds; }

nlohmann::ordered_json Artifact::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = std::string(kind_name());
  switch (v.index()) {
    case 0: {
      const auto& a = std::get<Svg>(v);
      o["content"] = a.content;
      o["title"] = opt_text(a.title);
      break;
    }
    case 1: {
      const auto& a = std::get<CodeBlock>(v);
      o["language"] = opt_text(a.language);
      o["content"] = a.content;
      o["filename"] = opt_text(a.filename);
      break;
    }
    case 2: o["content"] = std::get<Markdown>(v).content; break;
    case 3: o["content"] = std::get<Mermaid>(v).content; break;
    case 4: o["content"] = std::get<Html>(v).content; break;
    case 5: o["content"] = std::get<Latex>(v).content; break;
    case 6: o["content"] = dynamic_json(std::get<Json>(v).content); break;
    // Only Custom is left for this branch; a new alternative without its own case would end up
    // here and make std::get throw.
    default: {
      const auto& a = std::get<Custom>(v);
      o["name"] = a.name;
      o["content"] = a.content;
      o["metadata"] = dynamic_json(a.metadata);
      break;
    }
  }
  return o;
}

Decoded<Artifact> Artifact::read(ValueRef v) {
  auto tag = read_tag(v, "kind", "internally tagged enum Artifact", kKinds);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  const RecordOptions opts = variant_fields_options(v, "kind");
  Artifact out;
  DecodeStatus st;
  // Serves the variants whose single field is `content`: the caller passes an empty value, which
  // is filled in place and then moved into `out`. The move happens even after a failed read, but
  // the status is tested before `out` is returned.
  auto content_only = [&](auto variant, std::string_view vname) {
    static constexpr FieldSpec f[] = {{"content", Presence::Required}};
    st = read_record(v, RecordName::variant("Artifact", vname), f,
                     [&](std::size_t, ValueRef x) { return read_into(x, variant.content); }, opts);
    out.v = std::move(variant);
  };
  switch (*tag) {
    case 0: {
      static constexpr FieldSpec f[] = {{"content", Presence::Required}, {"title", Presence::Optional}};
      Svg a;
      // `i` is the position in `f`, so the field list and the branches of this lambda must change
      // together.
      st = read_record(v, RecordName::variant("Artifact", "Svg"), f, [&](std::size_t i, ValueRef x) {
        return i == 0 ? read_into(x, a.content) : read_into(x, a.title);
      }, opts);
      out.v = std::move(a);
      break;
    }
    case 1: {
      static constexpr FieldSpec f[] = {
          {"language", Presence::Optional}, {"content", Presence::Required}, {"filename", Presence::Optional}};
      CodeBlock a;
      st = read_record(v, RecordName::variant("Artifact", "CodeBlock"), f, [&](std::size_t i, ValueRef x) {
        return i == 0 ? read_into(x, a.language) : i == 1 ? read_into(x, a.content) : read_into(x, a.filename);
      }, opts);
      out.v = std::move(a);
      break;
    }
    case 2: content_only(Markdown{}, "Markdown"); break;
    case 3: content_only(Mermaid{}, "Mermaid"); break;
    case 4: content_only(Html{}, "Html"); break;
    case 5: content_only(Latex{}, "Latex"); break;
    case 6: content_only(Json{}, "Json"); break;
    default: {
      static constexpr FieldSpec f[] = {
          {"name", Presence::Required}, {"content", Presence::Required}, {"metadata", Presence::Optional}};
      Custom a;
      st = read_record(v, RecordName::variant("Artifact", "Custom"), f, [&](std::size_t i, ValueRef x) {
        return i == 0 ? read_into(x, a.name) : i == 1 ? read_into(x, a.content) : read_into(x, a.metadata);
      }, opts);
      out.v = std::move(a);
      break;
    }
  }
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

nlohmann::ordered_json artifacts_to_json(const std::vector<Artifact>& artifacts) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& x : artifacts) a.push_back(x.to_json());
  return a;
}

std::vector<Artifact> extract_inline_artifacts(std::string_view text) {
  std::vector<Artifact> out;
  const std::size_t n = text.size();
  struct Range {
    std::size_t begin, end;
  };
  // Ranges of closed fences, ascending and without overlap because the scan resumes where the last
  // block ended; the SVG pass depends on that order.
  std::vector<Range> fenced;

  if (n >= 3) {
    // Closing fences are runs of three backticks right after a line feed; a skipped run of
    // backticks can never straddle one, so they are known up front. Both the next line feed and
    // the next closing fence are looked up with cursors that only move forward, which keeps the
    // scan linear also on long runs of backticks.
    std::vector<std::size_t> closers;
    for (std::size_t q = text.find('\n'); q != std::string_view::npos; q = text.find('\n', q + 1)) {
      if (fence_at(text, q + 1)) closers.push_back(q + 1);
    }
    std::size_t closer_ix = 0;
    std::size_t nl_cache = 0;
    bool nl_valid = false;

    std::size_t i = 0;
    while (i + 3 <= n) {
      if (!fence_at(text, i)) {
        ++i;
        continue;
      }
      const std::size_t tag_begin = i + 3;
      // A cached npos stays valid, since no line feed after one position means none after a later
      // one.
      if (!nl_valid || (nl_cache != std::string_view::npos && nl_cache < tag_begin)) {
        nl_cache = text.find('\n', tag_begin);
        nl_valid = true;
      }
      const std::size_t nl = nl_cache;
      const std::size_t tag_end = nl == std::string_view::npos ? n : nl;
      // Without a line feed the body starts at n, which no closer can reach, so the block ends up
      // unterminated.
      const std::size_t body = nl == std::string_view::npos ? n : nl + 1;
      while (closer_ix < closers.size() && closers[closer_ix] < body) ++closer_ix;
      if (closer_ix == closers.size()) {
        ++i;  // unterminated: nothing from this block
        continue;
      }
      const std::size_t p = closers[closer_ix];
      // The line feed before the closing fence is not content: with body 6 and p 8, one byte is
      // copied. When p equals body, that line feed is the one ending the tag line, and p - 1 -
      // body would wrap around.
      std::string content = p >= body + 1 ? std::string(text.substr(body, p - 1 - body)) : std::string();
      const std::string_view tag = trim_unicode(text.substr(tag_begin, tag_end - tag_begin));
      out.push_back(classify(tag, std::move(content)));
      fenced.push_back({i, p + 3});
      i = p + 3;
    }
  }

  std::size_t cursor = 0;
  std::size_t range_ix = 0;
  while (true) {
    const std::size_t pos = text.find("<svg", cursor);
    if (pos == std::string_view::npos) break;
    while (range_ix < fenced.size() && fenced[range_ix].end <= pos) ++range_ix;
    // Ranges ending at or before pos are already skipped, so a range that begins at or before pos
    // contains it.
    if (range_ix < fenced.size() && fenced[range_ix].begin <= pos) {
      cursor = pos + 4;
      continue;
    }
    const std::size_t close = text.find("</svg>", pos);
    // With no closing tag from here on, no later opening tag can be closed either.
    if (close == std::string_view::npos) break;
    const std::size_t end = close + 6;
    out.push_back({Artifact::Svg{std::string(text.substr(pos, end - pos)), std::nullopt}});
    cursor = end;
  }
  return out;
}

}  // namespace drovik::llm
