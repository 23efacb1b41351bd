// The prompt registry (templates by name and version) and prompt files in YAML or JSON.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prompts/template.hpp"

namespace drovik::prompts {

struct PromptFile {
  std::vector<PromptTemplate> prompts;
  void refresh_variables() {
    for (auto& t : prompts) t.refresh_variables();
  }
  static PromptResult<PromptFile> from_yaml(std::string_view text);
  static PromptResult<PromptFile> from_json(std::string_view text);
  std::string to_yaml() const;
  PromptResult<std::string> to_json() const;
};

enum class FileFormat { Yaml, Json, Unsupported };
// From the extension of the path's final component ("yaml"/"yml", "json"; exact, lower case).
FileFormat format_of(std::string_view path);

class PromptRegistry {
 public:
  // Stores `t` under its own name; an entry of the same version is replaced.
  void register_template(PromptTemplate t);
  const PromptTemplate* latest(std::string_view name) const;
  PromptResult<llm::ChatMessage> render(std::string_view name, const Variables& vars) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  // Every template, sorted by name and then version.
  std::vector<PromptTemplate> all() const;

  static PromptResult<PromptRegistry> load_file(const std::string& path);
  static PromptResult<PromptRegistry> load_dir(const std::string& path);
  // Written atomically: a temporary file beside the target is renamed over it.
  PromptResult<void> save_file(const std::string& path) const;

 private:
  std::unordered_map<std::string, std::vector<PromptTemplate>> entries_;
};

}  // namespace drovik::prompts
