/*
 * Supplies the pure text work around an HTTP exchange, with no mutable state shared between calls.
 * On the way out, a JSON value becomes a request body, header names and values are checked byte by
 * byte, and URLs are assembled. join_url copies its parts verbatim, so they must arrive already
 * encoded, while append_query escapes each pair through form_urlencode. On the way back, raw
 * header lines are lower-cased and grouped, and body bytes are decoded to valid UTF-8 without ever
 * failing.
 */
#include "llm/http/http.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

std::string_view method_token(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; without it control
  // would run off the end of the function.
  return "GET";
}

// The strict handler makes dump throw on a string that is not valid UTF-8, which becomes a
// serialization error here. The header is added only after dump succeeds.
LlmResult<HttpRequest> HttpRequest::json(const drovik::Json& value) && {
  try {
    body = value.dump(-1, ' ', false, drovik::Json::error_handler_t::strict);
  } catch (const drovik::Json::exception& e) {
    return drovik::unexpected(DrovikError::serialization(e.what()));
  }
  // Appends without looking for an earlier Content-Type, so a request that already carries one
  // ends up with two lines.
  headers.emplace_back("Content-Type", "application/json");
  return std::move(*this);
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

namespace {
std::string debug_duration(const std::optional<std::chrono::milliseconds>& d) {
  if (!d) return "None";
  return "Some(" + rt::format_duration(std::chrono::nanoseconds(*d)) + ")";
}
std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(" + rt::debug_quote(*s) + ")" : std::string("None");
}
}  // namespace

std::string HttpClientConfig::debug() const {
  return "HttpClientConfig { request_timeout: " + debug_duration(request_timeout) +
         ", connect_timeout: " + debug_duration(connect_timeout) + ", user_agent: " + debug_text(user_agent) +
         " }";
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char ch) {
    // The cast matters: passing a negative char to std::isalnum is undefined behaviour.
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || kExtra.find(ch) != std::string_view::npos;
  });
}

// An empty value passes. CR, LF and NUL are refused, so an accepted value cannot end its header
// line early.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first: '/' is 0x2F and gives "%2F". A multi-byte character is escaped one byte
      // at a time.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  const auto cut = base.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(base) + std::string(path);
  std::string_view base_path = base.substr(0, cut);
  std::string_view rest = base.substr(cut);  // "?query#fragment", "?query" or "#fragment"
  std::string_view fragment;
  // The fragment is split off before the query is read, because a '?' after '#' belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view base_query = rest.empty() ? rest : rest.substr(1);
  std::string_view path_query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path_query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string out(base_path);
  out += path;
  if (!base_query.empty() || !path_query.empty()) {
    out += '?';
    out += base_query;
    if (!base_query.empty() && !path_query.empty()) out += '&';
    out += path_query;
  }
  out += fragment;
  return out;
}

std::string append_query(std::string_view url, const HeaderPairs& query) {
  if (query.empty()) return std::string(url);
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  const auto q = out.find('?');
  // True only when something follows the '?': "u?a=1" needs an '&' before the first pair, "u?"
  // does not, and "u" gets its '?' on the next line.
  bool need_amp = q != std::string::npos && q + 1 < out.size();
  if (q == std::string::npos) out += '?';
  for (const auto& [k, v] : query) {
    if (need_amp) out += '&';
    out += form_urlencode(k);
    out += '=';
    out += form_urlencode(v);
    need_amp = true;
  }
  out += fragment;
  return out;
}

namespace {
std::string http_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}
}  // namespace

HeaderPairs response_header_pairs(const HeaderPairs& raw) {
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> values;
  for (const auto& [name, value] : raw) {
    std::string n = http_lower(name);
    // `order` and `values` run in parallel, so the position found here also indexes the value
    // list. Lines A: 1, B: 2, a: 3 come out as a: 1, a: 3, b: 2.
    auto it = std::find(order.begin(), order.end(), n);
    std::string v = visible_ascii(value) ? value : std::string();
    if (it == order.end()) {
      order.push_back(std::move(n));
      values.push_back({std::move(v)});
    } else {
      values[static_cast<std::size_t>(it - order.begin())].push_back(std::move(v));
    }
  }
  HeaderPairs out;
  for (std::size_t i = 0; i < order.size(); ++i)
    for (auto& v : values[i]) out.emplace_back(order[i], std::move(v));
  return out;
}

// The result points into `headers`, so it lasts only until that vector is changed or destroyed;
// null means no match. Sizes are compared first because std::equal reads as many characters from
// `name` as `n` has.
const std::string* find_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &v;
  }
  return nullptr;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the first continuation byte only. The lead bytes below narrow them to exclude
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF can never start a sequence, so each is
      // replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const unsigned char d = byte(j);
      const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // A byte that broke the sequence is not consumed but examined again as a possible start: E2 82
    // 41 gives one U+FFFD and then 'A'. As j is at least i + 1, the loop always advances.
    i = j;
  }
  return out;
}

// The rt:: qualifier is needed, since the bare name would find this function itself.
rt::Task<void> sleep_for(std::chrono::nanoseconds d) { co_await rt::sleep_for(d); }

}  // namespace drovik::llm
