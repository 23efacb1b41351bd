/*
 * Checks what capture_snapshot copies out of a Context and what it does with the live session refs
 * in the registry. The fixture wires a context to a queue, a stream and a log recorder, so a test
 * can compare the snapshot, the registry afterwards and the warnings logged on the way. Refs with
 * the UntilSnapshot lifetime are purged first; the pause policy then decides whether the rest are
 * saved, dropped with a warning or turned into an error. Later tests cover a registry shared by
 * several runs, and a last one captures while a writer changes the context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/run_local.hpp"
#include "core/context.hpp"
#include "core/snapshot.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::core {
namespace {

using json = drovik::Json;
using ::testing::UnorderedElementsAreArray;

using testing::run_local;

// Records log events of this thread (capture runs on the test thread here).
class Recorder final : public log::Layer {
 public:
  struct Rec {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  void on_event(const log::EventInfo& e) override {
    // Message and field values are copied into strings the record owns, so it stays readable after
    // this call has returned.
    Rec r{e.level(), std::string(e.message()), {}};
    for (const auto& f : e.fields()) {
      std::string v;
      // Values are rendered as text, which is why tests compare a count with "2" and not with a
      // number.
      log::append_value(v, f.value);
      r.fields[f.name] = v;
    }
    // Locked only once the record is complete, so the lock covers just the append.
    std::lock_guard lk(mu);
    recs.push_back(std::move(r));
  }
  // Returns copies in order of arrival, so a test may index them, for instance a failure warning
  // before the summary.
  std::vector<Rec> warnings() {
    std::lock_guard lk(mu);
    std::vector<Rec> out;
    for (auto& r : recs)
      if (r.level == log::Level::Warn) out.push_back(r);
    return out;
  }
  std::mutex mu;
  std::vector<Rec> recs;
};

// Has no serializable side, so it plays the live ref that a snapshot cannot save.
struct SnapConn {};

class SnapSaveable final : public SessionRefSerializable {
 public:
  SnapSaveable(std::string tag, std::vector<std::uint8_t> bytes, bool fail = false)
      : tag_(std::move(tag)), bytes_(std::move(bytes)), fail_(fail) {}
  Result<std::vector<std::uint8_t>, SessionRefError> serialize() const override {
    // The tag and "nope" both reappear in the logged error text, which a test below compares in
    // full.
    if (fail_) return unexpected(SessionRefError(SessionRefError::SerializationFailed{tag_, GeneralError::make("nope")}));
    return bytes_;
  }
  std::string drovik_type_tag() const override { return tag_; }

 private:
  std::string tag_;
  std::vector<std::uint8_t> bytes_;
  bool fail_;
};

// Members are built in declaration order: queue and stream must come before ctx, whose
// construction uses both. scoped is last and so is destroyed first, which ends the log capture
// while the subscriber and recorder still exist.
class SnapshotCapture : public ::testing::Test {
 protected:
  SnapshotCapture() : ctx(Context::create(queue.tx, stream.first)) {
    sub = log::Subscriber::create(log::Filter::parse_lenient("trace"));
    recorder = std::make_shared<Recorder>();
    sub->add_layer(recorder);
    scoped.emplace(sub);
    // The same registry the context uses, so entries added through this handle are the ones a
    // capture sees.
    registry = ctx.session_refs_blocking();
    run_local(ctx.set_metadata("run_id", run_id.to_string()));
    run_local(ctx.set_metadata("workflow_name", "wf"));
  }

  // The run id is passed as an argument and not read from the metadata; it also decides which
  // registry entries belong to this run.
  WfResult<WorkflowSnapshot> capture(std::span<const EventEnvelope> pending = {}) {
    return run_local(capture_snapshot(ctx, "wf", run_id, pending));
  }
  // Inserts without naming a creator, so the entry belongs to no run. The result is dereferenced
  // unchecked, which relies on the registry being far below its limit.
  RegistryKey add(RefLifetime l = RefLifetime::UntilContextDrop) {
    return *registry->insert_with_lifetime_blocking(AnyObject::make<SnapConn>(), l);
  }
  // With fail set, the insert itself still succeeds; the error appears only when a capture calls
  // serialize.
  RegistryKey add_saveable(std::string tag, std::vector<std::uint8_t> bytes, bool fail = false) {
    auto s = std::make_shared<SnapSaveable>(std::move(tag), std::move(bytes), fail);
    return *run_local(registry->insert_serializable(s));
  }
  void set_policy(SessionPausePolicy p) { ctx.set_session_pause_policy_blocking(p); }

  rt::Unbounded<EventEnvelope> queue = rt::unbounded_channel<EventEnvelope>();
  std::pair<StreamSender, rt::BroadcastReceiver<EventBox>> stream = rt::broadcast_channel<EventBox>(16);
  Context ctx;
  SharedRegistry registry;
  Uuid run_id = Uuid::new_v4();
  std::shared_ptr<log::Subscriber> sub;
  std::shared_ptr<Recorder> recorder;
  std::optional<log::ScopedSubscriber> scoped;
};

// Listed by hand, so a new policy has to be added here to be covered by the loops below.
constexpr SessionPausePolicy kAllPolicies[] = {SessionPausePolicy::PickleOrError, SessionPausePolicy::PickleOrSerialize,
                                               SessionPausePolicy::WarnDrop, SessionPausePolicy::HardError};

TEST_F(SnapshotCapture, FillsEveryField) {
  ASSERT_TRUE(run_local(ctx.set("answer", 42)));
  run_local(ctx.set_bytes("blob", Bytes{7}));
  run_local(ctx.collect_event(DynamicEvent("A", 1)));
  // Puts a different id in the metadata, so a capture that took its run id from there would fail
  // the run_id check below.
  run_local(ctx.set_metadata("run_id", Uuid::new_v4().to_string()));  // capture uses its own argument
  const UtcTime before = utc_now();
  auto snap = capture();
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(snap->version, SNAPSHOT_VERSION);
  // Pins the number as well as the constant, so that changing the snapshot version means changing
  // this test too.
  EXPECT_EQ(snap->version, 1u);
  EXPECT_EQ(snap->workflow_name, "wf");
  EXPECT_EQ(snap->run_id, run_id);
  EXPECT_GE(snap->timestamp, before);
  EXPECT_EQ(*snap->context_state.at("answer").as_json(), 42);
  EXPECT_EQ(*snap->context_state.at("blob").as_bytes(), Bytes{7});
  EXPECT_EQ(snap->collected_events.at("A"), std::vector<json>{1});
  EXPECT_TRUE(snap->pending_events.empty());
  // Metadata is copied as it stands, including the other run_id set above; with no refs in the
  // registry, no extra keys are added.
  EXPECT_EQ(snap->metadata, ctx.snapshot_metadata_blocking());
}

TEST_F(SnapshotCapture, PendingEventsAreSavedInQueueOrder) {
  // The three envelopes differ in their source: none, a step name, and the human input marker.
  std::vector<EventEnvelope> pending;
  pending.emplace_back(std::make_unique<StartEvent>(json{{"q", 1}}));
  pending.emplace_back(std::make_unique<DynamicEvent>("Next", json::array({2})), "step_a");
  pending.emplace_back(std::make_unique<InputResponseEvent>("r", "yes"), std::string(HUMAN_INPUT_SOURCE));
  auto snap = capture(pending);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->pending_events.size(), 3u);
  // A StartEvent's payload is wrapped under "data", while the DynamicEvent below is saved as its
  // bare payload. A missing source stays nullopt and does not become an empty string.
  EXPECT_EQ(snap->pending_events[0], (SerializedEvent{"drovik::StartEvent", json{{"data", {{"q", 1}}}}, std::nullopt}));
  EXPECT_EQ(snap->pending_events[1], (SerializedEvent{"Next", json::array({2}), "step_a"}));
  EXPECT_EQ(snap->pending_events[2],
            (SerializedEvent{"drovik::InputResponseEvent", json{{"request_id", "r"}, {"response", "yes"}}, "__human_input"}));
  // The envelopes themselves are untouched (the loop queues them again).
  EXPECT_EQ(pending[1].event->event_type(), "Next");
}

TEST_F(SnapshotCapture, EmptyRegistryWritesNothingUnderEveryPolicy) {
  for (auto p : kAllPolicies) {
    SCOPED_TRACE(static_cast<int>(p));
    set_policy(p);
    auto snap = capture();
    ASSERT_TRUE(snap);
    // Equality with the context's own metadata shows that neither the dropped nor the serialized
    // key was added, not even with an empty value.
    EXPECT_EQ(snap->metadata, ctx.snapshot_metadata_blocking());
  }
  // Checked once after the loop, because the recorder gathers the warnings of all four captures.
  EXPECT_TRUE(recorder->warnings().empty());
}

TEST_F(SnapshotCapture, UntilSnapshotRefsArePurgedUnderEveryPolicy) {
  for (auto p : kAllPolicies) {
    SCOPED_TRACE(static_cast<int>(p));
    set_policy(p);
    // Added anew in each round, since the previous capture has emptied the registry.
    add(RefLifetime::UntilSnapshot);
    add(RefLifetime::UntilSnapshot);
    auto snap = capture();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(registry->is_empty_blocking());
    // Purged refs are not reported as dropped; the list is for refs that were still live when the
    // policy was applied.
    EXPECT_FALSE(snap->metadata.contains(std::string(DROPPED_SESSION_REFS_KEY)));
    EXPECT_FALSE(snap->metadata.contains(std::string(SERIALIZED_SESSION_REFS_KEY)));
  }
}

TEST_F(SnapshotCapture, HardErrorNamesLiveRefsAndStillPurges) {
  set_policy(SessionPausePolicy::HardError);
  // One ref of each kind shows that the purge takes effect even though the capture fails, and that
  // the error names only the surviving ref.
  const RegistryKey live = add(RefLifetime::UntilContextDrop);
  const RegistryKey gone = add(RefLifetime::UntilSnapshot);
  auto snap = capture();
  ASSERT_FALSE(snap);
  ASSERT_TRUE(snap.error().is<WorkflowError::SessionRefsNotSerializable>());
  EXPECT_EQ(snap.error().get_if<WorkflowError::SessionRefsNotSerializable>()->keys,
            std::vector<std::string>{live.to_string()});
  EXPECT_FALSE(registry->get_blocking(gone));
  EXPECT_TRUE(registry->get_blocking(live));
  // The error carries the keys itself, so no warning is logged as well.
  EXPECT_TRUE(recorder->warnings().empty());
}

TEST_F(SnapshotCapture, DroppingPoliciesListKeysAndWarnOnce) {
  struct Case {
    SessionPausePolicy policy;
    const char* message;
  };
  const std::vector<Case> cases = {
      {SessionPausePolicy::WarnDrop, "dropping live session refs from snapshot (WarnDrop policy)"},
      {SessionPausePolicy::PickleOrError,
       "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)"},
  };
  // Both refs are added once and serve both cases, because dropping leaves them in the registry.
  // The second one shows that UntilExplicitDrop entries are listed too.
  const RegistryKey a = add();
  const RegistryKey b = add(RefLifetime::UntilExplicitDrop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the earlier case's warning, as exactly one is expected per capture.
    recorder->recs.clear();
    set_policy(c.policy);
    auto snap = capture();
    ASSERT_TRUE(snap);
    const json& dropped = snap->metadata.at(std::string(DROPPED_SESSION_REFS_KEY));
    EXPECT_THAT(dropped.get<std::vector<std::string>>(), UnorderedElementsAreArray({a.to_string(), b.to_string()}));
    auto warnings = recorder->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, c.message);
    EXPECT_EQ(warnings[0].fields.at("count"), "2");
    EXPECT_THAT(warnings[0].fields.at("keys"), ::testing::HasSubstr(a.to_string()));
    EXPECT_EQ(registry->len_blocking(), 2u) << "dropped refs stay usable by the run";
    EXPECT_FALSE(ctx.snapshot_metadata_blocking().contains(std::string(DROPPED_SESSION_REFS_KEY)))
        << "only the snapshot's copy is written";
  }
}

TEST_F(SnapshotCapture, PickleOrSerializeSavesSerialisableRefs) {
  set_policy(SessionPausePolicy::PickleOrSerialize);
  // The bytes cover both ends of the range and the largest signed value. They are saved as a JSON
  // array of numbers, so 255 must not turn negative.
  const RegistryKey saved = add_saveable("mod.Thing", {0, 127, 255});
  const RegistryKey plain = add();
  // Implements the interface but fails when asked, so it ends up in the dropped list beside the
  // plain ref and the capture still succeeds.
  const RegistryKey failing = add_saveable("mod.Broken", {1}, /*fail=*/true);
  auto snap = capture();
  ASSERT_TRUE(snap);

  const json& ser = snap->metadata.at(std::string(SERIALIZED_SESSION_REFS_KEY));
  EXPECT_EQ(ser, (json{{saved.to_string(), {{"type_tag", "mod.Thing"}, {"data", {0, 127, 255}}}}}));
  const json& dropped = snap->metadata.at(std::string(DROPPED_SESSION_REFS_KEY));
  EXPECT_THAT(dropped.get<std::vector<std::string>>(),
              UnorderedElementsAreArray({plain.to_string(), failing.to_string()}));

  auto warnings = recorder->warnings();
  // The failing entry logs its own warning first; a single summary for the dropped refs follows.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "session ref serialization failed; dropping entry from snapshot");
  EXPECT_EQ(warnings[0].fields.at("key"), failing.to_string());
  EXPECT_EQ(warnings[0].fields.at("type_tag"), "mod.Broken");
  EXPECT_EQ(warnings[0].fields.at("error"), "session ref serialization failed for type_tag mod.Broken: nope");
  EXPECT_EQ(warnings[1].message,
            "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not implement "
            "SessionRefSerializable)");
  // The plain ref and the failed one make 2, the same entries as in the dropped list.
  EXPECT_EQ(warnings[1].fields.at("count"), "2");
}

TEST_F(SnapshotCapture, PickleOrSerializeWithOnlyPlainRefs) {
  set_policy(SessionPausePolicy::PickleOrSerialize);
  const RegistryKey plain = add();
  auto snap = capture();
  ASSERT_TRUE(snap);
  // With nothing saved the key is left out, not written as an empty object.
  EXPECT_FALSE(snap->metadata.contains(std::string(SERIALIZED_SESSION_REFS_KEY)));
  EXPECT_EQ(snap->metadata.at(std::string(DROPPED_SESSION_REFS_KEY)), json::array({plain.to_string()}));
}

TEST_F(SnapshotCapture, SharedRegistryIsCoveredWhole) {
  auto shared = SessionRefRegistry::create();
  Context a = Context::create_with_registry(queue.tx, stream.first, shared);
  Context other = Context::create_with_registry(queue.tx, stream.first, shared);
  // The ref goes in through the other context, and the inner call only fetches the shared
  // registry. Context a never touches the entry, yet its snapshot has to list it, because the
  // entry names no creator.
  const RegistryKey k = *run_local(run_local(other.session_refs())->insert(AnyObject::make<SnapConn>()));
  a.set_session_pause_policy_blocking(SessionPausePolicy::WarnDrop);
  auto snap = run_local(capture_snapshot(a, "wf", run_id));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->metadata.at(std::string(DROPPED_SESSION_REFS_KEY)), json::array({k.to_string()}));
}

// Two runs share one registry (a pipeline's stages): a run's snapshot purges, lists and saves its own entries
// and the unowned ones, never the other run's.
TEST_F(SnapshotCapture, SharedRegistryLeavesAnotherRunsEntriesAlone) {
  const Uuid other_run = Uuid::new_v4();
  // Names the creating run for the entry, unlike the fixture's add, whose entries have no owner.
  auto insert = [&](const Uuid& creator, RefLifetime l) {
    return *run_local(registry->insert_with_lifetime(AnyObject::make<SnapConn>(), l, creator));
  };
  auto insert_saveable = [&](const Uuid& creator, std::string tag) {
    auto s = std::make_shared<SnapSaveable>(std::move(tag), std::vector<std::uint8_t>{1});
    return *run_local(registry->insert_serializable(std::move(s), creator));
  };
  for (auto p : kAllPolicies) {
    SCOPED_TRACE(static_cast<int>(p));
    // Survivors of the previous policy would otherwise appear in this round's list.
    registry->drain_blocking();
    set_policy(p);
    const RegistryKey own_live = insert(run_id, RefLifetime::UntilContextDrop);
    const RegistryKey own_purged = insert(run_id, RefLifetime::UntilSnapshot);
    const RegistryKey unowned = add();
    const RegistryKey others_purgeable = insert(other_run, RefLifetime::UntilSnapshot);
    const RegistryKey others_saveable = insert_saveable(other_run, "mod.Other");
    const RegistryKey others_live = insert(other_run, RefLifetime::UntilContextDrop);

    auto snap = capture();
    // Tested before the policy branch, because the purge and the survivors must be the same
    // whether the capture succeeds or fails.
    EXPECT_FALSE(registry->get_blocking(own_purged));
    // others_purgeable has the UntilSnapshot lifetime and still survives: the purge passes over
    // entries created by another run.
    for (const RegistryKey& k : {own_live, unowned, others_purgeable, others_saveable, others_live}) {
      EXPECT_TRUE(registry->get_blocking(k)) << k.to_string();
    }
    EXPECT_EQ(*run_local(registry->creator_of(others_live)), other_run);
    // Of the six entries, one is purged and three belong to the other run, which leaves these two
    // to be reported.
    const std::vector<std::string> mine = {own_live.to_string(), unowned.to_string()};
    if (p == SessionPausePolicy::HardError) {
      ASSERT_FALSE(snap);
      ASSERT_TRUE(snap.error().is<WorkflowError::SessionRefsNotSerializable>());
      EXPECT_THAT(snap.error().get_if<WorkflowError::SessionRefsNotSerializable>()->keys,
                  UnorderedElementsAreArray(mine));
      // Under HardError there is no snapshot, so the metadata checks below do not apply.
      continue;
    }
    ASSERT_TRUE(snap);
    EXPECT_THAT(snap->metadata.at(std::string(DROPPED_SESSION_REFS_KEY)).get<std::vector<std::string>>(),
                UnorderedElementsAreArray(mine));
    // This run's own entries are plain, so the key could come only from the other run's saveable
    // one.
    EXPECT_FALSE(snap->metadata.contains(std::string(SERIALIZED_SESSION_REFS_KEY)))
        << "another run's serialisable entry is not saved";
  }
}

TEST_F(SnapshotCapture, ExistingDroppedKeyIsReplacedOnlyWhenRefsAreDropped) {
  set_policy(SessionPausePolicy::WarnDrop);
  run_local(ctx.set_metadata(std::string(DROPPED_SESSION_REFS_KEY), json::array({"stale"})));
  // With an empty registry nothing is dropped, so the value already in the metadata is carried
  // over unchanged.
  auto kept = capture();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->metadata.at(std::string(DROPPED_SESSION_REFS_KEY)), json::array({"stale"}));

  const RegistryKey k = add();
  auto replaced = capture();
  ASSERT_TRUE(replaced);
  // The new list takes the place of the old one; "stale" is not kept beside the new key.
  EXPECT_EQ(replaced->metadata.at(std::string(DROPPED_SESSION_REFS_KEY)), json::array({k.to_string()}));
}

// State, collected events and metadata are copied under one hold of the
// context lock: a writer that changes all three in one exclusive hold is never
// seen half-way.
TEST(SnapshotCut, MapsAreOneConsistentCut) {
  auto queue = rt::unbounded_channel<EventEnvelope>();
  auto stream = rt::broadcast_channel<EventBox>(4);
  Context ctx = Context::create(queue.tx, stream.first);
  std::atomic<bool> stop{false};
  std::atomic<bool> writer_done{false};
  // The lambda captures nothing and gets what it needs as parameters, which live in the
  // coroutine's own frame. Captures would live in the lambda object and could be gone by the time
  // the task resumes.
  auto writer = [](Context c, std::atomic<bool>* stop, std::atomic<bool>* done) -> rt::Task<void> {
    for (int n = 1; n <= 20000 && !stop->load(); ++n) {
      // One exclusive hold moves all three maps to step n. After step 5, for example, state and
      // metadata hold 5 and E has five entries, and the reader checks exactly this relation.
      co_await c.with_write([n](ContextInner& in) {
        in.state["n"] = StateValue::json(n);
        in.collected_events["E"].push_back(n);
        in.metadata["n"] = n;
      });
      // Gives other tasks on the runtime a turn after every eighth write.
      if (n % 8 == 0) co_await rt::yield_now();
    }
    // Last use of the test's flags by the writer; the test waits for it before it returns.
    done->store(true);
  };
  rt::Runtime::shared().spawn(writer(ctx, &stop, &writer_done));
  int checked = 0;
  for (int i = 0; i < 100; ++i) {
    auto snap = rt::Runtime::shared().block_on(capture_snapshot(ctx, "wf", Uuid::new_v4()));
    ASSERT_TRUE(snap);
    // A capture may come before the first write, when there is nothing to compare yet.
    if (!snap->metadata.contains("n")) continue;
    const int n = snap->metadata.at("n").get<int>();
    ASSERT_EQ(*snap->context_state.at("n").as_json(), n);
    ASSERT_EQ(snap->collected_events.at("E").size(), std::size_t(n));
    ++checked;
  }
  // Ends the writer early if it has not reached 20000. It reads and sets flags on this stack frame
  // through pointers, so its final store has to be seen before the frame goes away.
  stop = true;
  while (!writer_done.load()) std::this_thread::yield();
  // Without this, the test would pass even if every capture had come before the first write and
  // nothing had been compared.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace drovik::core
