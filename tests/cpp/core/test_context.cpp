/*
 * Exercises the run context: its stored state, live objects, metadata, collected events, event
 * queue, broadcast stream, session registry and retry settings. Apart from the retry test, the
 * tests build a RunChannels, take a Context from it and look at the receiving ends or read values
 * back through the context. Awaitable calls run to completion one at a time through run_local,
 * often beside their blocking or try forms, which must see the same data. The last test instead
 * mixes plain threads with coroutines on the shared run time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/run_local.hpp"
#include "core/context.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/json.hpp"

namespace drovik::core {
namespace {

using json = drovik::Json;

using testing::run_local;

// Holds both ends of the queue and the stream, so a test can read what its context sends. The
// broadcast receiver is created with the channel and is therefore subscribed before anything is
// published.
struct RunChannels {
  rt::Unbounded<EventEnvelope> queue = rt::unbounded_channel<EventEnvelope>();
  std::pair<StreamSender, rt::BroadcastReceiver<EventBox>> stream = rt::broadcast_channel<EventBox>(16);
  Context make() { return Context::create(queue.tx, stream.first); }
};

// The field lets a test write through one handle and see the change through another.
struct Widget {
  int value = 0;
};
// A second type, for asking for an object under a type it was not stored as.
struct Gadget {};

// A type whose JSON conversion fails.
struct Unserializable {};
// Found by argument-dependent lookup when the value is converted. It throws, so the context has to
// turn an exception into an error result.
void to_json(Json&, const Unserializable&) { throw Json::type_error::create(302, "not representable", nullptr); }

// A key holds one form at a time: "k" goes from a JSON object to the bytes 1, 2, 3 and then to a
// native value, and each write replaces the form before it.
TEST(Context, StateFormsReplaceEachOther) {
  RunChannels ch;
  Context ctx = ch.make();
  ASSERT_TRUE(run_local(ctx.set("k", json{{"a", 1}})));
  auto v = run_local(ctx.get_state("k"));
  ASSERT_TRUE(v && v->as_json());
  EXPECT_EQ(*v->as_json(), (json{{"a", 1}}));
  EXPECT_FALSE(run_local(ctx.get_bytes("k"))) << "a Json value has no bytes";

  run_local(ctx.set_bytes("k", Bytes{1, 2, 3}));
  EXPECT_EQ(run_local(ctx.get_bytes("k")), (Bytes{1, 2, 3}));
  EXPECT_EQ(run_local(ctx.get_state("k"))->kind(), StateValue::Kind::Bytes);

  // The native payload is itself a Bytes, yet get_bytes must find nothing: the kind of the stored
  // value decides, not the type of its contents.
  run_local(ctx.set_state_value("k", StateValue::native(Bytes{9})));
  EXPECT_FALSE(run_local(ctx.get_bytes("k"))) << "a Native value has no bytes";
  EXPECT_EQ(*run_local(ctx.get_state("k"))->as_native(), Bytes{9});

  EXPECT_FALSE(run_local(ctx.get_state("absent")));
  EXPECT_FALSE(run_local(ctx.get_bytes("absent")));

  // Values are converted to JSON; non-finite floats become null.
  ASSERT_TRUE(run_local(ctx.set("n", std::numeric_limits<double>::infinity())));
  // The key is present and holds a JSON null, which differs from an absent key, where get_state
  // itself yields nothing.
  EXPECT_TRUE(run_local(ctx.get_state("n"))->as_json()->is_null());
  ASSERT_TRUE(run_local(ctx.set("list", std::vector<int>{1, 2})));
  EXPECT_EQ(*run_local(ctx.get_state("list"))->as_json(), json::array({1, 2}));
}

TEST(Context, SetRefusesValuesWithoutJsonForm) {
  RunChannels ch;
  Context ctx = ch.make();
  auto r = run_local(ctx.set("bad", Unserializable{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Context::set: value must be JSON-serializable");
  // A refused set must store nothing, not even a null under the key.
  EXPECT_FALSE(run_local(ctx.get_state("bad")));
  auto rb = ctx.set_blocking("bad", Unserializable{});
  ASSERT_FALSE(rb);
  // The awaited form was compared with the literal text and this one with the constant, so
  // together they hold both forms to one message.
  EXPECT_EQ(rb.error().display(), CONTEXT_SET_NOT_JSON_ERROR);
}

TEST(Context, LiveObjectsByConcreteType) {
  RunChannels ch;
  Context ctx = ch.make();
  // A context that holds no object yet (as most do) answers every call, and is none the worse for a removal.
  EXPECT_FALSE(run_local(ctx.has_object("obj")));
  EXPECT_FALSE(ctx.has_object_blocking("obj"));
  EXPECT_EQ(run_local(ctx.get_object<Widget>("obj")), nullptr);
  EXPECT_EQ(ctx.get_object_blocking<Widget>("obj"), nullptr);
  run_local(ctx.remove_object("obj"));
  ctx.remove_object_blocking("obj");
  EXPECT_TRUE(run_local(ctx.snapshot_cut()).unsaved_state_keys.empty());
  ctx.set_object_blocking("first", AnyObject::make<Widget>());  // the first object, set by either form, is kept
  EXPECT_TRUE(run_local(ctx.has_object("first")));
  ctx.remove_object_blocking("first");
  EXPECT_FALSE(ctx.has_object_blocking("first"));
  auto w = std::make_shared<Widget>();
  // Watches the object without owning it. The shared_ptr is moved into the context next, which
  // leaves the context as the only owner.
  std::weak_ptr<Widget> first = w;
  run_local(ctx.set_object("obj", AnyObject(std::move(w))));

  auto got = run_local(ctx.get_object<Widget>("obj"));
  ASSERT_NE(got, nullptr);
  got->value = 7;
  EXPECT_EQ(run_local(ctx.get_object<Widget>("obj"))->value, 7) << "reads reach the same object";
  EXPECT_EQ(run_local(ctx.get_object<Gadget>("obj")), nullptr) << "another type yields nothing";
  EXPECT_TRUE(run_local(ctx.has_object("obj")));
  // Drops the test's own reference; with it still held, the object would survive the replacement
  // below and the expiry check would fail.
  got.reset();

  run_local(ctx.set_object("obj", AnyObject::make<Widget>()));
  EXPECT_TRUE(first.expired()) << "replacing releases the first object";

  run_local(ctx.remove_object("absent"));
  run_local(ctx.remove_object("obj"));
  EXPECT_FALSE(run_local(ctx.has_object("obj")));
  EXPECT_EQ(run_local(ctx.get_object<Widget>("obj")), nullptr);
}

TEST(Context, RunIdFromMetadata) {
  RunChannels ch;
  Context ctx = ch.make();
  const Uuid id = Uuid::new_v4();
  struct Case {
    std::optional<json> value;
    bool ok;
  };
  // In order: no entry, a value that is not a string, a string that is not a UUID, and a valid
  // UUID in text form. Only the last gives an id.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {json(5), false}, {json("not-a-uuid"), false}, {json(id.to_string()), true},
  };
  for (const auto& c : cases) {
    MetadataMap m{{"workflow_name", "w"}};
    if (c.value) m["run_id"] = *c.value;
    // Restoring replaces the whole map, so each case starts with its own entries and inherits no
    // run_id from the one before.
    run_local(ctx.restore_metadata(std::move(m)));
    auto r = run_local(ctx.run_id());
    // Must stop the test on a mismatch, because the branches below read either the value or the
    // error.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, id);
    } else {
      EXPECT_EQ(r.error().display(), "run_id must be set in workflow metadata");
    }
    EXPECT_EQ(ctx.run_id_blocking().has_value(), c.ok);
    // A step's call reads the id and the registry together, in place or awaited.
    auto now = ctx.try_step_refs();
    ASSERT_TRUE(now) << "no writer holds the context";
    auto awaited = run_local(ctx.step_refs());
    // Both forms must agree with run_id() on whether there is an id, and must carry the same
    // registry that session_refs() returns, even when the id is missing.
    for (const auto& refs : {*now, awaited}) {
      EXPECT_EQ(refs.run_id.has_value(), c.ok);
      if (c.ok) EXPECT_EQ(*refs.run_id, id);
      EXPECT_EQ(refs.registry, run_local(ctx.session_refs()));
    }
  }
}

TEST(Context, MetadataRestoreReplacesWholeMap) {
  RunChannels ch;
  Context ctx = ch.make();
  run_local(ctx.set_metadata("old", 1));
  run_local(ctx.set_metadata("kept", 2));
  // A merge would also turn "kept" from 2 into 3, but it would leave "old" in place; the missing
  // "old" shows that the map was replaced.
  run_local(ctx.restore_metadata(MetadataMap{{"kept", 3}}));
  auto m = run_local(ctx.snapshot_metadata());
  EXPECT_FALSE(m.contains("old"));
  EXPECT_EQ(m.at("kept"), 3);

  run_local(ctx.restore_state(StateMap{{"s", StateValue::json(1)}}));
  // State follows the same rule: restoring an empty map clears "s" instead of changing nothing.
  run_local(ctx.restore_state(StateMap{}));
  EXPECT_TRUE(run_local(ctx.snapshot_state()).empty());
}

TEST(Context, CollectedEventsKeepOrderPerType) {
  RunChannels ch;
  Context ctx = ch.make();
  // Events are grouped by type and keep their arrival order within it: A(1), B, A(2) gives [1, 2]
  // under "A", though B came between. A DynamicEvent is stored as its bare data, while
  // StartEvent(3) becomes {"data": 3}.
  run_local(ctx.collect_event(DynamicEvent("A", 1)));
  run_local(ctx.collect_event(DynamicEvent("B", json{{"x", 1}})));
  run_local(ctx.collect_event(DynamicEvent("A", 2)));
  ctx.collect_event_blocking(StartEvent(3));
  auto c = run_local(ctx.snapshot_collected_events());
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.at("A"), (std::vector<json>{1, 2}));
  EXPECT_EQ(c.at("B"), (std::vector<json>{json{{"x", 1}}}));
  EXPECT_EQ(c.at("drovik::StartEvent"), (std::vector<json>{json{{"data", 3}}}));
}

// The in-place exclusive hold is taken only on a free lock, so it never
// overtakes or joins a hold in progress.
TEST(Context, TryWithWriteRunsOnlyOnAFreeLock) {
  RunChannels ch;
  Context ctx = ch.make();
  EXPECT_TRUE(ctx.try_with_write([](ContextInner& in) { in.metadata["a"] = 1; }));
  // Returns whether the inner attempt ran. The surrounding with_read already holds the lock, so
  // the attempt must give up at once; waiting for the lock here could never end, since the holder
  // is the one waiting.
  const auto ran_inside = [&ctx](const ContextInner&) {
    return ctx.try_with_write([](ContextInner& in) { in.metadata["b"] = 2; });
  };
  EXPECT_FALSE(run_local(ctx.with_read(ran_inside)));
  // Only "a" is there, so the refused closure was not run at all.
  EXPECT_EQ(run_local(ctx.snapshot_metadata()), (MetadataMap{{"a", 1}}));
}

TEST(Context, TrySendAndPublishOnlyOnAFreeLock) {
  RunChannels ch;
  Context ctx = ch.make();
  BoxedEvent routed = std::make_unique<DynamicEvent>("X", 1);
  BoxedEvent shown = std::make_unique<DynamicEvent>("Y", 2);
  // While a writer holds the lock both refuse and keep their event for the waiting form.
  const auto tried_inside = [&](const ContextInner&) {
    // The second call is reached only if the first returns false, so a false result means that
    // both refused.
    return ctx.try_send_event(routed) || ctx.try_publish_event(shown);
  };
  EXPECT_FALSE(run_local(ctx.with_write(tried_inside)));
  // The try forms take the pointer by reference and may empty it only on success. After a refusal
  // the caller still owns the event and can pass it to the waiting form.
  ASSERT_TRUE(routed && shown);
  EventEnvelope env(nullptr);
  // A refusal must not leave a half-done send behind, so the queue is still empty. The envelope
  // made from nullptr is just a target for try_recv to fill.
  EXPECT_EQ(ch.queue.rx.try_recv(env), rt::TryRecv::Empty);
  // On a free lock they are done at once.
  EXPECT_TRUE(ctx.try_send_event(routed));
  EXPECT_TRUE(ctx.try_publish_event(shown));
  ASSERT_EQ(ch.queue.rx.try_recv(env), rt::TryRecv::Value);
  EXPECT_EQ(env.event->event_type(), "X");
  auto item = ch.stream.second.try_recv();
  ASSERT_EQ(item.kind, rt::BroadcastItem<EventBox>::Value);
  EXPECT_EQ((*item.value)->event_type(), "Y");
}

TEST(Context, SendAndPublish) {
  RunChannels ch;
  Context ctx = ch.make();
  run_local(ctx.send_event(DynamicEvent("X", 1)));
  EventEnvelope env(nullptr);
  ASSERT_EQ(ch.queue.rx.try_recv(env), rt::TryRecv::Value);
  EXPECT_EQ(env.event->event_type(), "X");
  // An event sent through the context directly names no step as its source.
  EXPECT_FALSE(env.source_step.has_value());

  // Published events reach subscribers and are not routed.
  run_local(ctx.publish_event(StopEvent(json("done"))));
  auto item = ch.stream.second.try_recv();
  ASSERT_EQ(item.kind, rt::BroadcastItem<EventBox>::Value);
  EXPECT_EQ((*item.value)->to_json(), (json{{"result", "done"}}));
  // The queue was emptied by the receive above, so anything found here would have come from the
  // publish.
  EXPECT_EQ(ch.queue.rx.try_recv(env), rt::TryRecv::Empty);

  // No subscriber, closed queue: both return normally and the events are lost.
  ch.stream.second = rt::BroadcastReceiver<EventBox>();
  run_local(ctx.publish_event(StopEvent(1)));
  ctx.publish_event_blocking(std::make_unique<StopEvent>(1));
  // Assigning an empty receiver discards the queue's only receiving end while the context still
  // holds a sender.
  ch.queue.rx = rt::Receiver<EventEnvelope>();
  run_local(ctx.send_event(DynamicEvent("lost", 1)));
  ctx.send_event_blocking(std::make_unique<DynamicEvent>("lost", 1));
}

TEST(Context, RegistryOwnershipAndSharedInterior) {
  RunChannels ch;
  Context own = ch.make();
  auto shared_reg = SessionRefRegistry::create();
  // Contexts a and b are given one registry and do not own it, while the plain create gives a
  // context a registry of its own.
  Context a = Context::create_with_registry(ch.queue.tx, ch.stream.first, shared_reg);
  Context b = Context::create_with_registry(ch.queue.tx, ch.stream.first, shared_reg);

  EXPECT_TRUE(run_local(own.owns_registry()));
  EXPECT_FALSE(run_local(a.owns_registry()));
  EXPECT_NE(run_local(own.session_refs()), shared_reg);
  EXPECT_EQ(run_local(a.session_refs()), shared_reg);

  // The inner run_local fetches the registry and the outer one runs the insert on it. The key must
  // then resolve through b but not through own.
  auto key = run_local(run_local(a.session_refs())->insert(AnyObject::make<Widget>()));
  ASSERT_TRUE(key);
  EXPECT_TRUE(run_local(run_local(b.session_refs())->get(*key)).has_value()) << "shared with every holder";
  EXPECT_FALSE(run_local(run_local(own.session_refs())->get(*key)).has_value());

  // Copies share the interior but carry their own retry handles.
  Context copy = own;
  EXPECT_TRUE(copy.same_run(own));
  // Both were made with the same queue and stream, so sharing channels does not make two contexts
  // the same run; sharing the interior does.
  EXPECT_FALSE(copy.same_run(a));
  // The retry handles are a plain member of each copy, so setting one here leaves the original's
  // null, unlike the metadata written below.
  copy.retry.step = std::make_shared<const RetryConfig>(RetryConfig{.max_retries = 9});
  EXPECT_EQ(own.retry.step, nullptr);
  run_local(copy.set_metadata("seen", true));
  EXPECT_TRUE(run_local(own.snapshot_metadata()).contains("seen"));

  EXPECT_EQ(run_local(own.session_pause_policy()), SessionPausePolicy::PickleOrError);
  run_local(copy.set_session_pause_policy(SessionPausePolicy::HardError));
  EXPECT_EQ(own.session_pause_policy_blocking(), SessionPausePolicy::HardError);
}

// Layers are added from weakest to strongest without clearing the earlier ones, so each step shows
// an override: with provider 1 and pipeline 2 set, the result is 2. The order is provider,
// pipeline, workflow, step, and then the config passed to resolve().
TEST(Context, RetryStackPrecedence) {
  auto cfg = [](std::uint32_t n) { return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = n}); };
  RetryStack s;
  EXPECT_EQ(s.resolve(), RetryConfig{});
  // Spells the defaults out, since the check above would hold whatever values they had.
  EXPECT_EQ(RetryConfig{}, (RetryConfig{3, 1000, 30000, true, true}));
  s.provider = cfg(1);
  EXPECT_EQ(s.resolve().max_retries, 1u);
  s.pipeline = cfg(2);
  EXPECT_EQ(s.resolve().max_retries, 2u);
  s.workflow = cfg(3);
  EXPECT_EQ(s.resolve().max_retries, 3u);
  s.step = cfg(4);
  EXPECT_EQ(s.resolve().max_retries, 4u);
  EXPECT_EQ(s.resolve(cfg(5)).max_retries, 5u);
}

// Plain threads (the blocking path) and coroutines on the shared run time use
// the one lock together; nothing is lost and nothing deadlocks.
TEST(Context, BlockingAndAsyncAccessTogether) {
  RunChannels ch;
  Context ctx = ch.make();
  constexpr int kThreads = 4, kPerThread = 100, kTasks = 4;
  std::atomic<int> tasks_done{0};
  for (int t = 0; t < kTasks; ++t) {
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends while the coroutine may still be running.
    rt::Runtime::shared().spawn([](Context c, int t, std::atomic<int>* done) -> rt::Task<void> {
      for (int i = 0; i < kPerThread; ++i) {
        co_await c.set_metadata("task" + std::to_string(t) + "_" + std::to_string(i), i);
        (void)co_await c.get_state("thread0_0");
      }
      // Counted after the last write, so a count of kTasks means that all metadata is stored. The
      // pointer stays valid because the test waits for that count before it returns.
      done->fetch_add(1);
    }(ctx, t, &tasks_done));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([ctx, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "thread" + std::to_string(t) + "_" + std::to_string(i);
        // A failed ASSERT in here returns from this thread's function only; the other threads and
        // the test body go on.
        ASSERT_TRUE(ctx.set_blocking(key, i));
        auto v = ctx.get_state_blocking(key);
        ASSERT_TRUE(v && v->as_json());
        EXPECT_EQ(*v->as_json(), i);
        (void)ctx.snapshot_metadata_blocking();
      }
    });
  }
  for (auto& th : threads) th.join();
  while (tasks_done.load() < kTasks) std::this_thread::yield();
  // Threads write only state and tasks only metadata, each under keys of its own, so both maps
  // must end with 4 * 100 = 400 entries. A lost write would show as a smaller count.
  EXPECT_EQ(rt::Runtime::shared().block_on(ctx.snapshot_state()).size(), std::size_t(kThreads * kPerThread));
  EXPECT_EQ(ctx.snapshot_metadata_blocking().size(), std::size_t(kTasks * kPerThread));
}

}  // namespace
}  // namespace drovik::core
