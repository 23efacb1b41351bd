/*
 * Prices model calls from one process-wide table keyed by normalised model id. Lookups and
 * registrations alike normalise the id first and only then take the registry's mutex, shared for
 * reading and exclusive for writing. The cost functions calculate on the copy that lookup_pricing
 * returns, so the arithmetic runs without the lock, and an absent price comes back as nullopt
 * rather than zero. Case mapping beyond ASCII depends on a C library locale, and the simple
 * mappings leave such characters unchanged when none can be opened.
 */
#include "llm/pricing.hpp"

#include <cwctype>
#include <locale.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/util.hpp"
#include "runtime/utf8.hpp"

namespace drovik::llm {

namespace {

// ---------------------------------------------------------------------------
// Unicode lower-casing

// Decodes one code point at s[i]; an invalid sequence yields its first byte
// as a raw byte (cp < 0).
struct DecodedChar {
  std::int32_t cp;  // -1 for a raw byte
  std::size_t len;
};

DecodedChar decode_at(std::string_view s, std::size_t i) {
  const rt::utf8::Sequence seq = rt::utf8::decode(s, i);
  // A length of 0 marks an invalid sequence. Reporting length 1 keeps decode_all moving forward,
  // so its loop ends on any input.
  if (seq.length == 0) return {-1, 1};
  return {static_cast<std::int32_t>(seq.code_point), seq.length};
}

// The C library's Unicode locale holds the simple case mappings of every
// code point; it is used through its own handle so the process locale does
// not matter.
locale_t unicode_locale() {
  // Opened once, on first use, and kept for the life of the process. If all three names fail, the
  // null handle is kept as well, so callers must test for it.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

std::uint32_t simple_lower(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t loc = unicode_locale();
  if (!loc) return cp;
  return static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// Without a locale no character beyond ASCII counts as cased, so a capital sigma preceded only by
// Greek letters then takes the ordinary form, not the final one.
bool is_cased(std::uint32_t cp) {
  const locale_t loc = unicode_locale();
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  if (!loc) return false;
  const auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Characters the sigma test looks straight through. With an apostrophe (0x27) or a combining mark
// (0x300 to 0x36F) beside the sigma, the search goes on to the next character beyond it.
bool is_case_ignorable(std::uint32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x2B0 && cp <= 0x2FF) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF);
}

std::vector<DecodedChar> decode_all(std::string_view s) {
  std::vector<DecodedChar> out;
  for (std::size_t i = 0; i < s.size();) {
    DecodedChar d = decode_at(s, i);
    out.push_back(d);
    i += d.len;
  }
  return out;
}

// Full lower-casing: the simple mappings, U+0130 to "i" + U+0307, and the
// final form of capital sigma at the end of a word.
std::string unicode_lower(std::string_view s) {
  // Pure ASCII input needs neither decoding nor the locale and keeps its length.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const std::vector<DecodedChar> cps = decode_all(s);
  // Offset in s of the character cps[k]. A raw byte is stored only as -1, so its value has to be
  // fetched from s again; the offset must therefore advance on every branch.
  std::size_t byte = 0;
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const DecodedChar d = cps[k];
    if (d.cp < 0) {
      out.push_back(s[byte]);
    } else if (d.cp == 0x130) {
      out += "i\xCC\x87";
    } else if (d.cp == 0x3A3) {
      // Walks away from the sigma, and the first character that is not ignorable decides. A raw
      // byte counts as uncased, and running off either end gives false.
      auto cased_beyond = [&](std::size_t from, int step) {
        for (std::ptrdiff_t j = static_cast<std::ptrdiff_t>(from); j >= 0 && j < static_cast<std::ptrdiff_t>(cps.size());
             j += step) {
          const std::int32_t c = cps[static_cast<std::size_t>(j)].cp;
          if (c >= 0 && is_case_ignorable(static_cast<std::uint32_t>(c))) continue;
          return c >= 0 && is_cased(static_cast<std::uint32_t>(c));
        }
        return false;
      };
      // Final means a cased character before and none after: in "ΟΔΟΣ" the sigma at k = 3 has a
      // letter at 2 and nothing at 4, so it becomes 0x3C2. The k > 0 test keeps k - 1 from
      // wrapping.
      const bool final_sigma = k > 0 && cased_beyond(k - 1, -1) && !cased_beyond(k + 1, +1);
      rt::append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
    } else {
      rt::append_utf8(out, simple_lower(static_cast<std::uint32_t>(d.cp)));
    }
    byte += d.len;
  }
  return out;
}

// True for an empty string, so callers must check the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_date_suffix(std::string_view s) {  // "-DDDD-DD-DD"
  if (s.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    const bool dash = i == 0 || i == 5 || i == 8;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, PricingEntry, std::less<>> entries;
};

Registry& registry() {
  // Built by the first caller under the language's thread-safe static initialisation and never
  // deleted, so it stays usable while other statics are destroyed at exit.
  static Registry* r = [] {
    auto* reg = new Registry();
    struct Builtin {
      const char* key;
      double input, output;
    };
    // Keys must already be in the form normalize_model_id gives; one with a capital or a trailing
    // date could never be found.
    static constexpr Builtin builtins[] = {
        {"gpt-4.1", 2.0, 8.0},
        {"gpt-4.1-mini", 0.4, 1.6},
        {"gpt-4.1-nano", 0.1, 0.4},
        {"gpt-4o", 2.5, 10.0},
        {"gpt-4o-mini", 0.15, 0.6},
        {"o3", 10.0, 40.0},
        {"o4-mini", 1.1, 4.4},
        {"claude-sonnet-4", 3.0, 15.0},
        {"claude-opus-4", 15.0, 75.0},
        {"claude-haiku-4", 0.8, 4.0},
        {"gemini-2.5-flash", 0.15, 0.6},
        {"gemini-2.5-pro", 1.25, 10.0},
        {"llama-3.3-70b-versatile", 0.59, 0.79},
        {"llama-3.3-70b-instruct-turbo", 0.88, 0.88},
        {"deepseek-chat", 0.27, 1.1},
        {"mistral-large-latest", 2.0, 6.0},
        {"grok-3", 3.0, 15.0},
        {"sonar-pro", 3.0, 15.0},
        {"command-a", 2.5, 10.0},
    };
    // Already in normalised form: inserted as they stand.
    for (const Builtin& b : builtins) reg->entries.emplace(b.key, PricingEntry{b.input, b.output, {}, {}});
    return reg;
  }();
  return *r;
}

}  // namespace

// Each step runs once and the order matters: "acme-v2-20250514" loses its number first, which
// leaves "-v2" at the end for the version step, giving "acme".
std::string normalize_model_id(std::string_view model_id) {
  std::string id = unicode_lower(model_id);

  // Cuts at the last slash, so "a/b/c" becomes "c".
  if (auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);

  bool cut_number = false;
  if (auto dash = id.rfind('-'); dash != std::string::npos) {
    const std::string_view tail = std::string_view(id).substr(dash + 1);
    // The minimum of 8 keeps short numbers that belong to the name, such as the "4" of
    // "claude-opus-4", and also rules out an empty tail.
    if (tail.size() >= 8 && all_digits(tail)) {
      id.erase(dash);
      cut_number = true;
    }
  }
  if (!cut_number && id.size() >= 11 && is_date_suffix(std::string_view(id).substr(id.size() - 11))) {
    id.erase(id.size() - 11);
  }

  if (auto v = id.rfind("-v"); v != std::string::npos) {
    const std::string_view tail = std::string_view(id).substr(v + 2);
    bool version = !tail.empty();
    // The whole tail must fit: "llama-3.3-70b-versatile" also contains "-v", but "ersatile" is no
    // version, so the id stays intact.
    for (char c : tail) version = version && ((c >= '0' && c <= '9') || c == '.' || c == ':');
    if (version) id.erase(v);
  }
  return id;
}

std::optional<PricingEntry> lookup_pricing(std::string_view model_id) {
  const std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  // Copied while the shared lock is still held, since a registration may replace the entry as soon
  // as it is released.
  return it->second;
}

void register_pricing(std::string_view model_id, const PricingEntry& entry) {
  std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // Replaces the entry as a whole: a per-image or per-second price missing from the new entry is
  // gone, not carried over.
  r.entries.insert_or_assign(std::move(key), entry);
}

// At 2.5 and 10.0 per million, 1000 prompt and 500 completion tokens cost 0.0025 + 0.005 = 0.0075.
// Converting to double first avoids 32-bit overflow.
std::optional<double> completion_cost(std::string_view model_id, std::uint32_t prompt_tokens,
                                      std::uint32_t completion_tokens) {
  const auto entry = lookup_pricing(model_id);
  if (!entry) return std::nullopt;
  return static_cast<double>(prompt_tokens) * entry->input_per_million / 1'000'000.0 +
         static_cast<double>(completion_tokens) * entry->output_per_million / 1'000'000.0;
}

std::optional<double> usage_cost(std::string_view model_id, const std::optional<TokenUsage>& usage) {
  if (!usage) return std::nullopt;
  return completion_cost(model_id, usage->prompt_tokens, usage->completion_tokens);
}

std::optional<double> compute_image_cost(std::string_view model_id, std::uint32_t image_count) {
  const auto entry = lookup_pricing(model_id);
  // A token-only entry, as the built-in ones are, yields nullopt here, whereas a priced model with
  // a count of 0 yields 0.0.
  if (!entry || !entry->per_image) return std::nullopt;
  return *entry->per_image * static_cast<double>(image_count);
}

std::optional<double> compute_audio_cost(std::string_view model_id, double seconds) {
  const auto entry = lookup_pricing(model_id);
  if (!entry || !entry->per_second) return std::nullopt;
  return *entry->per_second * seconds;
}

std::optional<double> compute_video_cost(std::string_view model_id, double seconds) {
  return compute_audio_cost(model_id, seconds);
}

}  // namespace drovik::llm
