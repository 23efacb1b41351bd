/*
 * Drives the logging library from filter text to finished output: directive parsing, the colour
 * decision, line layout, layer callbacks, macros, the process-wide subscriber and writes from
 * several threads. Most tests build a subscriber from a filter, attach a layer that keeps lines or
 * callbacks in memory, and make it current through a ScopedSubscriber, after which the macros find
 * it without being handed it. That setting belongs to one thread, so threads started in a test
 * open a scope of their own or fall back to the process-wide subscriber. Environment variables and
 * descriptor 2 belong to the whole process, so scope guards change them and put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.hpp"

namespace lg = drovik::log;
using lg::Level;

namespace {

// Sets (or with nullptr removes) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  // Changes process-wide state, so create it before starting threads that may read the
  // environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals or the
  // library's constant.
  const char* name_;
  // Empty means the variable was absent, which is not the same as holding "": the destructor
  // unsets it in the first case and sets it to "" in the second.
  std::optional<std::string> old_;
};

// Points file descriptor 2 at a temporary file for the scope; contents() reads what was written.
class StderrToFile {
 public:
  StderrToFile() {
    // mkstemp replaces the X characters in place, so this has to be a writable array, and path_
    // can be taken from it only after the call.
    char tmpl[] = "/tmp/drovik_log_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = tmpl;
    // The original target of descriptor 2 is saved before dup2 replaces it. Afterwards descriptor
    // 2 itself keeps the file open, so fd can be closed.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    restore();
    unlink(path_.c_str());
  }
  // Can be called repeatedly: saved_ becomes -1 after the first call, so the destructor's call
  // does nothing once a test has restored early.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  // Opens the file again by its path, so reading starts at the beginning whatever the write
  // position of descriptor 2. It must run before the destructor unlinks the path.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines. A last piece without a newline
// still counts as a line.
std::vector<std::string> split_lines(const std::string& all) {
  std::vector<std::string> out;
  std::stringstream ss(all);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Removes sequences that start with ESC and '[' and run to the next 'm', so "\x1b[32m INFO"
// becomes " INFO". A sequence with no 'm' swallows the rest of the text; an ESC without '[' is
// kept.
std::string strip_ansi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && s[i] != 'm') ++i;
      // Here i rests on the closing 'm', and the loop's own ++i steps past it.
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// "2025-03-01T12:00:05.123456Z": RFC 3339 in UTC with microseconds.
bool is_line_timestamp(std::string_view s) {
  // Each 'd' stands for one digit and every other character must match exactly. Only the shape is
  // checked, not the ranges: month 99 would pass.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // Equal lengths are what keep s[i] in range in the loop below.
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kShape[i]) return false;
  return true;
}

// Splits a plain line into its timestamp check and the rest after it.
std::string after_timestamp(const std::string& line) {
  // 27 is the length of the timestamp shape. A shorter line fails the shape check, and the size
  // test below keeps substr from throwing on it. The returned rest starts with the separating
  // space and the level padded to five characters, hence "  INFO" but " ERROR" in the expected
  // texts.
  EXPECT_TRUE(is_line_timestamp(std::string_view(line).substr(0, 27))) << line;
  return line.size() > 27 ? line.substr(27) : std::string();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a parse
// failure the test goes on with a default Filter.
lg::Filter filter(std::string_view text) {
  auto f = lg::Filter::parse(text);
  EXPECT_TRUE(f) << text;
  return f ? *f : lg::Filter();
}

// A subscriber with one formatting layer writing into memory, current on this thread.
struct CaptureFixture {
  explicit CaptureFixture(std::string_view text, bool ansi = false)
      : sub(lg::Subscriber::create(filter(text))), scope(sub) {
    sub->add_layer(std::make_shared<lg::FmtLayer>(ansi, sink.writer()));
  }
  // Declaration order matters: scope is built from sub, so sub must come first. Destruction runs
  // the other way, so the scope ends first and the sink the layer writes to goes last.
  lg::CaptureSink sink;
  std::shared_ptr<lg::Subscriber> sub;
  lg::ScopedSubscriber scope;
};

// Fields declared without a value are left out, so {run_id=r, duration_ms=empty} gives "run_id=r".
// The comma depends on the output so far, so a skipped first field leaves no leading comma.
std::string fields_text(const lg::Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    if (!out.empty()) out += ",";
    out += f.name + "=";
    lg::append_value(out, f.value);
  }
  return out;
}

// Records every callback as a line of text.
class Recorder : public lg::Layer {
 public:
  // Joins the enclosing span names in the order scope() yields them, which the tests expect to be
  // outermost first: "workflow.run/workflow.step/". With no span the line ends in "in ".
  void on_event(const lg::EventInfo& e) override {
    std::string scope;
    for (const auto& s : e.scope()) scope += std::string(s.name()) + "/";
    push("event " + std::string(e.target()) + " " + std::string(lg::level_name(e.level())) + " " +
         std::string(e.message()) + " [" + fields_text(e.fields()) + "] in " + scope);
  }
  // Takes the lock itself and appends directly, because push() locks the same non-recursive mutex.
  // Ids are stored by name, so a second span of the same name replaces the first; tests that look
  // ids up use distinct names.
  void on_span_new(const lg::SpanInfo& s) override {
    std::lock_guard lock(mu_);
    ids_[std::string(s.name())] = s.id();
    parents_[std::string(s.name())] = s.parent_id();
    lines_.push_back("new " + std::string(s.name()) + " [" + fields_text(s.fields()) + "]");
  }
  void on_span_enter(const lg::SpanInfo& s) override { push("enter " + std::string(s.name())); }
  void on_span_exit(const lg::SpanInfo& s) override { push("exit " + std::string(s.name())); }
  void on_span_record(const lg::SpanInfo& s, const lg::Field& f) override {
    push("record " + std::string(s.name()) + " " + fields_text({f}));
  }
  // The duration varies from run to run, so only its sign gets into the text: a negative one adds
  // a suffix that breaks the exact comparison.
  void on_span_close(const lg::SpanInfo& s, std::chrono::nanoseconds d) override {
    push("close " + std::string(s.name()) + " [" + fields_text(s.fields()) + "]" +
         (d.count() >= 0 ? "" : " negative"));
  }

  // Hands over the lines and leaves the list empty, so a later call returns only newer callbacks.
  // The id and parent maps are kept, so id() and parent() still work afterwards.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // at() throws for a name never seen, so a missing span fails the test instead of comparing as id
  // 0, which stands for no parent.
  uint64_t id(const std::string& name) {
    std::lock_guard lock(mu_);
    return ids_.at(name);
  }
  uint64_t parent(const std::string& name) {
    std::lock_guard lock(mu_);
    return parents_.at(name);
  }

 private:
  void push(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  // Guards the lines and both maps, since callbacks arrive on whichever thread logs or ends a
  // span.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, uint64_t> ids_, parents_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

TEST(LogFilter, ParsesDirectives) {
  // Each text is paired with its normal form from to_string(): levels in lower case, the longer
  // target path before its prefix, and the bare level last, whatever the input order.
  const std::pair<const char*, const char*> valid[] = {
      {"warn", "warn"},
      {"WARN", "warn"},
      {"Off", "off"},
      {"3", "info"},
      {"drovik_core=debug", "drovik_core=debug"},
      {"drovik_core=DeBuG", "drovik_core=debug"},
      {"info,drovik_core::event_loop=trace,drovik_core=Warn",
       "drovik_core::event_loop=trace,drovik_core=warn,info"},
      {"drovik_llm", "drovik_llm=trace"},  // a target alone enables all its levels
      {"notalevel", "notalevel=trace"},
      {" debug , drovik_llm = off ,", "drovik_llm=off,debug"},
      {"warn,,info", "info"},  // empty pieces are skipped; the later bare level wins
      {"a=info,a=error", "a=error"},
      {"drovik::content=error", "drovik::content=error"},
  };
  for (const auto& [text, expected] : valid) {
    auto f = lg::Filter::parse(text);
    ASSERT_TRUE(f) << text << ": " << f.error().message();
    EXPECT_EQ(f->to_string(), expected) << text;
  }

  // The second member is the piece the error must name, not the whole text:
  // "info,drovik_core=loud" reports only "drovik_core=loud".
  const std::pair<const char*, const char*> invalid[] = {
      {"drovik_core=verbose", "drovik_core=verbose"},
      {"=info", "=info"},
      {"drovik_core=", "drovik_core="},
      {"a b=info", "a b=info"},
      {"target[span]=info", "target[span]=info"},
      {"info,drovik_core=loud", "drovik_core=loud"},
      {"a=b=c", "a=b=c"},
  };
  for (const auto& [text, piece] : invalid) {
    auto f = lg::Filter::parse(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().directive, piece);
  }
  // The lenient parse drops just the bad piece and keeps the others, whereas from_env_value,
  // tested below, gives up the whole value.
  EXPECT_EQ(lg::Filter::parse_lenient("info,drovik_core=loud,x=debug").to_string(), "x=debug,info");
}

TEST(LogFilter, EnvironmentValueRules) {
  struct Case {
    const char* value;  // nullptr: variable absent
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "warn"},
      {"\xff\xfe", "warn"},  // not valid UTF-8
      {"", ""},              // present and empty: no directives at all
      {"debug", "debug"},
      {"drovik_core=loud", "warn"},  // one directive fails: the whole value is discarded
      {"debug,drovik_core=loud", "warn"},
      {"drovik_core=info,drovik_llm", "drovik_core=info,drovik_llm=trace"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lg::Filter::from_env_value(c.value).to_string(), c.expected)
        << (c.value ? c.value : "(absent)");

  // No directives is stricter than the fallback for an absent variable: even Error is refused,
  // while the fallback lets Warn through.
  const auto none = lg::Filter::from_env_value("");
  EXPECT_FALSE(none.enabled("drovik_core", Level::Error));
  EXPECT_EQ(none.max_level(), lg::LevelFilter::Off);

  {
    ScopedEnv env(lg::kFilterEnvVar, "drovik_core=debug");
    EXPECT_EQ(lg::Filter::from_env().to_string(), "drovik_core=debug");
  }
  {
    ScopedEnv env(lg::kFilterEnvVar, nullptr);
    const auto f = lg::Filter::from_env();
    EXPECT_TRUE(f.enabled("anything", Level::Warn));
    EXPECT_FALSE(f.enabled("anything", Level::Info));
  }
}

TEST(LogFilter, PrefixMatchOnPathBoundariesMostSpecificWins) {
  // The longest matching path decides, even when it is the stricter one: "off" on
  // drovik_llm::retry also silences Error in drovik_llm::retry::x, although the bare warn would
  // admit it. drovik_llm::retryx is a different path and falls back to warn.
  const auto f =
      filter("warn,drovik_core=info,drovik_core::event_loop=trace,drovik_llm::retry=off");
  struct Case {
    const char* target;
    Level level;
    bool expected;
  };
  const Case cases[] = {
      {"drovik_core::event_loop", Level::Trace, true},
      {"drovik_core::event_loop::inner", Level::Trace, true},
      {"drovik_core::event_loop2", Level::Trace,
       false},  // not a path boundary: falls to drovik_core
      {"drovik_core::event_loop2", Level::Info, true},
      {"drovik_core", Level::Info, true},
      {"drovik_core", Level::Debug, false},
      {"drovik_core2", Level::Info, false},  // only the bare warn applies
      {"drovik_core2", Level::Warn, true},
      {"drovik_llm::retry", Level::Error, false},
      {"drovik_llm::retry::x", Level::Error, false},
      {"drovik_llm::retryx", Level::Warn, true},
      {"drovik_llm", Level::Info, false},
      {"", Level::Warn, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.enabled(c.target, c.level), c.expected)
        << c.target << " " << lg::level_name(c.level);
  // The maximum is the most verbose level of any directive, here the trace of a single target, so
  // it is an upper bound and not a promise for other targets.
  EXPECT_EQ(f.max_level(), lg::LevelFilter::Trace);

  // Without a bare level, targets no directive names are off.
  const auto only = filter("drovik_core=debug");
  EXPECT_TRUE(only.enabled("drovik_core::event_loop", Level::Debug));
  EXPECT_FALSE(only.enabled("drovik_persist", Level::Error));
  EXPECT_EQ(only.max_level(), lg::LevelFilter::Debug);
}

TEST(LogColour, NoColorDecision) {
  // Any non-empty valid text turns colour off, including "0" and "false". Absent, empty and
  // invalid UTF-8 values leave it on.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", true}, {"\xc3\x28", true}, {"1", false}, {"0", false}, {"false", false},
  };
  for (const auto& [value, colour] : cases) {
    EXPECT_EQ(lg::colour_from_env_value(value), colour) << (value ? value : "(absent)");
    ScopedEnv env("NO_COLOR", value);
    EXPECT_EQ(lg::colour_from_env(), colour) << (value ? value : "(absent)");
  }
}

// ---------------------------------------------------------------------------------------------
// Line format

TEST(LogFormat, FullLineWithSpansAndFields) {
  CaptureFixture fx("trace", /*ansi=*/false);
  {
    // duration_ms is declared without a value and filled in by record() further down, so the first
    // line shows only run_id and the second shows both.
    auto outer = DROVIK_SPAN(Level::Info, "drovik_core::event_loop", "workflow.run",
                             {"run_id", "r-1"}, {"duration_ms", lg::empty});
    auto g1 = outer.enter();
    auto inner = DROVIK_SPAN(Level::Debug, "drovik_core::event_loop", "workflow.step");
    auto g2 = inner.enter();
    // Passes one field of each kind: string, unsigned, negative, floating point, boolean and
    // empty. The empty one must not appear in the line.
    DROVIK_WARN("drovik_core::event_loop", "step failed", {"step", std::string("s1")},
                {"attempt", 2u}, {"delta", -3}, {"ratio", 1.5}, {"final", true},
                {"later", lg::empty});
    outer.record("duration_ms", uint64_t{42});
    // An empty message must leave no gap: the fields follow the target directly.
    DROVIK_ERROR("drovik_persist::valkey", "", {"key", "k"});
  }
  // Both guards have ended with the block above, so this line carries no span prefix.
  DROVIK_INFO("drovik_llm::retry", "no spans here");

  const auto lines = fx.sink.lines();
  ASSERT_EQ(lines.size(), 3u) << fx.sink.contents();
  EXPECT_EQ(after_timestamp(lines[0]),
            "  WARN workflow.run{run_id=r-1}:workflow.step: drovik_core::event_loop: step failed "
            "step=s1 attempt=2 "
            "delta=-3 ratio=1.5 final=true");
  EXPECT_EQ(after_timestamp(lines[1]),
            " ERROR workflow.run{run_id=r-1 duration_ms=42}:workflow.step: drovik_persist::valkey: "
            "key=k");
  EXPECT_EQ(after_timestamp(lines[2]), "  INFO drovik_llm::retry: no spans here");
  EXPECT_EQ(fx.sink.contents().back(), '\n');
}

TEST(LogFormat, AnsiColourOnlyAddsEscapes) {
  CaptureFixture plain("info", false);
  DROVIK_INFO("t", "hello", {"k", 1});
  // The text is taken before the nested fixture becomes the current subscriber for its block and
  // receives the second "hello" in its own sink.
  const auto plain_line = plain.sink.contents();
  {
    CaptureFixture coloured("info", true);
    auto span = DROVIK_SPAN(Level::Info, "t", "outer", {"a", 1});
    auto g = span.enter();
    DROVIK_INFO("t", "hello", {"k", 1});
    const std::string line = coloured.sink.contents();
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    // Pins the position of the colour code: it comes before the space that pads INFO to five
    // characters.
    EXPECT_NE(line.find("\x1b[32m INFO"), std::string::npos) << line;
    EXPECT_EQ(after_timestamp(strip_ansi(line)), "  INFO outer{a=1}: t: hello k=1\n");
  }
  EXPECT_EQ(plain_line.find('\x1b'), std::string::npos);
  EXPECT_EQ(after_timestamp(plain_line), "  INFO t: hello k=1\n");
}

// The module's subscriber: DROVIK_LOG decides what is written, NO_COLOR whether escapes are, and
// colour stays on when standard error is a file.
TEST(LogFormat, DefaultSubscriberWritesToStandardError) {
  // The cast gives all three elements the type const char*; with a plain nullptr the list's type
  // could not be deduced.
  for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
    // Both variables must be set before make_default_subscriber() is called below, because they
    // decide its filter and its colour.
    ScopedEnv filter_env(lg::kFilterEnvVar, "drovik_core=info");
    ScopedEnv colour_env("NO_COLOR", no_color);
    StderrToFile capture;
    {
      lg::ScopedSubscriber scope(lg::make_default_subscriber());
      DROVIK_INFO("drovik_core::event_loop", "shown", {"n", 1});
      DROVIK_DEBUG("drovik_core::event_loop", "hidden");
      DROVIK_ERROR("drovik_llm", "hidden too");
    }
    // Descriptor 2 goes back to its old target before the checks, so nothing written from here on
    // can add to the one line expected in the file.
    capture.restore();
    const auto lines = split_lines(capture.contents());
    ASSERT_EQ(lines.size(), 1u) << capture.contents();
    const bool escaped = lines[0].find("\x1b[") != std::string::npos;
    EXPECT_EQ(escaped, no_color == nullptr || *no_color == '\0')
        << (no_color ? no_color : "(absent)");
    EXPECT_NE(strip_ansi(lines[0]).find("INFO drovik_core::event_loop: shown n=1"),
              std::string::npos)
        << lines[0];
  }
}

// ---------------------------------------------------------------------------------------------
// Layers

TEST(LogLayer, CallbacksInOrderWithParents) {
  auto rec = std::make_shared<Recorder>();
  auto sub = lg::Subscriber::create(filter("trace"));
  sub->add_layer(rec);
  lg::ScopedSubscriber scope(sub);
  {
    lg::Span run("drovik_core::event_loop", Level::Info, "workflow.run",
                 {{"run_id", "r"}, {"duration_ms", lg::empty}});
    // The guard is declared after its span and so is destroyed first, which is why "exit
    // workflow.run" precedes "close workflow.run" in the expected list.
    auto g = run.enter();
    EXPECT_EQ(lg::Span::current(), run);
    {
      lg::Span step("drovik_core::event_loop", Level::Info, "workflow.step", {{"step_name", "s"}});
      {
        // The inner block ends this guard while step is still alive, so current() can be seen
        // returning to run before step closes.
        auto g2 = step.enter();
        DROVIK_INFO("drovik_core::event_loop", "inside", {"x", 1});
      }
      EXPECT_EQ(lg::Span::current(), run);
    }
    // Recorded while the span is open: it gives a callback of its own, and the value shows up
    // again among the fields at close.
    run.record("duration_ms", 7);
  }
  EXPECT_TRUE(lg::Span::current().is_none());
  EXPECT_EQ(rec->take(),
            (std::vector<std::string>{
                "new workflow.run [run_id=r]",
                "enter workflow.run",
                "new workflow.step [step_name=s]",
                "enter workflow.step",
                "event drovik_core::event_loop INFO inside [x=1] in workflow.run/workflow.step/",
                "exit workflow.step",
                "close workflow.step [step_name=s]",
                "record workflow.run duration_ms=7",
                "exit workflow.run",
                "close workflow.run [run_id=r,duration_ms=7]",
            }));
  // Parent id 0 marks a span without a parent.
  EXPECT_EQ(rec->parent("workflow.run"), 0u);
  EXPECT_EQ(rec->parent("workflow.step"), rec->id("workflow.run"));
}

// A coroutine carries its span by handle to whatever thread resumes it.
TEST(LogLayer, ExplicitParentAcrossThreads) {
  auto rec = std::make_shared<Recorder>();
  auto sub = lg::Subscriber::create(filter("trace"));
  sub->add_layer(rec);
  lg::ScopedSubscriber scope(sub);

  // As this span is never entered, the events below can only be placed under it through the handle
  // passed to the macros.
  lg::Span run("drovik_core::event_loop", Level::Info, "workflow.run");  // never entered here
  std::thread([&] {
    // The current subscriber is set per thread, so the worker needs its own scope; the one opened
    // above does not reach it.
    lg::ScopedSubscriber worker_scope(sub);
    EXPECT_TRUE(lg::Span::current().is_none());
    DROVIK_EVENT_IN(run, Level::Info, "drovik_core::event_loop", "resumed");
    auto child =
        DROVIK_SPAN_IN(run, Level::Info, "drovik_core::event_loop", "workflow.step", {"i", 1});
    // Entering child alone is enough for the event to show "workflow.run/workflow.step/": the path
    // follows the parents, not the spans entered on this thread.
    child.in_scope([] { DROVIK_DEBUG("drovik_core::event_loop", "polled"); });
    auto root = lg::Span::root("drovik_core::event_loop", Level::Info, "detached");
    root.in_scope([] { DROVIK_DEBUG("drovik_core::event_loop", "alone"); });
  }).join();

  const auto lines = rec->take();
  // Keeps only the event lines, since the span callbacks are not what this test compares. rfind
  // with position 0 is a prefix test.
  const std::vector<std::string> events = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("event", 0) == 0) out.push_back(l);
    return out;
  }();
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "event drovik_core::event_loop INFO resumed [] in workflow.run/",
                "event drovik_core::event_loop DEBUG polled [] in workflow.run/workflow.step/",
                "event drovik_core::event_loop DEBUG alone [] in detached/",
            }));
  EXPECT_EQ(rec->parent("workflow.step"), rec->id("workflow.run"));
  EXPECT_EQ(rec->parent("detached"), 0u);
}

// A guard that ends on another thread (a coroutine resumed elsewhere) must not leave its span
// current on the thread that entered it.
TEST(LogLayer, GuardEndedOnAnotherThreadLeavesNoStaleSpan) {
  auto rec = std::make_shared<Recorder>();
  auto sub = lg::Subscriber::create(filter("trace"));
  sub->add_layer(rec);
  lg::ScopedSubscriber scope(sub);

  lg::Span outer("t", Level::Info, "outer");
  auto outer_guard = outer.enter();
  {
    lg::Span moved("t", Level::Info, "moved");
    lg::Entered guard = moved.enter();
    // The guard was entered on this thread and is exited on the new one. The join ensures that the
    // exit has happened before current() is checked below, while the span itself lives to the end
    // of the block, so its close follows the exit.
    std::thread([g = std::move(guard)]() mutable { g.exit(); }).join();
  }
  EXPECT_EQ(lg::Span::current(), outer);
  DROVIK_INFO("t", "after");
  // Exits explicitly so that current() can be checked. The span itself is still alive when take()
  // runs, so no "close outer" is expected.
  outer_guard.exit();
  EXPECT_TRUE(lg::Span::current().is_none());
  EXPECT_EQ(rec->take(), (std::vector<std::string>{
                             "new outer []",
                             "enter outer",
                             "new moved []",
                             "enter moved",
                             "exit moved",
                             "close moved []",
                             "event t INFO after [] in outer/",
                             "exit outer",
                         }));
}

TEST(LogLayer, OwnFilterAndLayerAddedLater) {
  auto shared = std::make_shared<Recorder>();  // uses the subscriber's filter: warn
  auto own = std::make_shared<Recorder>();     // its own filter: everything of drovik_core
  auto sub = lg::Subscriber::create(filter("warn"));
  sub->add_layer(shared);
  sub->add_layer(own, filter("drovik_core=trace"));
  lg::ScopedSubscriber scope(sub);

  // A level counts as enabled as soon as one layer wants it: the subscriber's warn refuses Trace,
  // but the second layer's filter admits it. Info on drovik_llm passes neither.
  EXPECT_TRUE(lg::enabled("drovik_core::event_loop", Level::Trace));
  EXPECT_FALSE(lg::enabled("drovik_llm", Level::Info));
  EXPECT_EQ(sub->max_level(), lg::LevelFilter::Trace);

  auto span = DROVIK_SPAN(Level::Info, "drovik_core::event_loop", "workflow.run");
  auto g = span.enter();
  DROVIK_INFO("drovik_core::event_loop", "info");
  DROVIK_WARN("drovik_core::event_loop", "warn");
  DROVIK_WARN("drovik_llm", "other");

  // A layer added later gets nothing replayed, so it sees only the error that follows.
  auto late = std::make_shared<Recorder>();
  EXPECT_TRUE(sub->add_layer(late));
  DROVIK_ERROR("drovik_llm", "after");

  // The span passes only the layer with its own filter, so only that one shows it in the scope.
  EXPECT_EQ(shared->take(), (std::vector<std::string>{
                                "event drovik_core::event_loop WARN warn [] in ",
                                "event drovik_llm WARN other [] in ",
                                "event drovik_llm ERROR after [] in ",
                            }));
  // The guard and the span are still alive here, so no exit or close lines are listed. drovik_llm
  // is absent because this filter has no bare level to cover it.
  EXPECT_EQ(own->take(), (std::vector<std::string>{
                             "new workflow.run []",
                             "enter workflow.run",
                             "event drovik_core::event_loop INFO info [] in workflow.run/",
                             "event drovik_core::event_loop WARN warn [] in workflow.run/",
                         }));
  EXPECT_EQ(late->take(), (std::vector<std::string>{"event drovik_llm ERROR after [] in "}));
}

TEST(LogLayer, LayerLimitAndNullRefused) {
  auto sub = lg::Subscriber::create(filter("info"));
  // A refused null layer must not use up a slot: the loop below still adds the full kMaxLayers.
  EXPECT_FALSE(sub->add_layer(nullptr));
  for (size_t i = 0; i < lg::Subscriber::kMaxLayers; ++i)
    ASSERT_TRUE(sub->add_layer(std::make_shared<lg::Layer>()));
  EXPECT_FALSE(sub->add_layer(std::make_shared<lg::Layer>()));
  EXPECT_EQ(sub->layer_count(), lg::Subscriber::kMaxLayers);
}

// ---------------------------------------------------------------------------------------------
// Macros

TEST(LogMacros, EvaluateNothingWhenDisabled) {
  // Both lambdas raise the same counter, so zero proves that neither the message nor a field value
  // was computed for a disabled call.
  CaptureFixture fx("drovik_core=warn");
  int evaluated = 0;
  auto msg = [&] {
    ++evaluated;
    return std::string("m");
  };
  auto value = [&] { return ++evaluated; };

  DROVIK_INFO("drovik_core", msg(), {"v", value()});  // level below the target's
  DROVIK_ERROR("drovik_llm", msg(), {"v", value()});  // target not enabled
  DROVIK_TRACE("drovik_core", msg());
  auto span = DROVIK_SPAN(Level::Info, "drovik_core", "s", {"v", value()});
  // A disabled span is a none span; recording on it and entering it must be harmless and write
  // nothing.
  EXPECT_TRUE(span.is_none());
  span.record("v", 1);
  { auto g = span.enter(); }
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(fx.sink.contents().empty());

  DROVIK_WARN("drovik_core", msg(), {"v", value()});
  // One for the message and one for the field: each is computed exactly once when the event is
  // enabled.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(fx.sink.lines().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Process-wide subscriber

TEST(LogGlobal, InstalledOnceFirstStays) {
  auto rec = std::make_shared<Recorder>();
  auto first = lg::Subscriber::create(filter("info"));
  first->add_layer(rec);
  auto second = lg::Subscriber::create(filter("trace"));

  // Needs a process in which nothing has installed a subscriber yet. Nothing here removes the one
  // installed below, so tests running later in the same process have it as their fallback.
  EXPECT_EQ(lg::global_install_state(), lg::InstallState::NotInstalled);
  // A refused null does not count as the one installation, since the next call still succeeds.
  EXPECT_FALSE(lg::install_global_subscriber(nullptr));
  EXPECT_TRUE(lg::install_global_subscriber(first));
  EXPECT_EQ(lg::global_install_state(), lg::InstallState::Installed);
  EXPECT_FALSE(lg::install_global_subscriber(second));
  EXPECT_FALSE(lg::install_default_subscriber());
  EXPECT_EQ(lg::global_subscriber(), first);

  // Threads without a scoped subscriber log to the process-wide one.
  std::thread([] {
    EXPECT_FALSE(lg::enabled("t", Level::Debug));
    DROVIK_DEBUG("t", "dropped");
    DROVIK_INFO("t", "kept");
  }).join();
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"event t INFO kept [] in "}));
}

// ---------------------------------------------------------------------------------------------
// Concurrency

TEST(LogConcurrency, ThreadsProduceWholeLinesWithTheirOwnSpans) {
  lg::CaptureSink sink;
  auto sub = lg::Subscriber::create(filter("info"));
  sub->add_layer(std::make_shared<lg::FmtLayer>(false, sink.writer()));
  constexpr int kThreads = 4, kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      lg::ScopedSubscriber scope(sub);
      auto span = DROVIK_SPAN(Level::Info, "drovik_test", "worker", {"thread", t});
      auto g = span.enter();
      for (int i = 0; i < kEvents; ++i)
        DROVIK_INFO("drovik_test", "event", {"seq", i}, {"thread", t});
    });
  for (auto& th : threads) th.join();

  const auto lines = sink.lines();
  // The count and the set check work together: 4 * 300 = 1200 lines, each erasing a different
  // expected entry, means none is missing, doubled or torn. The order between threads is left
  // open.
  ASSERT_EQ(lines.size(), size_t{kThreads * kEvents});
  // Every expected line exactly once; each thread's events sit in that thread's span.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEvents; ++i)
      expected.insert("  INFO worker{thread=" + std::to_string(t) + "}: drovik_test: event seq=" +
                      std::to_string(i) + " thread=" + std::to_string(t));
  for (const auto& line : lines) ASSERT_EQ(expected.erase(after_timestamp(line)), 1u) << line;
}

TEST(LogConcurrency, StandardErrorLinesStayWhole) {
  ScopedEnv filter_env(lg::kFilterEnvVar, "info");
  ScopedEnv colour_env("NO_COLOR", "1");
  auto sub = lg::make_default_subscriber();
  // Long lines make it easier to notice when the output of two threads is mixed.
  const std::string payload(300, 'x');
  constexpr int kThreads = 4, kEvents = 200;
  // Redirected after the subscriber was made, so the test also relies on it writing to whatever
  // descriptor 2 refers to at the time of each event.
  StderrToFile capture;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        lg::ScopedSubscriber scope(sub);
        for (int i = 0; i < kEvents; ++i)
          DROVIK_INFO("drovik_test", payload, {"thread", t}, {"seq", i});
      });
    // All writers must be done before descriptor 2 is restored, or late lines would miss the file.
    for (auto& th : threads) th.join();
  }
  capture.restore();
  const auto lines = split_lines(capture.contents());
  ASSERT_EQ(lines.size(), size_t{kThreads * kEvents});
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEvents; ++i)
      expected.insert("  INFO drovik_test: " + payload + " thread=" + std::to_string(t) +
                      " seq=" + std::to_string(i));
  // erase returns 0 for a line that is mixed up or seen before, so the first such line stops the
  // test and is printed.
  for (const auto& line : lines) ASSERT_EQ(expected.erase(after_timestamp(line)), 1u) << line;
}
