/*
 * Exercises the lookup tables behind events and steps, and the slot that holds a thread's current
 * session registry. Interned names, event readers and step builders outlive a single test, so the
 * tests register under names of their own, and checks that need an untouched table run in a child
 * process. The slot tests rely on nested scopes, which put back the previous registry as they end,
 * and on fresh threads, which start with an empty slot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "core/event_registry.hpp"
#include "core/session_ref.hpp"
#include "core/step_registry.hpp"
#include "core/workflow.hpp"
#include "runtime/json.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::core {
namespace {

using json = drovik::Json;

TEST(EventRegistry, InternReturnsEqualProcessLifetimeText) {
  std::string_view first;
  {
    // The source string is overwritten and then destroyed, so a returned view that still pointed
    // into it would fail the comparison after this block.
    std::string name = "MyEvent";
    first = intern_event_type(name);
    name.assign("clobbered");
  }
  EXPECT_EQ(first, "MyEvent");
  EXPECT_EQ(intern_event_type("MyEvent"), "MyEvent");
  EXPECT_EQ(intern_event_type(""), "");

  // Many threads race to intern the same new names (long enough to live on
  // the heap): every caller gets an equal text, and no copy is left behind
  // unreachable (the leak checker runs at exit).
  constexpr int kThreads = 8, kNames = 300;
  auto name_of = [](int i) { return "a.rather.long.event.type.name." + std::to_string(i); };
  // Start gate: each thread adds one and spins until the count reaches 8, so that the interning
  // loops overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string_view>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // No lock is needed for the results: got is sized beforehand and thread t appends to got[t]
      // alone. The names are temporaries, so the stored views stay valid only if interning keeps
      // its own text.
      for (int i = 0; i < kNames; ++i) got[t].push_back(intern_event_type(name_of(i)));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& list : got) {
    for (int i = 0; i < kNames; ++i) EXPECT_EQ(list[i], name_of(i));
  }
}

// Readers for the tests below: accept only objects with a numeric "n".
BoxedEvent read_first(Json data) {
  // A null return is how a reader refuses a payload. The object test comes first so that the key
  // lookups run on objects only.
  if (!data.is_object() || !data.contains("n") || !data["n"].is_number()) return nullptr;
  return std::make_unique<DynamicEvent>("first", std::move(data));
}
// Accepts any payload, even a bare string that read_first would refuse.
BoxedEvent read_second(Json data) { return std::make_unique<DynamicEvent>("second", std::move(data)); }

TEST(EventRegistry, ReaderLookupRefusalAndReplacement) {
  const std::string_view name = intern_event_type("test::Replaceable");
  EXPECT_EQ(try_deserialize_event(name, json{{"n", 1}}), nullptr) << "nothing registered yet";

  register_event_deserializer(name, &read_first);
  auto ok = try_deserialize_event(name, json{{"n", 1}});
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->to_json(), (json{{"n", 1}}));
  // The cast is valid because both readers build a DynamicEvent. Its type name is the reader's
  // own, not the registered one, and so tells which reader ran.
  EXPECT_EQ(static_cast<const DynamicEvent*>(ok.get())->type_name(), "first");
  EXPECT_EQ(try_deserialize_event(name, json{{"n", "x"}}), nullptr) << "reader refuses";

  // Registering the same name again replaces the reader; the string payload below gets through
  // only if read_first is gone.
  register_event_deserializer(name, &read_second);
  auto replaced = try_deserialize_event(name, json("anything"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(static_cast<const DynamicEvent*>(replaced.get())->type_name(), "second");

  // Start events never have a reader.
  EXPECT_EQ(try_deserialize_event("drovik::StartEvent", json{{"data", 1}}), nullptr);
}

// The built-in readers appear on the first call of the type-name accessors.
// Checked in a fresh process (a death-test child re-runs the binary), since
// other tests of this binary route events and so register them.
int built_in_readers_appear_lazily() {
  const json request{{"request_id", "r"}, {"prompt", "p"}, {"metadata", nullptr}};
  // Both lookups have to fail before any accessor has run, so this check must stay first. The
  // result builds up in ok, and after a failure the short-circuit skips the later accessor calls.
  bool ok = try_deserialize_event("drovik::StopEvent", json{{"result", 1}}) == nullptr &&
            try_deserialize_event("drovik::InputRequestEvent", request) == nullptr;
  // The accessor call matters for its side effect: it makes the StopEvent reader available to the
  // next lookup.
  ok = ok && StopEvent::event_type_name() == "drovik::StopEvent";
  auto stop = try_deserialize_event("drovik::StopEvent", json{{"result", 1}});
  ok = ok && stop && stop->as<StopEvent>() && stop->as<StopEvent>()->result == json(1);
  ok = ok && try_deserialize_event("drovik::StopEvent", json::array({1, 2})) == nullptr;
  // Still null after the StopEvent accessor: one accessor does not register the other event's
  // reader.
  ok = ok && try_deserialize_event("drovik::InputRequestEvent", request) == nullptr;
  ok = ok && InputRequestEvent::event_type_name() == "drovik::InputRequestEvent";
  // The array form fills the fields by position, request_id, prompt, metadata, so the 7 ends up in
  // metadata.
  auto req = try_deserialize_event("drovik::InputRequestEvent", json::array({"r", "p", 7}));
  ok = ok && req && req->as<InputRequestEvent>() && req->as<InputRequestEvent>()->metadata == json(7);
  return ok ? 0 : 1;
}

TEST(EventRegistry, BuiltInReadersRegisterOnFirstAccessorCall) {
  // The threadsafe style runs the binary anew for the child. A plain fork would inherit whatever
  // readers earlier tests had registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(built_in_readers_appear_lazily()), ::testing::ExitedWithCode(0), "");
}

// ---- session registry slot

TEST(SessionRegistrySlot, ScopesInstallAndRestorePerThread) {
  auto outer = SessionRefRegistry::create();
  auto inner = SessionRefRegistry::create();
  SessionRegistrySlot* slot = session_registry_slot();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->current(), nullptr);
  {
    auto s1 = SessionRegistryScope::install(outer);
    ASSERT_TRUE(s1);
    EXPECT_EQ(slot->current(), outer);
    {
      auto s2 = SessionRegistryScope::install(inner);
      ASSERT_TRUE(s2);
      EXPECT_EQ(slot->current(), inner);
      // A new thread sees an empty slot although two scopes are open on this one.
      std::thread([] { EXPECT_EQ(session_registry_slot()->current(), nullptr); }).join();
    }
    EXPECT_EQ(slot->current(), outer);
    {
      // While a borrow is alive, install fails with an error and leaves the current registry as it
      // was. The borrow ends with this block, before s1 has to restore the slot.
      SessionRegistryBorrow borrow(*slot);
      auto refused = SessionRegistryScope::install(inner);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), SLOT_BORROWED_ERROR);
      EXPECT_EQ(borrow.registry(), outer);
    }
  }
  EXPECT_EQ(slot->current(), nullptr);

  auto r = with_session_registry(inner, [&] { return slot->current() == inner; });
  // Two layers are checked: r says whether the install worked, and *r is the value the callback
  // returned.
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(slot->current(), nullptr);
}

// Runs its check in the destructor, that is, during thread exit, and reports through the pointer.
// With the pointer unset it does nothing.
struct TeardownProbe {
  bool* saw_nothing = nullptr;
  ~TeardownProbe() {
    if (saw_nothing) *saw_nothing = session_registry_slot() == nullptr &&
                                    !SessionRegistryScope::install(SessionRefRegistry::create());
  }
};

TEST(SessionRegistrySlot, GoneDuringThreadTeardown) {
  bool saw_nothing = false;
  std::thread([&] {
    // Constructed before the slot's cell, so destroyed after it.
    thread_local TeardownProbe probe;
    probe.saw_nothing = &saw_nothing;
    // This first access creates the slot's cell after the probe. Thread-locals are destroyed in
    // reverse order, so the probe's destructor finds the cell gone.
    ASSERT_NE(session_registry_slot(), nullptr);
  }).join();
  EXPECT_TRUE(saw_nothing);
}

// ---- step-builder registry

StepRegistration build_limited() {
  StepRegistration r;
  r.name = "limited";
  r.accepts = {intern_event_type("A")};
  r.max_concurrency = 2;
  // Made anew on each call, so two registrations built here never share permits.
  r.semaphore = std::make_shared<rt::Semaphore>(2);
  return r;
}
StepRegistration build_plain() {
  StepRegistration r;
  r.name = "plain";
  return r;
}

TEST(StepRegistry, LookupRunsTheBuilderEachTime) {
  EXPECT_FALSE(lookup_step_builder("never-registered").has_value());

  // True means the id was new; replacing an existing builder returns false, as checked further
  // down.
  EXPECT_TRUE(register_step_builder("test.limited", &build_limited));
  auto a = lookup_step_builder("test.limited");
  auto b = lookup_step_builder("test.limited");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "limited");
  ASSERT_TRUE(a->semaphore && b->semaphore);
  EXPECT_NE(a->semaphore, b->semaphore) << "each lookup builds its own registration";

  // A second registration under the same id replaces the builder.
  EXPECT_FALSE(register_step_builder("test.limited", &build_plain));
  auto c = lookup_step_builder("test.limited");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "plain");

  EXPECT_THAT(registered_step_ids(), ::testing::Contains("test.limited"));
}

int fresh_registry_is_empty() {
  bool ok = registered_step_ids().empty() && !lookup_step_builder("x").has_value();
  register_step_builder("one", &build_plain);
  register_step_builder("two", &build_plain);
  auto ids = registered_step_ids();
  // Sorted first, so the test does not depend on the order in which ids are returned.
  std::sort(ids.begin(), ids.end());
  ok = ok && ids == std::vector<std::string_view>{"one", "two"};
  return ok ? 0 : 1;
}

TEST(StepRegistry, FreshProcessHasNoIds) {
  // As above, the child has to start as a new process, since other tests register step ids in this
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(fresh_registry_is_empty()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drovik::core
