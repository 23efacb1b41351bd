/*
 * Keeps prompt templates in memory, grouped by name and ordered by version, and moves them to and
 * from YAML and JSON files. Loading runs from the bytes of a file through a UTF-8 check and a
 * format-specific parser into a PromptFile, whose templates are then registered one at a time.
 * Saving goes the other way: the registry is flattened in a fixed order, rendered to text in full,
 * and only then put on disk through a scratch file and a rename. The YAML text is written by hand
 * here, so the quoting helpers decide whether a value reads back as the same text.
 */
#include "prompts/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"
#include "runtime/scratch_files.hpp"
#include "runtime/util.hpp"

namespace drovik::prompts {

namespace fs = std::filesystem;

// ---- registry -----------------------------------------------------------------------------------

void PromptRegistry::register_template(PromptTemplate t) {
  // A template with the same name and version replaces the earlier one, so each list holds a
  // version at most once. The list is sorted again after each insertion because latest() simply
  // takes its last element. Versions compare as text, character by character: "1.10" comes before
  // "1.9".
  auto& list = entries_[t.name];
  std::erase_if(list, [&](const PromptTemplate& e) { return e.version == t.version; });
  list.push_back(std::move(t));
  std::stable_sort(list.begin(), list.end(),
                   [](const PromptTemplate& x, const PromptTemplate& y) { return x.version < y.version; });
}

// The pointer refers to an element inside the registry's own list, so it must not be kept across a
// later register_template(), which may move or erase that element. An unknown name gives null.
const PromptTemplate* PromptRegistry::latest(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() || it->second.empty() ? nullptr : &it->second.back();
}

PromptResult<llm::ChatMessage> PromptRegistry::render(std::string_view name, const Variables& vars) const {
  const PromptTemplate* t = latest(name);
  // The null from latest() becomes a not_found error that carries the name asked for.
  if (!t) return unexpected(PromptError::not_found(std::string(name)));
  return t->render(vars);
}

std::vector<std::string> PromptRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, _] : entries_) out.push_back(k);
  // Sorted here so that all(), and through it the files that save_file() writes, come out in the
  // same order whatever order entries_ iterates in.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies come out by name and then by version, since names() is sorted and each list is kept
// sorted on insertion.
std::vector<PromptTemplate> PromptRegistry::all() const {
  std::vector<PromptTemplate> out;
  for (const auto& n : names())
    for (const auto& t : entries_.at(n)) out.push_back(t);
  return out;
}

FileFormat format_of(std::string_view path) {
  const fs::path p{std::string(path)};
  // Only the last extension counts, and its case matters: "a.yml" is Yaml, while "a.YML" and
  // "a.yaml.bak" are Unsupported. The scratch names used by save_file() end in a dot and six
  // characters, so load_dir() passes over them too.
  const std::string ext = p.extension().string();
  if (ext == ".yaml" || ext == ".yml") return FileFormat::Yaml;
  if (ext == ".json") return FileFormat::Json;
  return FileFormat::Unsupported;
}

namespace {

// The error number is kept beside the system's text: 2 gives "No such file or directory (os error
// 2)" on Linux.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Decodes each sequence to its code point, because checking the byte pattern alone would let
// overlong forms and surrogates through.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length. A stray continuation byte such as
    // 0x80 matches none of the patterns and gets 0, which is refused, as is a sequence that runs
    // past the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The lead byte gives its low bits and each continuation byte adds six more: E2 82 AC goes
    // 0x2, 0x82, 0x20AC.
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // A code point must use its shortest form, so C0 80, which decodes to 0, is refused as a
    // two-byte sequence. Surrogates and values above 0x10FFFF are not valid UTF-8 either.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

PromptResult<std::string> read_text(const std::string& path) {
  // Only a regular file is read. The caller holds the interpreter lock through the read, and a named pipe waits
  // for a writer (already at its opening, hence the non-blocking open), a device such as /dev/zero never ends,
  // and either would stall every Python thread of the process for as long.
  int err = 0;
  const int fd = rt::open_regular_file(path, err);
  // An error number of 0 with no descriptor means the path opened but was not a regular file, so
  // there is no system message to show.
  if (fd < 0) return unexpected(PromptError::io(err ? os_error(err) : std::string("not a regular file")));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return unexpected(PromptError::io(os_error(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked once over the whole text, since a character may be split between two reads of the
  // buffer.
  if (!valid_utf8(out)) return unexpected(PromptError::io("stream did not contain valid UTF-8"));
  return out;
}

// ---- YAML reading -------------------------------------------------------------------------------

std::string yaml_where(const YAML::Node& n) {
  // Marks count lines and columns from 0, while messages count from 1. A node without a position
  // adds nothing to the message.
  const auto m = n.Mark();
  if (m.is_null()) return {};
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// The text of a plain null scalar as it is written: "~", "null", "Null", "NULL", or the empty text of an empty
// value. The reader keeps no text for a null, so it is read back from the document (`src`, without a byte-order
// mark, as the reader's positions count) at the node's position; there an empty value finds the next token (which
// may be a key "null:", so a value is a null word only when no colon follows it; a key is one when one does).
std::string written_null(const YAML::Node& n, std::string_view src, bool is_key = false) {
  const auto m = n.Mark();
  // An empty value at the very end of the document has its position at or past the end of `src`,
  // so its text is empty.
  if (m.is_null() || m.pos < 0 || static_cast<std::size_t>(m.pos) >= src.size()) return {};
  std::string_view rest = src.substr(static_cast<std::size_t>(m.pos));
  if (rest.starts_with('&')) {  // an anchor stands before the value it names
    const std::size_t end = rest.find_first_of(" \t\r\n");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  }
  for (std::string_view w : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(w)) continue;
    if (rest.size() == w.size()) return std::string(w);
    // The word must end at a blank, a line break or a flow delimiter, so the start of a longer
    // word such as "nullable" is not taken for a null.
    const char c = rest[w.size()];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || (is_key && c == ':'))
      return std::string(w);
  }
  return {};
}

// A scalar where text is expected reads as the text it is written as (version: 1.10 is '1.10', version: ~ is '~').
PromptResult<std::string> yaml_text(const YAML::Node& n, std::string_view key, std::string_view src) {
  // Must come before the scalar check: a null node is not a scalar to the reader, and would
  // otherwise be refused rather than read as its written text.
  if (n.IsNull()) return written_null(n, src);
  if (!n.IsScalar()) return unexpected(PromptError::yaml(std::string(key) + ": expected a string" + yaml_where(n)));
  return n.Scalar();
}

// The entries of a mapping, refusing a key given twice.
PromptResult<std::vector<std::pair<std::string, YAML::Node>>> yaml_entries(const YAML::Node& map, std::string_view what,
                                                                          std::string_view src) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // A null key is let through because it still has a written form: a key `null:` becomes the
    // text "null".
    if (!it->first.IsScalar() && !it->first.IsNull())
      return unexpected(PromptError::yaml(std::string(what) + ": keys must be strings" + yaml_where(it->first)));
    const std::string k = it->first.IsNull() ? written_null(it->first, src, true) : it->first.Scalar();
    // Keys are compared by their text, so 1 and "1" in the same mapping count as duplicates. The
    // message points at the second of the two.
    for (const auto& [seen, _] : out)
      if (seen == k) return unexpected(PromptError::yaml(std::string(what) + ": duplicate field `" + k + "`" + yaml_where(it->first)));
    out.emplace_back(k, it->second);
  }
  return out;
}

// Builds one template from its mapping. Keys it does not know are ignored, though a repeated one
// is still refused by yaml_entries(). Errors carry the position of the offending node.
PromptResult<PromptTemplate> yaml_template(const YAML::Node& n, std::string_view src) {
  if (!n.IsMap()) return unexpected(PromptError::yaml("prompts: invalid type, expected struct PromptTemplate" + yaml_where(n)));
  auto entries = yaml_entries(n, "prompts", src);
  if (!entries) return unexpected(std::move(entries).error());
  PromptTemplate t;
  // Presence is tracked apart from the value, because a required field may be present and empty: a
  // bare `name:` counts as given and yields empty text. A missing version is no error and leaves
  // the member's default.
  bool has_name = false, has_role = false, has_template = false;
  for (const auto& [k, v] : *entries) {
    if (k == "name" || k == "version" || k == "template") {
      auto s = yaml_text(v, k, src);
      if (!s) return unexpected(std::move(s).error());
      if (k == "name") t.name = std::move(*s), has_name = true;
      if (k == "version") t.version = std::move(*s);
      if (k == "template") t.template_text = std::move(*s), has_template = true;
    } else if (k == "role") {
      auto s = yaml_text(v, k, src);
      if (!s) return unexpected(std::move(s).error());
      auto r = role_from_text(*s);
      if (!r)
        return unexpected(PromptError::yaml("role: unknown variant `" + *s +
                                            "`, expected one of `system`, `user`, `assistant`" + yaml_where(v)));
      t.role = *r;
      has_role = true;
    } else if (k == "description") {
      // Here a null means no description, unlike the other text fields, where it reads as the word
      // written in the file.
      if (v.IsNull()) {
        t.description.reset();
      } else {
        auto s = yaml_text(v, k, src);
        if (!s) return unexpected(std::move(s).error());
        t.description = std::move(*s);
      }
    } else if (k == "metadata") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return unexpected(PromptError::yaml("metadata: expected a mapping" + yaml_where(v)));
      auto meta = yaml_entries(v, "metadata", src);
      if (!meta) return unexpected(std::move(meta).error());
      for (const auto& [mk, mv] : *meta) {
        // Values go through yaml_text(), so a number or boolean keeps its spelling (`retries: 010`
        // stores "010"), while a nested mapping or list is an error.
        auto s = yaml_text(mv, "metadata", src);
        if (!s) return unexpected(std::move(s).error());
        t.metadata[mk] = std::move(*s);
      }
    }
  }
  if (!has_name) return unexpected(PromptError::yaml("prompts: missing field `name`" + yaml_where(n)));
  if (!has_role) return unexpected(PromptError::yaml("prompts: missing field `role`" + yaml_where(n)));
  if (!has_template) return unexpected(PromptError::yaml("prompts: missing field `template`" + yaml_where(n)));
  return t;
}

// ---- YAML writing -------------------------------------------------------------------------------

bool yaml_ambiguous(const std::string& s) {
  static const std::regex kNull("~|null|Null|NULL");
  static const std::regex kBool("(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)");
  static const std::regex kInt("[-+]?(?:[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+)");
  static const std::regex kFloat(
      "[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return s.empty() || std::regex_match(s, kNull) || std::regex_match(s, kBool) || std::regex_match(s, kInt) ||
         std::regex_match(s, kFloat);
}

// A tab is never reported, so callers for which a tab matters test for it themselves. Bytes from
// 0x80 up pass, which leaves UTF-8 text alone.
bool has_control(const std::string& s, bool allow_newline) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(allow_newline && c == '\n') && c != '\t') || c == 0x7f) return true;
  return false;
}

// Tells whether text can stand without quotes and still be read as one scalar. It does not look
// for number-like or null-like words, so callers ask yaml_ambiguous() first.
bool plain_ok(const std::string& s) {
  if (s.empty() || has_control(s, false) || s.find('\t') != std::string::npos) return false;
  // A reader strips blanks around a plain scalar, so these would be lost.
  if (s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" may start a plain scalar when followed by a non-space.
    if (!((s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 && s[1] != ' ')) return false;
  }
  // ": " would start a mapping value and " #" a comment, and a final colon would turn the text
  // into a key. "a:b" and "a#b" are fine as they are.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return false;
  if (s.find(",") != std::string::npos && false) return false;
  return true;
}

// The only quoted form here that can carry control characters. They are written as \x and two hex
// digits, so 0x1B becomes \x1b.
std::string double_quoted(const std::string& s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes do not turn negative and fall into the control-character
  // branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The apostrophe is the one character this style escapes, by doubling it: it's becomes 'it''s'.
// Control characters have no escape here, so callers send them to double_quoted() beforehand.
std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A text value after "key: " at `indent` spaces.
std::string yaml_value(const std::string& s, std::size_t indent) {
  // Text with line breaks becomes a literal block where possible. The result carries no final line
  // break: the caller adds it, and the block headers below count on that.
  if (s.find('\n') != std::string::npos) {
    // A block's indentation is detected from its first non-empty line, so text opening with a
    // blank or an empty line would be misread. Such text is double-quoted instead, as is text with
    // control characters other than tab and line break.
    bool block_ok = !has_control(s, true) && s.front() != ' ' && s.front() != '\n';
    std::size_t start = 0;
    while (block_ok && start <= s.size()) {  // no line may end in a blank before its break
      const std::size_t nl = s.find('\n', start);
      const std::size_t end = nl == std::string::npos ? s.size() : nl;
      if (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) block_ok = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (!block_ok) return double_quoted(s);
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    // The header says what happens to final line breaks: "|-" drops them, "|" keeps one, "|+"
    // keeps them all. "a\nb" therefore gets "|-" and "a\nb\n" gets "|".
    std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    // Block lines sit two spaces deeper than the key they belong to: four for a template field at
    // indent 2, six for a metadata value at indent 4.
    const std::string pad(indent + 2, ' ');
    const std::string body = s.substr(0, s.size() - trailing);
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nl = body.find('\n', pos);
      const std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // Empty lines get no padding, which keeps trailing blanks out of the output without changing
      // the value.
      out += "\n" + (line.empty() ? std::string() : pad + line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // Starts at 1 because the caller's own line break supplies the first: with three trailing
    // breaks, two are added here.
    for (std::size_t i = 1; i < trailing; ++i) out += "\n";
    return out;
  }
  if (has_control(s, false)) return double_quoted(s);
  // Ambiguity is tested before plain_ok(), which would accept "true" or "42" and let them be
  // written without quotes.
  if (yaml_ambiguous(s)) return single_quoted(s);
  if (plain_ok(s)) return s;
  return single_quoted(s);
}

// Keys use the same quoting rules as values but never the block form, so a key with a line break
// is double-quoted on one line.
std::string yaml_key(const std::string& k) {
  if (k.find('\n') != std::string::npos || has_control(k, false)) return double_quoted(k);
  if (yaml_ambiguous(k) || !plain_ok(k)) return single_quoted(k);
  return k;
}

// ---- JSON reading -------------------------------------------------------------------------------

namespace rr = drovik::llm;

rr::DecodeStatus json_template(rr::ValueRef v, PromptTemplate& t) {
  // The order matters: the switch below works on positions in this list, with metadata falling to
  // the default case. A field added or moved here needs its case changed as well.
  static constexpr rr::FieldSpec kFields[] = {{"name"},
                                              {"version", rr::Presence::Defaulted},
                                              {"role"},
                                              {"template"},
                                              {"description", rr::Presence::Defaulted},
                                              {"metadata", rr::Presence::Defaulted}};
  rr::RecordOptions opts;
  opts.allow_array = false;
  return rr::read_record(
      v, rr::RecordName::structure("PromptTemplate"), kFields,
      [&](std::size_t i, rr::ValueRef f) -> rr::DecodeStatus {
        switch (i) {
          case 0: return rr::read_into(f, t.name);
          case 1: return rr::read_into(f, t.version);
          case 2: {
            // The position found is cast straight to TemplateRole, so this order must match the
            // values of its enumerators.
            static constexpr std::string_view kRoles[] = {"system", "user", "assistant"};
            auto idx = rr::read_unit_enum(f, kRoles);
            if (!idx) return unexpected(std::move(idx).error());
            t.role = static_cast<TemplateRole>(*idx);
            return {};
          }
          case 3: return rr::read_into(f, t.template_text);
          case 4: return rr::read_into(f, t.description);
          default: {
            if (f.kind() != rr::ValueKind::Object) return unexpected(rr::invalid_type(f, "a map"));
            for (const auto& m : f.members()) {
              std::string val;
              if (auto st = rr::read_into(m.value, val); !st) return st;
              t.metadata[std::string(m.key)] = std::move(val);
            }
            return {};
          }
        }
      },
      opts);
}

}  // namespace

// Parses exactly one document whose root is a mapping with a `prompts` entry. Other root keys are
// ignored, and the first bad template fails the whole file, so a caller never gets a partial list.
PromptResult<PromptFile> PromptFile::from_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  // The reader's positions count from after a byte-order mark.
  const std::string_view src = text.starts_with("\xef\xbb\xbf") ? text.substr(3) : text;
  try {
    // The parser reports syntax errors by throwing; they are turned into a PromptError here so
    // that callers deal only with results.
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return unexpected(PromptError::yaml(e.what()));
  }
  if (docs.empty()) return unexpected(PromptError::yaml("EOF while parsing a value"));
  if (docs.size() > 1) return unexpected(PromptError::yaml("deserializing from YAML containing more than one document is not supported"));
  const YAML::Node& root = docs[0];
  if (!root.IsMap()) return unexpected(PromptError::yaml("invalid type, expected struct PromptFile" + yaml_where(root)));
  auto entries = yaml_entries(root, "document", src);
  if (!entries) return unexpected(std::move(entries).error());
  PromptFile f;
  bool found = false;
  for (const auto& [k, v] : *entries) {
    if (k != "prompts") continue;
    found = true;
    // `prompts:` with nothing after it is accepted as an empty list, while leaving the key out is
    // an error.
    if (v.IsNull()) continue;
    if (!v.IsSequence()) return unexpected(PromptError::yaml("prompts: invalid type, expected a sequence" + yaml_where(v)));
    for (const auto& item : v) {
      auto t = yaml_template(item, src);
      if (!t) return unexpected(std::move(t).error());
      f.prompts.push_back(std::move(*t));
    }
  }
  if (!found) return unexpected(PromptError::yaml("missing field `prompts`" + yaml_where(root)));
  // Runs once the list is complete, as at the end of from_json(), because it works on the file as
  // a whole.
  f.refresh_variables();
  return f;
}

PromptResult<PromptFile> PromptFile::from_json(std::string_view text) {
  auto node = rr::parse_json_text(text);
  // Both the parse errors and the later field errors are passed on as PromptError::json with the
  // reader's message.
  if (!node) return unexpected(PromptError::json(node.error().message));
  PromptFile f;
  static constexpr rr::FieldSpec kFields[] = {{"prompts"}};
  rr::RecordOptions opts;
  opts.allow_array = false;
  auto st = rr::read_record(
      rr::ValueRef(*node), rr::RecordName::structure("PromptFile"), kFields,
      [&](std::size_t, rr::ValueRef v) -> rr::DecodeStatus {
        if (v.kind() != rr::ValueKind::Array) return unexpected(rr::invalid_type(v, "a sequence"));
        f.prompts.clear();
        for (std::size_t i = 0; i < v.size(); ++i) {
          PromptTemplate t;
          // The first template that fails ends the read with its status, so the partly filled list
          // in `f` is never returned.
          if (auto s = json_template(v.element(i), t); !s) return s;
          f.prompts.push_back(std::move(t));
        }
        return {};
      },
      opts);
  if (!st) return unexpected(PromptError::json(st.error().message));
  f.refresh_variables();
  return f;
}

std::string PromptFile::to_yaml() const {
  // An empty list needs the flow form, since a bare `prompts:` would be a null rather than a
  // sequence.
  if (prompts.empty()) return "prompts: []\n";
  std::string out = "prompts:\n";
  for (const auto& t : prompts) {
    // The "- " takes two columns, so the name lines up with the keys below it and all of them are
    // at indent 2.
    out += "- name: " + yaml_value(t.name, 2) + "\n";
    out += "  version: " + yaml_value(t.version, 2) + "\n";
    out += "  role: " + std::string(role_text(t.role)) + "\n";
    out += "  template: " + yaml_value(t.template_text, 2) + "\n";
    // An absent description is written as an unquoted null, which reads back as absent. A
    // description whose text is "null" gets quotes from yaml_value().
    out += "  description: " + (t.description ? yaml_value(*t.description, 2) : std::string("null")) + "\n";
    if (t.metadata.empty()) {
      out += "  metadata: {}\n";
    } else {
      out += "  metadata:\n";
      for (const auto& [k, v] : t.metadata) out += "    " + yaml_key(k) + ": " + yaml_value(v, 4) + "\n";
    }
  }
  return out;
}

PromptResult<std::string> PromptFile::to_json() const {
  // The ordered type keeps fields in the order they are set here; the default JSON object would
  // sort them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : prompts) {
    nlohmann::ordered_json o;
    o["name"] = t.name;
    o["version"] = t.version;
    o["role"] = std::string(role_text(t.role));
    o["template"] = t.template_text;
    o["description"] = t.description ? nlohmann::ordered_json(*t.description) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : t.metadata) meta[k] = v;
    o["metadata"] = std::move(meta);
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["prompts"] = std::move(list);
  try {
    // dump() throws on text that is not valid UTF-8, which a template registered from code rather
    // than loaded from a file may contain.
    return doc.dump(2);
  } catch (const drovik::Json::exception& e) {
    return unexpected(PromptError::json(e.what()));
  }
}

PromptResult<PromptRegistry> PromptRegistry::load_file(const std::string& path) {
  auto text = read_text(path);
  if (!text) return unexpected(std::move(text).error());
  // Tested after the read, so a path that cannot be read reports the I/O error even when its
  // extension is unsupported too.
  const FileFormat fmt = format_of(path);
  if (fmt == FileFormat::Unsupported) return unexpected(PromptError::validation("unsupported file extension: " + path));
  auto file = fmt == FileFormat::Yaml ? PromptFile::from_yaml(*text) : PromptFile::from_json(*text);
  if (!file) return unexpected(std::move(file).error());
  PromptRegistry r;
  // Goes through register_template(), so of two entries with the same name and version in one file
  // the later one stays.
  for (auto& t : file->prompts) r.register_template(std::move(t));
  return r;
}

PromptResult<PromptRegistry> PromptRegistry::load_dir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return unexpected(PromptError::io(os_error(ec.value())));
  PromptRegistry out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(PromptError::io(os_error(ec.value())));
    const std::string entry = (fs::path(path) / it->path().filename()).string();
    // Files of other kinds are skipped, but a file with a supported extension that fails to load
    // fails the whole directory.
    if (format_of(entry) == FileFormat::Unsupported) continue;
    auto loaded = load_file(entry);
    if (!loaded) return unexpected(std::move(loaded).error());
    for (auto& t : loaded->all()) out.register_template(std::move(t));
  }
  // A failed increment leaves the iterator at the end, so the loop stops before its own check can
  // run and the error has to be picked up here.
  if (ec) return unexpected(PromptError::io(os_error(ec.value())));
  return out;
}

PromptResult<void> PromptRegistry::save_file(const std::string& path) const {
  const FileFormat fmt = format_of(path);
  if (fmt == FileFormat::Unsupported) return unexpected(PromptError::validation("unsupported file extension: " + path));
  PromptFile f{all()};
  std::string bytes;
  if (fmt == FileFormat::Yaml) {
    // The whole text is built before the disk is touched, so a rendering error leaves the existing
    // file as it was.
    bytes = f.to_yaml();
  } else {
    auto j = f.to_json();
    if (!j) return unexpected(std::move(j).error());
    bytes = std::move(*j);
  }
  // Links are resolved first because rename() would replace the link itself and leave the file it
  // points to unchanged. No result is reported as a link loop.
  const std::optional<fs::path> linked = rt::link_target(path);
  if (!linked) return unexpected(PromptError::io(os_error(ELOOP)));
  const fs::path& target = *linked;
  // A device or pipe is written in place: renaming over it would put a regular file where it
  // stood.
  if (rt::is_special_file(target)) {
    if (const int e = rt::write_into(target, bytes); e != 0) return unexpected(PromptError::io(os_error(e)));
    return {};
  }
  // The scratch file lives in the target's own directory, since rename() cannot cross file
  // systems. A bare file name has no parent, so the current directory is used.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The scratch copy is ".NAME.tmp.<pid>.XXXXXX": those of writers killed before their rename are removed here.
  const std::string prefix = "." + target.filename().string() + ".tmp.";
  rt::remove_dead_scratch_files(dir, [&](std::string_view name) -> std::optional<std::int64_t> {
    if (!name.starts_with(prefix)) return std::nullopt;
    auto pid = rt::leading_pid(name.substr(prefix.size()));
    // The rest must be a dot and six characters. ".p.yaml.tmp.4242.a1b2c3" leaves "4242.a1b2c3"
    // after the prefix, giving pid 4242 and the seven characters ".a1b2c3"; names of another shape
    // yield no pid.
    if (!pid || pid->rest.size() != 7 || pid->rest[0] != '.') return std::nullopt;
    return pid->pid;
  });
  // A file that is replaced keeps its permission bits (and, where the process may give them, its owner); a new
  // one gets those the process's umask leaves of 0666, as a file written in place would.
  struct stat before {};
  const bool replacing = ::stat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = (dir / (prefix + std::to_string(::getpid()) + "." + rt::uuid_v4().substr(0, 6))).string();
    // O_EXCL makes the open fail if the name exists, so another writer's scratch file is never
    // reused. Only that failure is worth a new random name; other errors end the loop at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return unexpected(PromptError::io(os_error(errno)));
  // Takes the error number by value, so the close() and unlink() here cannot change what is
  // reported. The target has not been touched at any point where this is called.
  auto fail = [&](int e) -> PromptResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(PromptError::io(os_error(e)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so it continues from `done` until everything is
    // out.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (replacing) {
    // When the owner cannot be changed, the group alone is tried, and failure of both is
    // tolerated. The mode is set afterwards because changing the owner can clear the set-user-ID
    // and set-group-ID bits.
    if (::fchown(fd, before.st_uid, before.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), before.st_gid);
    ::fchmod(fd, before.st_mode & 07777);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Cleared before the result is checked, so that fail() does not close the same descriptor a
  // second time.
  fd = -1;
  if (closed != 0) return fail(errno);
  // The rename swaps the file in one step: a reader opening the target sees either the old content
  // or the new, never a mixture.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace drovik::prompts
