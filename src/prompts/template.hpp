// Prompt templates: message text with {{variable}} placeholders, the role of the message it renders,
// and the error of the whole prompt component.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "llm/message.hpp"

namespace drovik::prompts {

enum class TemplateRole : std::uint8_t { System = 0, User = 1, Assistant = 2 };
std::string_view role_text(TemplateRole r);  // "system", "user", "assistant"
std::optional<TemplateRole> role_from_text(std::string_view s);  // exact, lower case

enum class PromptErrorKind : std::uint8_t { MissingVariable, NotFound, Io, Yaml, Json, Validation };

struct PromptError {
  PromptErrorKind kind;
  std::string a;  // MissingVariable: template name; NotFound: name; otherwise the message
  std::string b;  // MissingVariable: variable name
  static PromptError missing_variable(std::string tmpl, std::string var) {
    return {PromptErrorKind::MissingVariable, std::move(tmpl), std::move(var)};
  }
  static PromptError not_found(std::string name) { return {PromptErrorKind::NotFound, std::move(name), {}}; }
  static PromptError io(std::string m) { return {PromptErrorKind::Io, std::move(m), {}}; }
  static PromptError yaml(std::string m) { return {PromptErrorKind::Yaml, std::move(m), {}}; }
  static PromptError json(std::string m) { return {PromptErrorKind::Json, std::move(m), {}}; }
  static PromptError validation(std::string m) { return {PromptErrorKind::Validation, std::move(m), {}}; }
  std::string display() const;
};

template <class T>
using PromptResult = drovik::Result<T, PromptError>;

using Variables = std::unordered_map<std::string, std::string>;

struct PromptTemplate {
  std::string name = "unnamed";
  std::string version = "1.0";
  TemplateRole role = TemplateRole::User;
  std::string template_text;
  std::optional<std::string> description;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> variables;  // extract_variables(template_text)

  static PromptTemplate make(std::string text, TemplateRole role = TemplateRole::User);
  void refresh_variables() { variables = extract_variables(template_text); }

  // The placeholder names of `text`, sorted byte-wise, without duplicates.
  static std::vector<std::string> extract_variables(std::string_view text);
  // Plain text substitution of every placeholder; nothing in the template or in a value is evaluated.
  PromptResult<llm::ChatMessage> render(const Variables& vars) const;
};

}  // namespace drovik::prompts
