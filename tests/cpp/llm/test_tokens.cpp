/*
 * Checks token counting from rough estimate to exact encoder, and the chat window built on the
 * estimate. EstimateCounter divides byte length by a ratio, while TiktokenCounter picks a
 * BpeEncoding by model name and counts real tokens; both add fixed overheads per message and per
 * conversation. The parity tests run a Python script that writes reference ids to a temporary JSON
 * file and compare the encoder with them. ChatWindow uses the estimate to decide which messages to
 * evict.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/tokens/bpe.hpp"
#include "llm/tokens/chat_window.hpp"
#include "llm/tokens/counter.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {
namespace {

using tokens::BpeEncoding;
using tokens::Rank;

ChatMessage msg(Role role, std::string text) { return ChatMessage::of(role, std::move(text)); }

// A message without any text, so its count is overhead alone.
ChatMessage image_only() {
  ChatMessage m;
  m.role = Role::User;
  m.content = MessageContent::image(ImageContent{});
  return m;
}

// ---------------------------------------------------------------------------
// Context windows and estimates

TEST(TokenContextWindow, SubstringTableInOrder) {
  struct Case {
    const char* model;
    std::size_t window;
  };
  // A model that matches no row gets 128000, so the upper-case names and the empty one show the
  // default. "gpt-4o-o3" contains both gpt-4o and o3 and takes the 128000 of the first, which
  // makes the row order part of the contract.
  const Case cases[] = {
      {"gpt-4o-mini", 128000},        {"gpt-4.1-mini", 1048576},   {"gpt-4.1", 1048576},
      {"o4-mini", 200000},            {"o3", 200000},              {"my-pro3-model", 200000},  // substring, not prefix
      {"anthropic/claude-x", 200000}, {"gemini-2.5-pro", 1048576}, {"gemini-2.0-flash", 1048576},
      {"gemini-1.5-pro", 128000},     {"", 128000},                {"GPT-4O", 128000},  // case-sensitive
      {"GPT-4.1", 128000},            {"gpt-4o-o3", 128000},       // the earlier row wins
      {"CLAUDE", 128000},             {"llama-3", 128000},
  };
  for (const Case& c : cases) EXPECT_EQ(get_context_window(c.model), c.window) << c.model;
}

TEST(TokenEstimate, ByteLengthOverRatioRoundedUp) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  // 13 / 3.5 is about 3.7, rounded up to 4.
  EXPECT_EQ(estimate_tokens("thirteen byte"), 4u);
  EXPECT_EQ(estimate_tokens("sevenby"), 2u);  // exactly 2, not 3
  EXPECT_EQ(estimate_tokens("x"), 1u);
  EXPECT_EQ(estimate_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 3u);  // bytes, not characters: 8 / 3.5
}

TEST(TokenEstimate, MessageEstimate) {
  EXPECT_EQ(count_message_tokens({}), 3u);
  EXPECT_EQ(count_message_tokens({msg(Role::User, "")}), 7u);
  EXPECT_EQ(count_message_tokens({image_only()}), 7u);
  // The total is 3 for the conversation, then 4 per message plus its text estimate: 4 + 4 for the
  // first and 4 + 2 for the second.
  EXPECT_EQ(count_message_tokens({msg(Role::System, "thirteen byte"), msg(Role::User, "sevenby")}), 3u + 8u + 6u);

  // Only text content counts: names, tool calls and tool results do not.
  ChatMessage rich = msg(Role::Assistant, "sevenby");
  rich.name = "a-rather-long-name";
  rich.tool_calls.push_back(ToolCall{"call_1", "get_weather", drovik::Json{{"city", "Paris"}}});
  rich.tool_result = ToolOutput{drovik::Json{{"big", std::string(500, 'x')}}, std::nullopt};
  // 3 + 4 + 2. The 500 bytes in the tool result would show at once if they were counted.
  EXPECT_EQ(count_message_tokens({rich}), 9u);

  // Text parts are joined with line feeds: "ab" "\n" "" "\n" "cd" is 6 bytes.
  ChatMessage parts;
  // The image part adds neither text nor a line feed, while the empty text part still brings its
  // separator.
  parts.content = MessageContent::parts(
      {ContentPart{ContentPart::Text{"ab"}}, ContentPart{ImageContent{}}, ContentPart{ContentPart::Text{""}},
       ContentPart{ContentPart::Text{"cd"}}});
  EXPECT_EQ(count_message_tokens({parts}), 3u + 4u + 2u);
}

TEST(TokenEstimate, EstimateCounter) {
  const EstimateCounter def;
  EXPECT_EQ(def.context_size(), 128000u);
  EXPECT_EQ(def.chars_per_token(), 3.5);
  EXPECT_EQ(def.count_tokens("thirteen byte"), 4u);

  auto c = EstimateCounter::create(20, 2.0);
  ASSERT_TRUE(c.has_value());
  // 5 / 2.0 is 2.5, rounded up to 3.
  EXPECT_EQ(c->count_tokens("abcde"), 3u);
  EXPECT_EQ(c->count_tokens(""), 0u);
  EXPECT_EQ(c->count_message_tokens({msg(Role::User, "abcde")}), 3u + 4u + 3u);
  // The message costs 3 + 4 + 3 = 10 of the 20.
  EXPECT_EQ(c->remaining_tokens({msg(Role::User, "abcde")}), 10u);
  // The cost is 3 + 4 + 50 = 57. The result is unsigned, so a plain subtraction from 20 would wrap
  // to a huge number.
  EXPECT_EQ(c->remaining_tokens({msg(Role::User, std::string(100, 'a'))}), 0u);  // saturates

  auto none = EstimateCounter::create(1000, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->chars_per_token(), 3.5);

  // Zero and NaN give no usable quotient, a negative ratio gives negative counts, and infinity
  // would make every text free. All are refused at creation, so counting never meets them.
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    auto r = EstimateCounter::create(10, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), DrovikError::Kind::Validation);
  }
}

// ---------------------------------------------------------------------------
// The exact counter

TEST(TiktokenCounter, ModelTable) {
  struct Case {
    const char* model;
    const char* encoding;
  };
  // Names may carry a date, a size or a fine-tune prefix. "gpt-4o" and "gpt-4.1" also begin with
  // "gpt-4" yet use another encoding, so the more specific name has to win over the shorter one.
  const Case cases[] = {
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-2024-08-06", "o200k_base"},
      {"gpt-4.1-mini", "o200k_base"},
      {"o3-mini", "o200k_base"},
      {"o1", "o200k_base"},
      {"gpt-5-nano", "o200k_base"},
      {"chatgpt-4o-latest", "o200k_base"},
      {"ft:gpt-4o-mini:acme::abc", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-4-32k-0613", "cl100k_base"},
      {"gpt-3.5-turbo-0125", "cl100k_base"},
      {"gpt-35-turbo-16k", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"ft:gpt-3.5-turbo:acme", "cl100k_base"},
      {"text-davinci-003", "p50k_base"},
      {"code-davinci-002", "p50k_base"},
      {"text-davinci-edit-001", "p50k_edit"},
      {"davinci", "r50k_base"},
      {"gpt2", "gpt2"},
      {"gpt-oss-20b", "o200k_harmony"},
  };
  for (const Case& c : cases) {
    auto counter = TiktokenCounter::create(c.model);
    ASSERT_TRUE(counter.has_value()) << c.model;
    EXPECT_EQ(counter->encoding_name(), c.encoding) << c.model;
    EXPECT_EQ(counter->model(), c.model);
  }
}

TEST(TiktokenCounter, UnknownModelIsUnsupported) {
  // An unknown name is an error here, with no default encoding to fall back on, unlike the context
  // window lookup. Matching is case-sensitive too.
  for (const char* model : {"claude-sonnet-4", "", "GPT-4O", "o2"}) {
    auto r = TiktokenCounter::create(model);
    ASSERT_FALSE(r.has_value()) << model;
    EXPECT_EQ(r.error().kind(), DrovikError::Kind::Unsupported);
    const std::string m = model;
    // The model name appears twice, so for the empty name both places are blank.
    EXPECT_EQ(r.error().to_string(),
              "unsupported: Unknown model for token counting: " + m + ": No tokenizer found for model " + m);
    EXPECT_EQ(r.error().bare_message(), "Unknown model for token counting: " + m + ": No tokenizer found for model " + m);
  }
}

TEST(TiktokenCounter, FieldsFollowTheModelName) {
  auto turbo = TiktokenCounter::create("gpt-3.5-turbo");
  auto omni = TiktokenCounter::create("gpt-4o");
  auto wide = TiktokenCounter::create("gpt-4.1-nano");
  ASSERT_TRUE(turbo && omni && wide);
  // Only the per-message overhead differs between these two: 4 against 3.
  EXPECT_EQ(turbo->tokens_per_message(), 4);
  EXPECT_EQ(omni->tokens_per_message(), 3);
  // The window comes out as in the substring table above, where a name without a row gets 128000.
  EXPECT_EQ(turbo->context_size(), 128000u);
  EXPECT_EQ(omni->context_size(), 128000u);
  EXPECT_EQ(wide->context_size(), 1048576u);
}

TEST(TiktokenCounter, CountsTextAndSpecialTokens) {
  auto c = TiktokenCounter::create("gpt-4");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->count_tokens(""), 0u);
  EXPECT_EQ(c->count_tokens("hello world"), 2u);
  EXPECT_EQ(c->count_tokens("You are a helpful assistant."), 6u);
  EXPECT_EQ(c->count_tokens("<|endoftext|>"), 1u);  // every special token is allowed
  // Two letters and two special tokens, one token each.
  EXPECT_EQ(c->count_tokens("a<|endoftext|>b<|fim_prefix|>"), 4u);
  // The ordinary count reads the same marker as plain text and splits it into 7 pieces.
  EXPECT_EQ(c->encoding().count_ordinary("<|endoftext|>"), 7u);
  EXPECT_EQ(c->encoding().encode("tiktoken is great!"), (std::vector<Rank>{83, 1609, 5963, 374, 2294, 0}));

  auto o = TiktokenCounter::create("gpt-4o");
  ASSERT_TRUE(o.has_value());
  // Same text and same number of tokens as under gpt-4, but other ids: ranks mean nothing outside
  // their own encoding.
  EXPECT_EQ(o->encoding().encode("tiktoken is great!"), (std::vector<Rank>{83, 8251, 2488, 382, 2212, 0}));
  EXPECT_EQ(o->count_tokens("<|fim_prefix|>"), 6u);  // not a special token of o200k_base
}

TEST(TiktokenCounter, MessageCounts) {
  auto omni = TiktokenCounter::create("gpt-4o");
  auto turbo = TiktokenCounter::create("gpt-3.5-turbo");
  ASSERT_TRUE(omni && turbo);
  EXPECT_EQ(omni->count_message_tokens({}), 3u);

  const std::vector<ChatMessage> convo = {msg(Role::System, "You are a helpful assistant."),
                                          msg(Role::User, "What is the weather in Paris?")};
  // Each bracket is message overhead, role and text, and the last 3 belongs to the conversation:
  // 10 + 11 + 3 = 24.
  EXPECT_EQ(omni->count_message_tokens(convo), (3 + 1 + 6) + (3 + 1 + 7) + 3u);
  // The same texts with an overhead of 4 come to 26.
  EXPECT_EQ(turbo->count_message_tokens(convo), (4 + 1 + 6) + (4 + 1 + 7) + 3u);
  EXPECT_EQ(omni->remaining_tokens(convo), 128000u - 24u);

  // Name and tool calls (name plus compact JSON arguments) count; the call id does not.
  ChatMessage call = msg(Role::Assistant, "");
  call.name = "bob";
  call.tool_calls.push_back(ToolCall{"call_abc", "get_weather", drovik::Json{{"city", "Paris"}, {"unit", "c"}}});
  // In order: overhead 3, role 1, empty text 0, name 1, tool name 2, arguments 9, then 3 for the
  // conversation, 19 in all.
  EXPECT_EQ(omni->count_message_tokens({call}), (3 + 1 + 0 + 1 + 2 + 9) + 3u);

  // The tool message's id and structured result are not counted.
  ChatMessage result = msg(Role::Tool, "sunny");
  ChatMessage with_extras = result;
  with_extras.tool_call_id = "call_abcdefghijklmnop";
  with_extras.tool_result = ToolOutput{drovik::Json{{"temp", 21}}, std::nullopt};
  // Compares two counts instead of fixing a number, since the extras must simply make no
  // difference.
  EXPECT_EQ(omni->count_message_tokens({with_extras}), omni->count_message_tokens({result}));

  // No text content: only the overheads and the role.
  EXPECT_EQ(omni->count_message_tokens({image_only()}), 3u + 1u + 3u);
}

// ---------------------------------------------------------------------------
// The encoder itself

TEST(TokenBpe, UnknownEncoding) {
  std::string error;
  // Names must match in full. A failed lookup returns null and fills the error string, which
  // callers may leave out as the loop below does.
  EXPECT_EQ(tokens::get_encoding("cl100k", &error), nullptr);
  EXPECT_EQ(error, "Unknown encoding cl100k");
  EXPECT_EQ(tokens::encoding_names().size(), 7u);
  for (std::string_view name : tokens::encoding_names()) {
    EXPECT_NE(tokens::get_encoding(name), nullptr) << name;
  }
}

TEST(TokenBpe, RoundTripsAndSpecialTokens) {
  const BpeEncoding* enc = tokens::get_encoding("o200k_harmony");
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->special_token("<|start|>"), Rank{200006});
  // 201087 is the last reserved id, and the next name must be unknown.
  EXPECT_EQ(enc->special_token("<|reserved_201087|>"), Rank{201087});
  EXPECT_FALSE(enc->special_token("<|reserved_201088|>").has_value());
  const std::string text = "<|start|>assistant<|channel|>final<|message|>Hi 👋 \n\n  <|end|>";
  auto ids = enc->encode(text);
  EXPECT_EQ(ids.front(), 200006u);
  EXPECT_EQ(ids.back(), 200007u);
  EXPECT_EQ(enc->decode(ids), text);
  EXPECT_EQ(enc->count(text), ids.size());
  // Encoding without special tokens loses nothing either: the markers are merely spelled out in
  // more pieces, which is why the ordinary count below is larger.
  EXPECT_EQ(enc->decode(enc->encode_ordinary(text)), text);
  EXPECT_GT(enc->count_ordinary(text), ids.size());
}

TEST(TokenBpe, InvalidUtf8CountsAsReplacementCharacters) {
  const BpeEncoding* enc = tokens::get_encoding("cl100k_base");
  ASSERT_NE(enc, nullptr);
  struct Case {
    std::string bad, fixed;
  };
  // Each bad text must encode exactly like its twin with U+FFFD in place of the broken bytes. A
  // sequence that starts correctly but is cut short gives one replacement; the encoded surrogate
  // is invalid from its second byte on, so its three bytes give three.
  const Case cases[] = {
      {"abc \xFF def", "abc \xEF\xBF\xBD def"},
      {"\xE2\x82 x", "\xEF\xBF\xBD x"},               // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"end\xC3", "end\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc->encode(c.bad), enc->encode(c.fixed));
    // count() has to repair the text in the same way as encode(), or the two would disagree on bad
    // input.
    EXPECT_EQ(enc->count(c.bad), enc->count(c.fixed));
  }
}

TEST(TokenBpe, LongPiecesMergeLikeShortOnes) {
  // Pieces past the linear merge limit take the heap path; both must agree
  // with the per-piece result of shorter inputs that split the same way.
  const BpeEncoding* enc = tokens::get_encoding("cl100k_base");
  ASSERT_NE(enc, nullptr);
  // One unbroken word, so that the whole 4000 bytes form a single piece.
  const std::string word(4000, 'z');
  auto ids = enc->encode(word);
  EXPECT_EQ(enc->decode(ids), word);
  std::string spaced;
  // Nearly as many bytes as above (50 * 80 plus 49 spaces), but split at the spaces into pieces of
  // at most 81 bytes.
  for (int i = 0; i < 50; ++i) spaced += (i ? " " : "") + std::string(80, 'z');
  EXPECT_EQ(enc->decode(enc->encode(spaced)), spaced);
  // A run of one repeated token bytes merges into whole tokens from the left.
  auto twice = enc->encode(std::string(8000, 'z'));
  // Twice the length must give exactly twice the tokens. This depends on the chosen length: a run
  // that left a shorter token at its end could merge differently once doubled.
  EXPECT_EQ(twice.size(), 2 * ids.size());
}

TEST(TokenBpe, SharedAcrossThreads) {
  // One counter is used by all threads at the same time without a lock.
  auto counter = TiktokenCounter::create("gpt-4o");
  ASSERT_TRUE(counter.has_value());
  const std::string text = "Concurrency 並行 test 🧵 with   spaces\n\nand numbers 1234567.\n";
  // Counted before any thread starts, as the single-threaded answer to compare with.
  const std::size_t expected = counter->count_tokens(text);
  std::vector<std::thread> threads;
  // Sized up front so that it never reallocates while threads write. Each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::size_t> got(8);
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop changes it while threads are running; the rest is
    // captured by reference and outlives the join below.
    threads.emplace_back([&, t] {
      std::size_t n = 0;
      for (int i = 0; i < 200; ++i) n = counter->count_tokens(text);
      got[t] = n;
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t n : got) EXPECT_EQ(n, expected);
}

// ---------------------------------------------------------------------------
// Parity with the reference tokenizer (PyPI tiktoken 0.14.0), on rank tables
// read from the same files that the library embeds. The reference ids come
// from tests/cpp/llm/tiktoken_reference.py, run here in the set-up; the test
// skips when no interpreter with tiktoken is available. The interpreter is
// $DROVIK_REFERENCE_PYTHON, else the project's .venv.

// The checkout holding this test: __FILE__ may be relative to the build directory (ccache), so look
// upwards from the source path, then from the working directory, for the reference script.
std::filesystem::path repo_root() {
  // Finding this very script marks the root, so moving or renaming it also breaks the search.
  const std::filesystem::path marker = "tests/cpp/llm/tiktoken_reference.py";
  for (std::filesystem::path start : {std::filesystem::absolute(__FILE__), std::filesystem::current_path()}) {
    for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / marker)) return dir;
      // The parent of the root directory is itself, so without this the loop would never end for a
      // path outside a checkout.
      if (dir == dir.parent_path()) break;
    }
  }
  // Last resort: strip the file name, llm, cpp and tests from the source path.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// Wraps a string in single quotes for a POSIX shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The parameter is the name of the encoding.
class TiktokenParity : public ::testing::TestWithParam<std::string> {};

// Index of the first difference, or -1.
long first_difference(const std::vector<Rank>& a, const std::vector<Rank>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  // When one list is the start of the other, they differ where the shorter one ends: {1, 2}
  // against {1, 2, 3} gives 2. Equal lists give -1.
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST_P(TiktokenParity, MatchesReferencePackage) {
  const std::string name = GetParam();
  std::string python;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("DROVIK_REFERENCE_PYTHON"); env && *env) {
    python = env;
  } else if (std::filesystem::exists(repo_root() / ".venv/bin/python")) {
    python = (repo_root() / ".venv/bin/python").string();
  } else {
    GTEST_SKIP() << "no Python interpreter for the reference tokenizer (set DROVIK_REFERENCE_PYTHON)";
  }
  const std::string script = (repo_root() / "tests/cpp/llm/tiktoken_reference.py").string();
  // The encoding is part of the file name, so cases running at the same time do not overwrite each
  // other's output.
  const std::string out = ::testing::TempDir() + "tiktoken_reference_" + name + ".json";
  // The paths are quoted since they may contain spaces. The encoding name goes in bare, as it
  // comes from the fixed list at the end of this suite.
  const std::string cmd = shell_quote(python) + " " + shell_quote(script) + " --tables " +
                          shell_quote(std::string(tokens::embedded_tables_source())) + " --encoding " + name +
                          " --out " + shell_quote(out);
  const int status = std::system(cmd.c_str());
  // system() returns a wait status, and its exit code has meaning only if the process ended
  // normally.
  ASSERT_TRUE(WIFEXITED(status)) << cmd;
  // Exit code 3 is the script's signal for a missing package. It has to be tested before the check
  // for 0, or machines without the package would fail instead of skip.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "tiktoken is not installed for " << python;
  ASSERT_EQ(WEXITSTATUS(status), 0) << cmd;

  std::ifstream in(out);
  const drovik::Json doc = drovik::Json::parse(in);
  // Removed before the first assertion on its content, so a failure below leaves no file behind.
  std::filesystem::remove(out);
  // Ids from another release could differ for reasons that have nothing to do with this encoder.
  ASSERT_EQ(doc.at("tiktoken_version"), doc.at("want_version")) << "the reference must be the pinned tiktoken";

  const BpeEncoding* enc = tokens::get_encoding(name);
  ASSERT_NE(enc, nullptr);
  // Guards against a document with few or no cases, for which the loop would pass without proving
  // anything.
  ASSERT_GE(doc.at("cases").size(), 15u);
  for (const auto& c : doc.at("cases")) {
    const std::string case_name = c.at("name");
    const std::string text = c.at("text");
    SCOPED_TRACE(name + " / " + case_name);
    const std::vector<Rank> ours = enc->encode(text);
    // The reference ids come in two sets, one per split pattern, and the encoder must equal both.
    for (const char* which : {"package_pattern", "npm_pattern"}) {
      const auto expected = c.at("expected").at(which).get<std::vector<Rank>>();
      const long at = first_difference(ours, expected);
      // On failure the value shown is the index of the first differing token, easier to use than
      // two long lists.
      EXPECT_EQ(at, -1) << which << ": " << ours.size() << " tokens vs " << expected.size();
    }
    EXPECT_EQ(enc->count(text), ours.size());
    const auto ordinary = c.at("ordinary").get<std::vector<Rank>>();
    EXPECT_EQ(first_difference(enc->encode_ordinary(text), ordinary), -1) << "ordinary";
    EXPECT_EQ(enc->count_ordinary(text), ordinary.size());
    EXPECT_EQ(enc->decode(ours), text);
  }
}

// Listed by hand, so a new encoding gets no parity check until it is added here. The names double
// as test name suffixes, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encodings, TiktokenParity,
                         ::testing::Values("gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base",
                                         "o200k_harmony"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---------------------------------------------------------------------------
// ChatWindow

TEST(ChatWindow, EvictsOldestNonSystemFirst) {
  // Budget in estimated tokens. Every window starts at the fixed 3 of an empty conversation.
  ChatWindow w(30);
  w.add(msg(Role::System, "S"));                    // 3 + 5
  w.add(msg(Role::User, std::string(35, 'u')));     // + 14 = 22
  EXPECT_EQ(w.token_count(), 22u);
  w.add(msg(Role::Assistant, std::string(35, 'a')));  // 36 > 30: the user message goes
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w.messages()[0].role, Role::System);
  EXPECT_EQ(w.messages()[1].role, Role::Assistant);
  EXPECT_EQ(w.token_count(), 22u);
  EXPECT_EQ(w.remaining_tokens(), 8u);

  w.add(msg(Role::User, "u1"));  // 22 + 5 = 27
  w.add(msg(Role::User, "u2"));  // 32: the assistant message goes, order of the rest kept
  auto m = w.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].content.text_content(), "S");
  EXPECT_EQ(m[1].content.text_content(), "u1");
  EXPECT_EQ(m[2].content.text_content(), "u2");
  // The window's own total must equal a fresh estimate of what it holds, here 3 + 5 + 5 + 5 = 18,
  // so evictions have to be subtracted exactly.
  EXPECT_EQ(w.token_count(), count_message_tokens(m));
}

TEST(ChatWindow, MessageOverBudgetIsRemovedAtOnce) {
  ChatWindow w(10);
  // The newest message gets no protection: with 36 against 10 it is the only candidate and goes,
  // leaving the base of 3.
  w.add(msg(Role::User, std::string(100, 'x')));  // estimate 36
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.token_count(), 3u);
  EXPECT_EQ(w.remaining_tokens(), 7u);
}

TEST(ChatWindow, SystemMessagesAreNeverEvicted) {
  ChatWindow w(20);
  // Costs 3 + 4 + 58 = 65, over the budget of 20 from the start, so anything evictable added later
  // leaves again at once.
  w.add(msg(Role::System, std::string(200, 's')));
  for (Role r : {Role::User, Role::Assistant, Role::Tool}) {
    w.add(msg(r, "hi"));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w.messages()[0].role, Role::System);
    EXPECT_EQ(w.remaining_tokens(), 0u);
  }
  w.add(msg(Role::System, "second"));
  EXPECT_EQ(w.size(), 2u);  // over budget, but nothing can go
  // Base 3, then 4 + 58 for the first message and 4 + 2 for the second.
  EXPECT_EQ(w.token_count(), 3u + 4u + 58u + 4u + 2u);
}

TEST(ChatWindow, ClearAndTinyBudgets) {
  for (std::size_t max : {0u, 2u, 3u, 50u}) {
    ChatWindow w(max);
    w.add(msg(Role::User, "hello"));
    w.add(msg(Role::System, "sys"));
    w.add(msg(Role::Assistant, "there"));
    for (const auto& m : w.messages()) {
      // Below 3 even the empty conversation exceeds the budget, so only messages that cannot be
      // evicted may remain.
      if (max < 3) {
        EXPECT_EQ(m.role, Role::System) << max;
      }
    }
    // Unlike eviction, clear() removes system messages too.
    w.clear();
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.token_count(), 3u);
    // The case split keeps the unsigned expectation from wrapping for budgets under 3.
    EXPECT_EQ(w.remaining_tokens(), max > 3 ? max - 3 : 0u) << max;
  }
  ChatWindow zero(0);
  // Even empty text costs its 4 tokens of overhead, so nothing fits a budget of 0.
  zero.add(msg(Role::User, ""));
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(zero.remaining_tokens(), 0u);
}

}  // namespace
}  // namespace drovik::llm
