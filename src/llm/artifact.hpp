// Typed content lifted out of assistant text or returned beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct Artifact {
  struct Svg {
    std::string content;
    std::optional<std::string> title;
    bool operator==(const Svg&) const = default;
  };
  struct CodeBlock {
    std::optional<std::string> language;
    std::string content;
    std::optional<std::string> filename;
    bool operator==(const CodeBlock&) const = default;
  };
  struct Markdown { std::string content; bool operator==(const Markdown&) const = default; };
  struct Mermaid { std::string content; bool operator==(const Mermaid&) const = default; };
  struct Html { std::string content; bool operator==(const Html&) const = default; };
  struct Latex { std::string content; bool operator==(const Latex&) const = default; };
  struct Json { drovik::Json content; bool operator==(const Json&) const = default; };
  struct Custom {
    std::string name;  // inner kind chosen by the producer
    std::string content;
    drovik::Json metadata;
    bool operator==(const Custom&) const = default;
  };

  std::variant<Svg, CodeBlock, Markdown, Mermaid, Html, Latex, Json, Custom> v;

  bool operator==(const Artifact&) const = default;

  std::string_view kind_name() const;
  static const std::vector<std::string_view>& kind_names();

  // "kind" first, then the variant's fields in declaration order; absent optionals as null.
  nlohmann::ordered_json to_json() const;
  // Internally tagged by "kind": a mapping, or an array with the kind first.
  static Decoded<Artifact> read(ValueRef v);
};

nlohmann::ordered_json artifacts_to_json(const std::vector<Artifact>& artifacts);

// Fenced code blocks first (in the order they begin), then inline <svg> elements outside every
// closed fence (in text order). Linear in the length of the text.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace drovik::llm
