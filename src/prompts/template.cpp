#include "prompts/template.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace drovik::prompts {

std::string_view role_text(TemplateRole r) {
  switch (r) {
    case TemplateRole::System: return "system";
    case TemplateRole::Assistant: return "assistant";
    default: return "user";
  }
}

std::optional<TemplateRole> role_from_text(std::string_view s) {
  if (s == "system") return TemplateRole::System;
  if (s == "user") return TemplateRole::User;
  if (s == "assistant") return TemplateRole::Assistant;
  return std::nullopt;
}

std::string PromptError::display() const {
  switch (kind) {
    case PromptErrorKind::MissingVariable: return "missing variable '" + b + "' in template '" + a + "'";
    case PromptErrorKind::NotFound: return "prompt '" + a + "' not found";
    case PromptErrorKind::Io: return "IO error: " + a;
    case PromptErrorKind::Yaml: return "YAML parse error: " + a;
    case PromptErrorKind::Json: return "JSON parse error: " + a;
    case PromptErrorKind::Validation: return "validation error: " + a;
  }
  return {};
}

PromptTemplate PromptTemplate::make(std::string text, TemplateRole role) {
  PromptTemplate t;
  t.template_text = std::move(text);
  t.role = role;
  t.refresh_variables();
  return t;
}

namespace {

// Word characters as Unicode defines them: alphabetic, marks, decimal digits, connector punctuation and
// the two join controls.
constexpr const char* kPlaceholder = R"(\{\{([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]+)\}\})";
// Bounds on the work one match may do, so no text can make a scan run away.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

struct Pattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
};

const Pattern& placeholder_pattern() {
  static const Pattern p = [] {
    Pattern out;
    int err = 0;
    PCRE2_SIZE off = 0;
    out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPlaceholder), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    out.mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(out.mctx, kMatchLimit);
    pcre2_set_depth_limit(out.mctx, kDepthLimit);
    return out;
  }();
  return p;
}

}  // namespace

std::vector<std::string> PromptTemplate::extract_variables(std::string_view text) {
  std::vector<std::string> names;
  const Pattern& p = placeholder_pattern();
  if (!p.code) return names;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
  PCRE2_SIZE start = 0;
  // The first search checks that the text is UTF-8; the later ones skip the check, which reads the whole rest of
  // the text each time and so made a text of many placeholders take time growing with their square.
  std::uint32_t options = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                               md.get(), p.mctx);
    if (rc < 2) break;  // no match, or an error (invalid text, a limit reached)
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    names.emplace_back(text.substr(ov[2], ov[3] - ov[2]));
    start = ov[1];
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

PromptResult<llm::ChatMessage> PromptTemplate::render(const Variables& vars) const {
  std::string out = template_text;
  for (const auto& name : variables) {
    auto it = vars.find(name);
    if (it == vars.end()) return unexpected(PromptError::missing_variable(this->name, name));
    const std::string needle = "{{" + name + "}}";
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = out.find(needle, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += it->second;
      pos = hit + needle.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  llm::Role r = role == TemplateRole::System ? llm::Role::System
                : role == TemplateRole::Assistant ? llm::Role::Assistant
                                                  : llm::Role::User;
  return llm::ChatMessage::of(r, std::move(out));
}

}  // namespace drovik::prompts
