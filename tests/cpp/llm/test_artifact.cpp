/*
 * Checks the scanner that pulls fenced blocks and inline SVG out of a text, and the JSON form of
 * the artifacts it yields. The scanner is compared through whole Artifact values, so kind,
 * content, language and order count together. Very long inputs show that scanning time stays
 * bearable, and the last test writes artifacts to JSON and reads them back from it.
 */
#include <gtest/gtest.h>

#include "llm/artifact.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// The filename is left empty, so a scanner result that carried one would not compare equal.
Artifact code(std::optional<std::string> lang, std::string content) {
  return {Artifact::CodeBlock{std::move(lang), std::move(content), std::nullopt}};
}
Artifact svg(std::string content) { return {Artifact::Svg{std::move(content), std::nullopt}}; }

}  // namespace

TEST(ArtifactScanner, Cases) {
  struct Case {
    std::string text;
    std::vector<Artifact> want;
  };
  // Fenced blocks come first in the result and SVG found outside them after, even when the SVG
  // stands earlier in the text. The tag is trimmed, Unicode spaces included, and known tags match
  // in either case; otherwise the whole trimmed line becomes the language, as with `svg extra`. An
  // unclosed fence yields nothing and does not hide an SVG after it.
  const std::vector<Case> cases = {
      {"", {}},
      {"``", {}},
      {"```Python \nprint(1)\n```", {code("Python", "print(1)")}},
      {"```SVG\n<svg/>\n```", {svg("<svg/>")}},
      {"```Md\n# t\n```", {Artifact{Artifact::Markdown{"# t"}}}},
      {"```tex\nx\n```\n```mermaid\ngraph\n```\n```html\n<p>\n```",
       {Artifact{Artifact::Latex{"x"}}, Artifact{Artifact::Mermaid{"graph"}}, Artifact{Artifact::Html{"<p>"}}}},
      {"```json\n{}\n```", {code("json", "{}")}},
      {"```svg extra\nx\n```", {code("svg extra", "x")}},
      {"```\n```", {code(std::nullopt, "")}},
      {"```py\nno close", {}},
      // A fence in the middle of a line closes nothing.
      {"```a\nx ```b\ny\n```", {code("a", "x ```b\ny")}},
      {"```a\nx ```b\ny", {}},
      {"````\nx\n````", {code("`", "x")}},
      {"```\nx\n``` trailing words\n", {code(std::nullopt, "x")}},
      {"```\nx\r\n```", {code(std::nullopt, "x\r")}},
      {"```\xC2\xA0go\xE3\x80\x80\nx\n```", {code("go", "x")}},
      {"```html\n<svg>a</svg>\n```", {Artifact{Artifact::Html{"<svg>a</svg>"}}}},
      {"<svg>1</svg> then ```\nc\n```", {code(std::nullopt, "c"), svg("<svg>1</svg>")}},
      {"<svg a>1</svg><svg>2</svg>", {svg("<svg a>1</svg>"), svg("<svg>2</svg>")}},
      {"<svg>open <svg>x</svg>", {svg("<svg>open <svg>x</svg>")}},
      {"<svg>never closed", {}},
      {"```\nunterminated <svg>x</svg>", {svg("<svg>x</svg>")}},
      {"<svg>a ```\nb</svg>\n```", {code(std::nullopt, "b</svg>"), svg("<svg>a ```\nb</svg>")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_inline_artifacts(c.text), c.want) << c.text;
  }
}

TEST(ArtifactScanner, LongRunsOfBackticksComplete) {
  // No line break ends the tag line, so there is no block. Rescanning the rest from each of the
  // 2^20 positions would take about 2^39 steps.
  const std::string run(1 << 20, '`');
  EXPECT_TRUE(extract_inline_artifacts(run).empty());
  // A long tag line of backticks, closed by the start of a second long run, which then opens a
  // block of its own.
  const std::string mixed = std::string(1 << 20, '`') + "x\n" + std::string(1 << 19, '`') + "\n```";
  const auto found = extract_inline_artifacts(mixed);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(std::get<Artifact::CodeBlock>(found[0].v).content, "");
  const auto& second = std::get<Artifact::CodeBlock>(found[1].v);
  ASSERT_TRUE(second.language);
  // The second run has 2^19 backticks: three close the first block and three open the next, which
  // leaves 2^19 - 6 as its language.
  EXPECT_EQ(second.language->size(), (1u << 19) - 6);
  EXPECT_EQ(second.language->find_first_not_of('`'), std::string::npos);
  EXPECT_EQ(second.content, "");
  std::string many_lines;
  for (int i = 0; i < 100000; ++i) many_lines += "``` \n";
  EXPECT_FALSE(extract_inline_artifacts(many_lines).empty());
  EXPECT_TRUE(extract_inline_artifacts(std::string(1 << 20, '<') + "svg").empty());
}

TEST(Artifact, JsonFormAndRead) {
  EXPECT_EQ(svg("<svg/>").to_json().dump(), R"({"kind":"svg","content":"<svg/>","title":null})");
  EXPECT_EQ(code(std::nullopt, "x").to_json().dump(),
            R"({"kind":"code_block","language":null,"content":"x","filename":null})");
  // The metadata is given as b, a and written as a, b, while the outer keys keep the order kind,
  // name, content, metadata.
  const Artifact custom_art{Artifact::Custom{"chart", "c", drovik::Json{{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(custom_art.to_json().dump(),
            R"({"kind":"custom","name":"chart","content":"c","metadata":{"a":2,"b":1}})");
  // The tag need not come first, and a missing filename reads the same as a null one.
  auto cb = Artifact::read(drovik::Json{{"content", "x"}, {"kind", "code_block"}, {"language", nullptr}});
  ASSERT_TRUE(cb);
  EXPECT_EQ(*cb, code(std::nullopt, "x"));
  auto custom = Artifact::read(drovik::Json{{"kind", "custom"}, {"name", "n"}, {"content", "c"}});
  ASSERT_TRUE(custom);
  EXPECT_TRUE(std::get<Artifact::Custom>(custom->v).metadata.is_null());
  auto js = Artifact::read(drovik::Json{{"kind", "json"}, {"content", {1, 2}}});
  ASSERT_TRUE(js);
  EXPECT_EQ(std::get<Artifact::Json>(js->v).content, (drovik::Json{1, 2}));
  EXPECT_EQ(Artifact::read(drovik::Json{{"kind", "custom"}, {"content", "c"}}).error().message, "missing field `name`");
  EXPECT_EQ(Artifact::read(drovik::Json{{"kind", "SVG"}, {"content", "c"}}).error().message,
            "unknown variant `SVG`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, `latex`, `json`, `custom`");
  // In the array form the first element is the tag and the rest are the fields. Svg has two,
  // content and title, so one remaining element is too short.
  EXPECT_EQ(Artifact::read(drovik::Json::array({"svg", "c"})).error().message,
            "invalid length 1, expected struct variant Artifact::Svg with 2 elements");
  EXPECT_EQ(Artifact::read(drovik::Json(1)).error().message,
            "invalid type: integer `1`, expected internally tagged enum Artifact");
}
