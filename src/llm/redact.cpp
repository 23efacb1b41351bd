#include "llm/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "runtime/log.hpp"

namespace drovik::llm {
namespace {

constexpr std::string_view kMasked = "[REDACTED]";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name as the server reads it (percent-encoded bytes decoded: "k%65y" is "key"), lower-cased, with '-'
// for '_'.
std::string normalise_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    if (c == '-') c = '_';
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool sensitive_param(std::string_view raw_name) {
  const std::string n = normalise_name(raw_name);
  static constexpr std::array<std::string_view, 12> kExact = {
      "key", "code", "sig", "auth", "authorization", "pwd", "passwd", "credential", "x_amz_credential",
      "x_goog_credential", "session", "jwt"};
  if (std::find(kExact.begin(), kExact.end(), n) != kExact.end()) return true;
  static constexpr std::array<std::string_view, 6> kSuffix = {"key", "token", "secret", "signature", "password",
                                                              "credentials"};
  for (std::string_view s : kSuffix) {
    if (n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

std::string redact_query(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t amp = q.find('&', i);
    std::string_view part = q.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    if (eq != std::string_view::npos && sensitive_param(name)) {
      out.append(name);
      out.append("=REDACTED");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL or a query value quoted in a free text ends: at a blank, a quote or an angle bracket.
bool ends_quoted_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Punctuation that ends the sentence or clause a URL stands in rather than the URL ("at URL: text").
bool trailing_punctuation(char c) {
  return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}';
}

bool param_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '%';
}

// Percent-decoding, with '+' read as a blank (the form encoding of query values).
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::string_view rest = url;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep), scheme_char)) {
    out.append(url.substr(0, sep + 3));
    rest = url.substr(sep + 3);
    const std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    out.append(authority);
    rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  }
  // A fragment may carry parameters as a query does (a token handed back in "#access_token=..."): its
  // key-bearing values go as well.
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t qpos = rest.find('?'); qpos == std::string_view::npos) {
    out.append(rest);
  } else {
    out.append(rest.substr(0, qpos + 1));
    out.append(redact_query(rest.substr(qpos + 1)));
  }
  if (fragment.data() != nullptr) {
    out.push_back('#');
    out.append(redact_query(fragment));
  }
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t begin = sep;
    while (begin > copied && scheme_char(text[begin - 1])) --begin;
    if (begin == sep) {
      search = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_quoted_url(text[end])) ++end;
    while (end > sep + 3 && trailing_punctuation(text[end - 1])) --end;
    out.append(text.substr(copied, begin - copied));
    out.append(redact_url(text.substr(begin, end - begin)));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_query_params_in_text(std::string_view text) {
  static constexpr std::string_view kRedacted = "REDACTED";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?' && text[i] != '&') continue;
    std::size_t name_end = i + 1;
    while (name_end < text.size() && param_name_char(text[name_end])) ++name_end;
    if (name_end == i + 1 || name_end >= text.size() || text[name_end] != '=') continue;
    if (!sensitive_param(text.substr(i + 1, name_end - i - 1))) continue;
    const std::size_t value = name_end + 1;
    if (text.substr(value).starts_with(kMasked)) continue;  // a remembered credential, masked already
    std::size_t end = value;
    while (end < text.size() && !ends_quoted_url(text[end]) && text[end] != '&' && text[end] != '#') ++end;
    while (end > value && trailing_punctuation(text[end - 1])) --end;
    const std::string_view v = text.substr(value, end - value);
    if (v.empty() || v == kRedacted) continue;
    out.append(text.substr(copied, value - copied));
    out.append(kRedacted);
    copied = end;
    i = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {

constexpr std::size_t kMinSecretBytes = 4;
// Credentials the process is configured with (API keys): few, and kept for the life of the process.
constexpr std::size_t kMaxSecrets = 1024;
// Values taken from request URLs (signed URLs carry a new signature each): only the most recent are kept,
// in a place of their own, so that a stream of signed requests never crowds a configured key out.
constexpr std::size_t kMaxUrlSecrets = 256;
// Shorter words after "bearer" are ordinary text ("invalid bearer token"), not credentials.
constexpr std::size_t kMinBearerToken = 8;

bool longer(const std::string& a, const std::string& b) { return a.size() > b.size(); }

struct SecretSet {
  std::shared_mutex mu;
  std::unordered_set<std::string> keys;
  std::vector<std::string> keys_ordered;  // longest first, so that a key containing another is masked whole
  std::unordered_set<std::string> url_values;
  std::deque<std::string> url_arrival;     // oldest first: the one given up when the set is full
  std::vector<std::string> url_ordered;    // longest first
};

SecretSet& secrets() {
  static SecretSet* s = new SecretSet();  // never torn down: used by error texts built at exit
  return *s;
}

void insert_ordered(std::vector<std::string>& ordered, std::string_view secret) {
  auto at = std::find_if(ordered.begin(), ordered.end(), [&](const std::string& o) { return o.size() < secret.size(); });
  ordered.emplace(at, secret);
}

void remember_url_value(std::string_view value) {
  SecretSet& s = secrets();
  {
    std::shared_lock lk(s.mu);
    if (s.keys.count(std::string(value)) || s.url_values.count(std::string(value))) return;
  }
  std::unique_lock lk(s.mu);
  if (s.keys.count(std::string(value)) || !s.url_values.emplace(value).second) return;
  if (s.url_arrival.size() >= kMaxUrlSecrets) {
    const std::string& oldest = s.url_arrival.front();
    s.url_ordered.erase(std::find(s.url_ordered.begin(), s.url_ordered.end(), oldest));
    s.url_values.erase(oldest);
    s.url_arrival.pop_front();
  }
  s.url_arrival.emplace_back(value);
  insert_ordered(s.url_ordered, value);
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Replaces the token (8 or more token characters) after every "bearer" word followed by blanks.
std::string mask_bearer_tokens(std::string text) {
  static constexpr std::string_view kWord = "bearer";
  std::string out;
  std::size_t i = 0, copied = 0;
  while (i + kWord.size() < text.size()) {
    bool word = (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
    for (std::size_t k = 0; word && k < kWord.size(); ++k)
      word = std::tolower(static_cast<unsigned char>(text[i + k])) == kWord[k];
    if (!word) {
      ++i;
      continue;
    }
    std::size_t j = i + kWord.size();
    const std::size_t blanks = j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    const std::size_t token = j;
    while (j < text.size() && token_char(static_cast<unsigned char>(text[j]))) ++j;
    if (token == blanks || j - token < kMinBearerToken) {
      i = blanks;
      continue;
    }
    out.append(text, copied, token - copied);
    out += kMasked;
    copied = j;
    i = j;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  SecretSet& s = secrets();
  {
    std::shared_lock lk(s.mu);
    if (s.keys.count(std::string(secret))) return;
  }
  std::unique_lock lk(s.mu);
  if (s.keys.size() >= kMaxSecrets || !s.keys.emplace(secret).second) return;
  insert_ordered(s.keys_ordered, secret);
}

void remember_url_secrets(std::string_view url) {
  // Shorter values of such parameters are flags and small numbers ("auth=true") rather than credentials, and
  // would mask ordinary words; the URL itself is redacted wherever it shows up anyway.
  constexpr std::size_t kMinUrlSecret = 8;
  auto remember = [](std::string_view v) {
    if (v.size() >= kMinUrlSecret) remember_url_value(v);
  };
  std::string_view rest = url;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    rest = url.substr(sep + 3);
    const std::size_t auth_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, auth_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (const std::size_t colon = info.find(':'); colon != std::string_view::npos) {
        remember(info.substr(colon + 1));
        remember(percent_decoded(info.substr(colon + 1)));
      }
    }
    rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  }
  const std::size_t qpos = rest.find('?');
  if (qpos == std::string_view::npos) return;
  std::string_view query = rest.substr(qpos + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos && sensitive_param(part.substr(0, eq))) {
      remember(part.substr(eq + 1));
      remember(percent_decoded(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
}

namespace {
// Every log line passes through mask_secrets before it is written, whatever field carries a credential.
[[maybe_unused]] const bool kLogLinesMasked = (log::set_line_filter(&mask_secrets), true);
}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  {
    SecretSet& s = secrets();
    std::shared_lock lk(s.mu);
    // Both sets, longest first across them.
    std::vector<std::string>::const_iterator a = s.keys_ordered.begin(), b = s.url_ordered.begin();
    while (a != s.keys_ordered.end() || b != s.url_ordered.end()) {
      const bool take_a = b == s.url_ordered.end() || (a != s.keys_ordered.end() && !longer(*b, *a));
      const std::string& key = take_a ? *a++ : *b++;
      for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + kMasked.size()))
        out.replace(at, key.size(), kMasked);
    }
  }
  return redact_query_params_in_text(redact_urls_in_text(mask_bearer_tokens(std::move(out))));
}

}  // namespace drovik::llm
