// Workflow assembly, run start and resume.
#include "core/engine_test_util.hpp"

#include "core/step_registry.hpp"

namespace drovik::core {
namespace {

using namespace testing;

// A handler that yields no event, for tests that look at how a workflow is built and do not run
// it.
StepFn nothing() {
  return [](BoxedEvent, Context) -> rt::Task<StepResult> { co_return StepOutput::none(); };
}

TEST(WorkflowBuild, EmptyBuilderFailsValidation) {
  WorkflowBuilder b("empty");
  // A workflow that can't be built comes back as an error value, so the caller has to check it
  // before use.
  auto wf = b.build();
  ASSERT_FALSE(wf);
  EXPECT_TRUE(wf.error().is<WorkflowError::ValidationFailed>());
  EXPECT_EQ(wf.error().display(), "workflow validation failed: workflow must have at least one step");
}

TEST(WorkflowBuild, SubWorkflowOrParallelStepAloneIsEnough) {
  WorkflowBuilder child("child");
  child.step(stopper("s", START_EVENT_TYPE, 1));
  auto cw = build(child);

  WorkflowBuilder a("only-sub");
  // No step here produces "A", and the build still passes; the same goes for the parallel step
  // below, which has no branches at all.
  a.add_subworkflow_step(SubWorkflowStep::create("sub", {"A"}, cw));
  EXPECT_TRUE(a.build());

  WorkflowBuilder b("only-par");
  b.add_parallel_subworkflows(ParallelSubWorkflowsStep{"par", {intern_event_type("A")}, {}, {}, {}});
  EXPECT_TRUE(b.build());
}

TEST(WorkflowBuild, StepTableKeepsAppendOrderAndDuplicates) {
  WorkflowBuilder b("table");
  b.step(step("first", {"A"}, nothing()));
  // The table has one entry per accepted type as listed, without removing repeats: "twice" stands
  // two times under A and once under B. A step listed twice is also invoked twice for one event.
  b.step(step("twice", {"A", "B", "A"}, nothing()));
  b.step(step("never", {}, nothing()));
  auto wf = b.build();
  ASSERT_TRUE(wf);
  const auto& t = wf->step_table();
  ASSERT_EQ(t.count("A"), 1u);
  std::vector<std::string> names;
  for (const auto& s : t.at("A")) names.push_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "twice", "twice"}));
  EXPECT_EQ(t.at("B").size(), 1u);
  EXPECT_EQ(t.size(), 2u);  // a step that accepts nothing is never listed
}

TEST(WorkflowBuild, DefaultsAndLimits) {
  WorkflowBuilder b("defaults");
  b.step(step("a", {"A"}, nothing()));
  auto wf = b.build();
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->timeout(), std::optional<Duration>(std::chrono::seconds(300)));
  EXPECT_TRUE(wf->auto_publish_events());
  EXPECT_EQ(wf->session_pause_policy(), SessionPausePolicy::PickleOrError);

  WorkflowBuilder n("untimed");
  // Clears the default of 300 seconds checked above, so the timeout is then absent and not zero.
  n.step(step("a", {"A"}, nothing())).no_timeout();
  EXPECT_FALSE(n.build()->timeout().has_value());

  // A concurrency of 0 means no limit, shown by the missing semaphore; from 1 upwards the
  // registration carries one.
  EXPECT_EQ(step("free", {"A"}, nothing(), 0).semaphore, nullptr);
  EXPECT_NE(step("limited", {"A"}, nothing(), 1).semaphore, nullptr);
  // The upper limit itself is still accepted. One above it is refused when the registration is
  // created, before any workflow is built.
  auto too_many = StepRegistration::create("x", {"A"}, {}, nothing(), MAX_STEP_CONCURRENCY + 1);
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().is<WorkflowError::ValidationFailed>());
  EXPECT_TRUE(StepRegistration::create("x", {"A"}, {}, nothing(), MAX_STEP_CONCURRENCY));
}

// A chain of steps; the last one reports what the run wrote into its context.
TEST(WorkflowRun, ChainCarriesDataAndRunMetadata) {
  WorkflowBuilder b("chain");
  b.step(forward("a", START_EVENT_TYPE, "A"));
  b.step(forward("b", "A", "B"));
  // The run's id is read in two ways, through run_id() and from the metadata, so that the test can
  // compare both. The "?" stands in for an id that is not set and would fail the length check
  // below.
  b.step(step("c", {"B"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    auto id = co_await ctx.run_id();
    auto meta = co_await ctx.snapshot_metadata();
    co_return one(stop(json{{"input", ev->to_json()},
                            {"run_id", id ? id->to_string() : "?"},
                            {"meta_run_id", meta["run_id"]},
                            {"workflow_name", meta["workflow_name"]}}));
  }));
  auto wf = build(b);
  auto r = run_wf(*wf, json{{"n", 7}});
  ASSERT_TRUE(r) << error_text(r);
  Json res = stop_result(r);
  // StartEvent {"data": input} -> A carries that object -> B carries A's data.
  EXPECT_EQ(res["input"], (json{{"data", {{"n", 7}}}}));
  // The text form of a UUID is 32 hex digits and 4 hyphens.
  EXPECT_EQ(res["run_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(res["meta_run_id"], res["run_id"]);
  EXPECT_EQ(res["workflow_name"], "chain");
  EXPECT_NE(r->session_refs, nullptr);
}

// A start made in place on a thread outside the run time: the run goes on to its end on the executor it was given,
// with the input, the run data and the registry of its start.
TEST(WorkflowRun, StartMadeInPlaceCarriesItsInputRunDataAndRegistry) {
  WorkflowBuilder b("in-place");
  b.step(step("s", {START_EVENT_TYPE}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    auto meta = co_await ctx.snapshot_metadata();
    // run_data() carries no type, so the cast has to match what the start put in, a const int.
    // Missing data is reported as -1, which can't be mistaken for the expected 42.
    const auto* data = static_cast<const int*>(ctx.run_data().get());
    co_return one(stop(json{{"input", ev->to_json()},
                            {"workflow_name", meta["workflow_name"]},
                            {"run_data", data ? *data : -1}}));
  }));
  auto wf = build(b);
  auto registry = SessionRefRegistry::create();
  Json input = json{{"n", 3}};
  RunInputs inputs;
  inputs.run_data = std::make_shared<const int>(42);
  auto started = wf->try_start_on(rt::Runtime::shared().executor(), input, registry, inputs);
  // There are two layers to check: whether the start yielded anything in place, then whether what
  // it yielded is a handle or an error. Both must hold before the handle is moved out by the
  // double dereference.
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(*started) << error_text(*started);
  auto r = block(std::move(**started).result());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), (json{{"input", {{"data", {{"n", 3}}}}}, {"workflow_name", "in-place"}, {"run_data", 42}}));
  // Compares the pointers: the result hands back the very registry passed to the start, not a new
  // one with equal content.
  EXPECT_EQ(r->session_refs, registry);
}

// The run id read back follows the run's metadata entry: another id written there is read, a text that is no id
// reads as not set, and the start's own id again as that id.
TEST(WorkflowRun, RunIdFollowsItsMetadataEntry) {
  WorkflowBuilder b("rewritten-id");
  b.step(step("s", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    auto first = co_await ctx.run_id();
    const Uuid other = Uuid::new_v4();
    // Each write is awaited before the next read, so the four reads see the entry in the order
    // start id, other id, bad text, start id.
    auto write_other = ctx.set_metadata(std::string(RUN_ID_KEY), other.to_string());
    co_await std::move(write_other);
    auto second = co_await ctx.run_id();
    auto write_bad = ctx.set_metadata(std::string(RUN_ID_KEY), "not an id");
    co_await std::move(write_bad);
    auto third = co_await ctx.run_id();
    auto write_back = ctx.set_metadata(std::string(RUN_ID_KEY), first ? first->to_string() : std::string("?"));
    co_await std::move(write_back);
    auto fourth = co_await ctx.run_id();
    // The ids are random, so the comparisons are made inside the step and just their outcomes
    // leave the run as booleans.
    co_return one(stop(json{{"first", static_cast<bool>(first)},
                            {"second", second && *second == other},
                            {"third", !third},
                            {"fourth", fourth && first && *fourth == *first}}));
  }));
  auto wf = build(b);
  auto r = run_wf(*wf);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), (json{{"first", true}, {"second", true}, {"third", true}, {"fourth", true}}));
}

TEST(WorkflowRun, StepsAcceptingTheSameTypeAllRunAndLimitedStepRunsOneAtATime) {
  struct Shared {
    std::atomic<int> active{0}, max_active{0}, done{0};
  };
  auto sh = std::make_shared<Shared>();
  WorkflowBuilder b("fan");
  b.step(step("start", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    // Three events, each matching a step that is listed twice for X, make the six invocations.
    co_return many_of(dyn("X", 1), dyn("X", 2), dyn("X", 3));
  }));
  // Twice in the table for X: six invocations in all, at most one at a time.
  b.step(step(
      "limited", {"X", "X"},
      [sh](BoxedEvent, Context) -> rt::Task<StepResult> {
        int now = ++sh->active;
        int prev = sh->max_active.load();
        // Raises the maximum to `now` unless another invocation has already stored more. A failed
        // exchange reloads `prev`, so the condition is tested again against the current value.
        while (now > prev && !sh->max_active.compare_exchange_weak(prev, now)) {
        }
        // The nap lies between the increment and the decrement of `active`, which gives an
        // overlapping invocation time to show up in the maximum if the limit did not hold.
        co_await rt::sleep_for(2ms);
        --sh->active;
        // The sixth completion ends the run; stopping earlier would leave invocations uncounted.
        if (++sh->done == 6) co_return one(stop(sh->max_active.load()));
        co_return StepOutput::none();
      },
      1));
  auto wf = build(b);
  auto r = run_wf(*wf);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), 1);
  EXPECT_EQ(sh->done.load(), 6);
}

TEST(WorkflowRun, TwoStopEventsFirstWins) {
  WorkflowBuilder b("two-stops");
  b.step(step("s", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    // Both stops come from the same step output, so their order is that of the argument list and
    // the result does not depend on timing.
    co_return many_of(stop(1), stop(2));
  }));
  auto r = run_wf(*build(b));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), 1);
}

// ---------------------------------------------------------------------------
// Resume

WorkflowSnapshot bare_snapshot() {
  WorkflowSnapshot s;
  s.workflow_name = "resumed";
  s.run_id = Uuid::new_v4();
  // The id is kept twice, as a field and as text in the metadata. Both have to agree, since
  // run_id() reads the metadata entry.
  s.metadata["run_id"] = s.run_id.to_string();
  s.metadata["workflow_name"] = "resumed";
  return s;
}

TEST(WorkflowResume, PendingEventsRunInOrderWithTheSnapshotsIdentity) {
  auto snap = bare_snapshot();
  const std::string saved_id = snap.run_id.to_string();
  // Seeds the state with an empty array, which the steps then reach through the restored context.
  snap.context_state["seen"] = StateValue::json(json::array());
  snap.pending_events.push_back(SerializedEvent{"A", json{{"n", 1}}, std::string("origin")});
  snap.pending_events.push_back(SerializedEvent{"A", json{{"n", 2}}, std::nullopt});

  std::vector<StepRegistration> steps;
  // Each A adds its n under the context's lock; the one that completes the
  // pair ends the run with what was seen and the run's id.
  steps.push_back(step("collect", {"A"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    // Reading, appending and storing happen under one write lock, so neither invocation can lose
    // the other's entry. The array returned is a copy taken in there: one invocation gets size 1,
    // the other size 2, and just the latter goes on to stop.
    Json seen = co_await ctx.with_write([&](ContextInner& in) {
      auto& v = in.state["seen"];
      Json arr = v.as_json() ? *v.as_json() : json::array();
      arr.push_back(ev->to_json()["n"]);
      v = StateValue::json(arr);
      return arr;
    });
    if (seen.size() < 2) co_return StepOutput::none();
    // The two invocations may take the lock in either order, so the values are sorted before they
    // are compared with [1, 2].
    std::sort(seen.begin(), seen.end());
    auto id = co_await ctx.run_id();
    co_return one(stop(json{{"seen", seen}, {"run_id", id ? id->to_string() : "?"}}));
  }));
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await Workflow::resume(std::move(snap), std::move(steps), 10s);
    // A snapshot that can't be resumed gives an error instead of a handle; passing it on lets the
    // test treat both failures alike.
    if (!h) co_return unexpected(h.error());
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r)["seen"], json::array({1, 2}));
  EXPECT_EQ(stop_result(r)["run_id"], saved_id);
}

// The smallest object that can be saved and restored: its serialized form is the bytes it holds,
// filed under the tag "blob".
struct Blob final : SessionRefSerializable {
  explicit Blob(Bytes b) : bytes(std::move(b)) {}
  Bytes bytes;
  Result<std::vector<std::uint8_t>, SessionRefError> serialize() const override { return bytes; }
  std::string drovik_type_tag() const override { return "blob"; }
};

struct ResumeRefsCase {
  const char* name;
  Json saved;  // the value under the saved-references key
  std::vector<std::string> expected_failures;
};

TEST(WorkflowResume, SavedSessionRefsAreCheckedMemberByMember) {
  const std::string k1 = "00000000-0000-4000-8000-000000000001";
  const std::string k2 = "00000000-0000-4000-8000-000000000002";
  // The failures are gathered for all records and reported in key order, not in the order written
  // here: k1 comes before k2, and "not-a-key" sorts after the digits. For that last one the key is
  // what gets reported, although its record, the number 1, is no object either.
  const std::vector<ResumeRefsCase> cases = {
      {"not an object", 5, {"__drovik_serialized_session_refs metadata is not a JSON object"}},
      {"unknown tags, in key order",
       json{{k2, {{"type_tag", "nope"}, {"data", json::array()}}}, {k1, {{"type_tag", "nope"}, {"data", "x"}}}},
       {"no registered deserializer for type_tag 'nope' (key " + k1 + ")",
        "no registered deserializer for type_tag 'nope' (key " + k2 + ")"}},
      {"bad records",
       json{{"not-a-key", 1},
            {k1, 3},
            {k2, {{"data", "x"}}}},
       {"record for key " + k1 + " is not an object", "record for key " + k2 + " missing type_tag",
        "invalid RegistryKey 'not-a-key'"}},
      {"empty object", json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = bare_snapshot();
    snap.metadata[std::string(SERIALIZED_SESSION_REFS_KEY)] = c.saved;
    std::vector<StepRegistration> steps;
    steps.push_back(stopper("s", "Go", 1));
    // Gives a run whose references are accepted something to do: "Go" leads straight to the stop.
    // The other cases end with an error before a result exists.
    snap.pending_events.push_back(SerializedEvent{"Go", nullptr, std::nullopt});
    auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
      auto h = co_await Workflow::resume(std::move(snap), std::move(steps), 10s);
      if (!h) co_return unexpected(h.error());
      co_return co_await std::move(*h).result();
    }());
    if (c.expected_failures.empty()) {
      EXPECT_TRUE(r) << error_text(r);
    } else {
      // An ASSERT may be used here because the loop body is an ordinary function; the coroutine
      // above merely returns its result.
      ASSERT_FALSE(r);
      const auto* e = r.error().get_if<WorkflowError::SessionRefsNotSerializable>();
      ASSERT_NE(e, nullptr) << r.error().display();
      EXPECT_EQ(e->keys, c.expected_failures);
    }
  }
}

TEST(WorkflowResume, SavedSessionRefComesBackUnderItsKey) {
  const std::string key = "00000000-0000-4000-8000-0000000000aa";
  auto snap = bare_snapshot();
  // The tag has to equal the name under which the deserializer is registered below. The data is
  // saved as text, and "ab" is given to the deserializer as the bytes 0x61 and 0x62.
  snap.metadata[std::string(SERIALIZED_SESSION_REFS_KEY)] = json{{key, {{"type_tag", "blob"}, {"data", "ab"}}}};
  snap.pending_events.push_back(SerializedEvent{"Go", nullptr, std::nullopt});
  std::vector<StepRegistration> steps;
  steps.push_back(step("s", {"Go"}, [key](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    auto reg = co_await ctx.session_refs();
    auto obj = co_await reg->get(*uuid_from_text(key));
    // The object is asked for by its concrete type. If the key is absent or the type differs, the
    // run stops with "missing", so the comparison fails with a readable value and no null is
    // dereferenced.
    auto blob = obj ? obj->get<Blob>() : nullptr;
    co_return one(stop(blob ? json(blob->bytes) : json("missing")));
  }));
  SessionRefDeserializers des;
  // Called during resume with the saved bytes; the object it returns is then found in the registry
  // under the key from the snapshot.
  des["blob"] = [](const Bytes& b) -> Result<RestoredRef, SessionRefError> {
    return RestoredRef::of(std::make_shared<Blob>(b));
  };
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await Workflow::resume(std::move(snap), std::move(steps), 10s, std::move(des));
    if (!h) co_return unexpected(h.error());
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), json::array({0x61, 0x62}));
}

// ---------------------------------------------------------------------------
// Workflows built from step ids

StepRegistration registered_step() { return stopper("named", START_EVENT_TYPE, "named-result"); }

TEST(WorkflowNamed, BuildsFromRegisteredIdsAndRefusesUnknownOnes) {
  // The builder function is registered by address and yields a new registration for each workflow
  // that names the id. It has to be registered before the first build that uses it.
  register_step_builder("engine-test-step", &registered_step);
  // One known id does not save the build: a single unknown one makes it fail, and the error names
  // that id.
  auto missing = build_named_workflow("n", {"engine-test-step", "engine-test-missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "unknown step id `engine-test-missing` \u2014 not found in step deserializer registry");
  // With no ids there is nothing to look up, so the failure is the ordinary validation error of a
  // workflow without steps.
  EXPECT_TRUE(build_named_workflow("n", {}).error().is<WorkflowError::ValidationFailed>());

  auto wf = build_named_workflow("n", {"engine-test-step"});
  ASSERT_TRUE(wf);
  auto r = run_wf(*wf);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), "named-result");
}

}  // namespace
}  // namespace drovik::core
