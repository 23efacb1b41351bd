// Prompt templates, the registry and prompt files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "prompts/registry.hpp"

namespace drovik::prompts {
namespace {

namespace fs = std::filesystem;

// Tests prompt templates from placeholder scanning up to loading whole directories. The template
// tests fix which names count as placeholders and how values replace them, and the registry tests
// fix how versions replace and outrank one another. The file tests write into a temporary
// directory owned by the fixture, then compare exact output, reload what was saved, or match error
// messages by prefix and fragment.
std::string text_of(const llm::ChatMessage& m) { return *m.content.text_content(); }

TEST(PromptTemplate, Variables) {
  // Names come back without duplicates and in byte order, so "B" sorts before "a" and "é" before
  // "имя". The braces must touch the name: spaces, hyphens and an empty name give no match, while
  // "{{{x}}}" still yields x from its inner pair. Letters outside ASCII count as name characters.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Hello {{name}}!", {"name"}},
      {"{{a}}{{a}}", {"a"}},
      {"{{b}} and {{a}}", {"a", "b"}},
      {"{{{x}}}", {"x"}},
      {"{{ name }} {{first-name}} {{}}", {}},
      {"{{1}} {{名前}} {{имя}} {{a_b}} {{é}}", {"1", "a_b", "é", "имя", "名前"}},
      {"{{B}}{{a}}{{ab}}", {"B", "a", "ab"}}};
  for (const auto& [text, vars] : cases) EXPECT_EQ(PromptTemplate::extract_variables(text), vars) << text;
}

TEST(PromptTemplate, Rendering) {
  struct Case {
    std::string tmpl;
    Variables vars;
    std::string out;
  };
  // Values go in one variable after another, in sorted order, and not in a single pass. With
  // a="{{b}}" and b="y", replacing a gives "{{b}} {{b}}", and replacing b then gives "y y". The
  // other way round, b="{{a}}" arrives after a is done, so "{{a}}" stays as text. Surplus
  // variables are ignored.
  const Case cases[] = {{"Hello {{name}}!", {{"name", "Alice"}}, "Hello Alice!"},
                        {"{{a}}{{a}}", {{"a", "x"}}, "xx"},
                        {"{{{x}}}", {{"x", "v"}}, "{v}"},
                        {"{{ name }}", {{"name", "n"}}, "{{ name }}"},
                        {"plain", {{"extra", "1"}}, "plain"},
                        {"[{{a}}]", {{"a", ""}}, "[]"},
                        {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "y"}}, "y y"},
                        {"{{a}} {{b}}", {{"a", "x"}, {"b", "{{a}}"}}, "x {{a}}"},
                        // Values and template text are never evaluated: only placeholders are replaced.
                        {"{{__import__('os').system('x')}} {{v}}", {{"v", "{0.__class__} ${HOME} `id`"}},
                         "{{__import__('os').system('x')}} {0.__class__} ${HOME} `id`"}};
  for (const auto& c : cases) {
    // Assistant differs from the default role, user, so the role check below shows that render
    // carries the template's role over.
    auto t = PromptTemplate::make(c.tmpl, TemplateRole::Assistant);
    auto m = t.render(c.vars);
    ASSERT_TRUE(m) << c.tmpl;
    EXPECT_EQ(text_of(*m), c.out);
    EXPECT_EQ(m->role, llm::Role::Assistant);
  }
  auto t = PromptTemplate::make("{{b}} and {{a}}");
  t.name = "greet";
  // Only b is supplied. The error names both the absent variable and the template, which is why
  // the name is set first.
  auto missing = t.render({{"b", "1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing variable 'a' in template 'greet'");
}

TEST(PromptTemplate, HostileTextsEndPromptly) {
  // Long runs of braces and word characters: the scan is linear and bounded by the match limit.
  std::string text(200000, '{');
  // No closing brace ever comes, so nothing matches. A scan that reread the run of letters from
  // each opening brace would take about 200000 × 200000 steps.
  text += std::string(200000, 'a');
  EXPECT_TRUE(PromptTemplate::extract_variables(text).empty());
}

TEST(PromptRegistry, VersionsAndNames) {
  PromptRegistry r;
  // The highest version is registered in the middle, so neither the first nor the last
  // registration can pass for the latest.
  for (const char* v : {"1.0", "2.0", "1.5"}) {
    auto t = PromptTemplate::make(std::string("v") + v);
    t.name = "x";
    t.version = v;
    r.register_template(t);
  }
  EXPECT_EQ(r.latest("x")->version, "2.0");
  auto t = PromptTemplate::make("again");
  t.name = "x";
  t.version = "2.0";
  // The same name and version replaces the stored template, so the count below stays at three.
  r.register_template(t);
  EXPECT_EQ(r.latest("x")->template_text, "again");
  EXPECT_EQ(r.all().size(), 3u);
  // Versions compare as text, not as numbers: "1.9" beats "1.10" because '9' is greater than '1'
  // at the third character, although "1.10" is registered later.
  for (const char* v : {"1.9", "1.10"}) {
    auto u = PromptTemplate::make("t");
    u.name = "y";
    u.version = v;
    r.register_template(u);
  }
  EXPECT_EQ(r.latest("y")->version, "1.9");
  for (const char* n : {"b", "B", "a"}) {
    auto u = PromptTemplate::make("t");
    u.name = n;
    r.register_template(u);
  }
  // A name is listed once however many versions it has (x has three), in byte order with capitals
  // first.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"B", "a", "b", "x", "y"}));
  EXPECT_EQ(r.render("nope", {}).error().display(), "prompt 'nope' not found");
}

// Gives each test a fresh directory, so files of the same name in different tests can't meet.
class PromptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/drovik_prompts_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = (fs::path(dir) / name).string();
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir;
};

TEST_F(PromptFiles, WrittenForms) {
  PromptRegistry r;
  auto t = PromptTemplate::make("Hello {{name}}!");
  t.name = "greet";
  r.register_template(t);
  const std::string j = (fs::path(dir) / "p.json").string();
  const std::string y = (fs::path(dir) / "p.yaml").string();
  ASSERT_TRUE(r.save_file(j));
  ASSERT_TRUE(r.save_file(y));
  std::stringstream js, ys;
  js << std::ifstream(j).rdbuf();
  ys << std::ifstream(y).rdbuf();
  // A template with only a name set shows the defaults: version 1.0, role user, null description,
  // empty metadata. The variables are not written. The JSON ends without a newline, the YAML with
  // one.
  EXPECT_EQ(js.str(),
            "{\n  \"prompts\": [\n    {\n      \"name\": \"greet\",\n      \"version\": \"1.0\",\n"
            "      \"role\": \"user\",\n      \"template\": \"Hello {{name}}!\",\n      \"description\": null,\n"
            "      \"metadata\": {}\n    }\n  ]\n}");
  EXPECT_EQ(ys.str(),
            "prompts:\n- name: greet\n  version: '1.0'\n  role: user\n  template: Hello {{name}}!\n"
            "  description: null\n  metadata: {}\n");
  PromptRegistry empty;
  // Saves over the earlier YAML file, so leftovers of the longer text would show in the
  // comparison.
  ASSERT_TRUE(empty.save_file(y));
  std::stringstream es;
  es << std::ifstream(y).rdbuf();
  EXPECT_EQ(es.str(), "prompts: []\n");
}

TEST_F(PromptFiles, RoundTripKeepsEveryField) {
  PromptRegistry r;
  // Many of these would change type or structure as plain YAML scalars: "null" could turn into a
  // null, "0x1F" into a number, "- item" into a list.
  const char* texts[] = {"{{x}} starts with braces", "multi\nline\n", "ends in space \nnext", "yes", "null", "0x1F",
                         "a: b", "- item", "'quoted'", "tab\there", "ctl\x01", "ünïcödé 名前"};
  int i = 0;
  for (const char* s : texts) {
    PromptTemplate t = PromptTemplate::make(s, TemplateRole::System);
    t.name = "n" + std::to_string(i);
    // Both versions look like numbers; read as a float, "1.10" would lose its final zero.
    t.version = i % 2 ? "2" : "1.10";
    // Every third template has no description, while the text "null" at index 4 does, so a missing
    // description and that word must stay distinct.
    t.description = i % 3 ? std::optional<std::string>(s) : std::nullopt;
    t.metadata = {{"k", s}, {"true", "1.0"}};
    r.register_template(t);
    ++i;
  }
  for (const char* ext : {"json", "yml"}) {
    const std::string p = (fs::path(dir) / (std::string("r.") + ext)).string();
    ASSERT_TRUE(r.save_file(p));
    auto back = PromptRegistry::load_file(p);
    ASSERT_TRUE(back) << back.error().display();
    auto a = r.all(), b = back->all();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].name, b[k].name);
      EXPECT_EQ(a[k].version, b[k].version) << ext;
      EXPECT_EQ(a[k].role, b[k].role);
      EXPECT_EQ(a[k].template_text, b[k].template_text) << ext;
      EXPECT_EQ(a[k].description, b[k].description) << ext;
      EXPECT_EQ(a[k].metadata, b[k].metadata) << ext;
      // Variables are not stored in the file, so equality here means loading derived them again
      // from the template text.
      EXPECT_EQ(a[k].variables, b[k].variables);
    }
  }
}

TEST_F(PromptFiles, ReadingRulesAndErrors) {
  // Unknown keys are skipped, and so is the listed variable zzz, since variables come from the
  // template. The bare number 2 becomes the text "2", an absent version becomes "1.0", and ~ means
  // no description while the quoted 'null' is text.
  auto y = PromptRegistry::load_file(write("a.yaml",
                                           "other: 1\nprompts:\n- name: a\n  version: 2\n  role: user\n  template: t\n"
                                           "  description: ~\n  variables: [zzz]\n- name: b\n  role: system\n"
                                           "  template: '{{v}}'\n  description: 'null'\n"));
  ASSERT_TRUE(y) << y.error().display();
  EXPECT_EQ(y->latest("a")->version, "2");
  EXPECT_FALSE(y->latest("a")->description);
  EXPECT_TRUE(y->latest("a")->variables.empty());
  EXPECT_EQ(y->latest("b")->version, "1.0");
  EXPECT_EQ(y->latest("b")->description, "null");
  EXPECT_EQ(y->latest("b")->variables, (std::vector<std::string>{"v"}));

  struct Case {
    std::string name, text, prefix, needle;
  };
  // Extensions and roles are case-sensitive, so "PROMPTS.YAML" and "User" are both refused.
  const Case cases[] = {
      {"prompts.txt", "prompts: []", "validation error: unsupported file extension: ", "prompts.txt"},
      {"PROMPTS.YAML", "prompts: []", "validation error: unsupported file extension: ", "PROMPTS.YAML"},
      {"nop.json", "{}", "JSON parse error: ", "missing field `prompts`"},
      {"norole.json", R"({"prompts":[{"name":"a","template":"t"}]})", "JSON parse error: ", "role"},
      {"cap.json", R"({"prompts":[{"name":"a","role":"User","template":"t"}]})", "JSON parse error: ", "User"},
      {"num.json", R"({"prompts":[{"name":1,"role":"user","template":"t"}]})", "JSON parse error: ", "invalid type"},
      {"dup.json", R"({"prompts":[],"prompts":[]})", "JSON parse error: ", "duplicate field `prompts`"},
      {"trail.json", R"({"prompts":[]} x)", "JSON parse error: ", "trailing characters"},
      {"cap.yaml", "prompts:\n- name: a\n  role: User\n  template: t\n", "YAML parse error: ", "User"},
      {"dup.yaml", "prompts:\n- name: a\n  name: b\n  role: user\n  template: t\n", "YAML parse error: ", "duplicate"},
      {"two.yaml", "prompts: []\n---\nprompts: []\n", "YAML parse error: ", "more than one document"},
      {"empty.yaml", "", "YAML parse error: ", ""},
      {"bad.yaml", "prompts: [", "YAML parse error: ", ""}};
  for (const auto& c : cases) {
    auto r = PromptRegistry::load_file(write(c.name, c.text));
    ASSERT_FALSE(r) << c.name;
    const std::string msg = r.error().display();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << c.name << ": " << msg;
    // An empty needle is found in any message, so those cases check the prefix alone.
    EXPECT_NE(msg.find(c.needle), std::string::npos) << c.name << ": " << msg;
  }
  // The extension is unsupported too, yet the IO error is the one reported.
  auto missing = PromptRegistry::load_file((fs::path(dir) / "missing.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("IO error: ", 0), 0u);
  // Saving does not create the missing parent directory; it fails.
  EXPECT_FALSE(PromptRegistry().save_file((fs::path(dir) / "no" / "such.json").string()));
}

TEST_F(PromptFiles, DirectoryLoading) {
  write("a.yaml", "prompts:\n- name: a\n  role: user\n  template: t\n");
  write("b.json", R"({"prompts":[{"name":"b","role":"user","template":"t"}]})");
  write("notes.txt", "not a prompt file");
  fs::create_directory(fs::path(dir) / "c");
  auto r = PromptRegistry::load_dir(dir);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->names(), (std::vector<std::string>{"a", "b"}));
  // The directory "c" was passed over, but one whose name ends in .yaml is taken for a prompt
  // file, and failing to read it fails the whole load.
  fs::create_directory(fs::path(dir) / "d.yaml");
  auto bad = PromptRegistry::load_dir(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PromptErrorKind::Io);
  EXPECT_EQ(PromptRegistry::load_dir((fs::path(dir) / "none").string()).error().kind, PromptErrorKind::Io);
}

}  // namespace
}  // namespace drovik::prompts
