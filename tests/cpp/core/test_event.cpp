/*
 * Checks the event model: the names and JSON forms of events, the readers that accept or refuse
 * JSON, cloning, and the envelopes and saved records built around an event. Most tests build an
 * event, pass it through a clone, a box, a reader or a saved record, and compare what comes out by
 * value, and by address where sharing matters. Tables of cases drive the format and reader tests,
 * with SCOPED_TRACE naming the failing row. The twin test alone uses file-level state: g_released
 * must point at a live vector whenever a release callback can run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/event_registry.hpp"
#include "core/progress_event.hpp"
#include "core/snapshot.hpp"
#include "runtime/json.hpp"

namespace drovik::core {
namespace {

using json = drovik::Json;

// One row of the JSON table. The row holds a factory instead of an event, so the event is built
// inside the loop under that row's trace.
struct JsonCase {
  const char* name;
  std::function<BoxedEvent()> make;
  std::string_view type;
  json expected;
  std::string text;  // dump of to_json (key order)
};

// The last row gives a DynamicEvent the name of a built-in type: name and JSON then match a
// StopEvent's, although the concrete type differs.
TEST(EventModel, TypeNamesAndJsonForms) {
  const std::vector<JsonCase> cases = {
      {"start", [] { return std::make_unique<StartEvent>(json{{"x", 1}}); }, "drovik::StartEvent",
       json{{"data", {{"x", 1}}}}, R"({"data":{"x":1}})"},
      {"stop null", [] { return std::make_unique<StopEvent>(nullptr); }, "drovik::StopEvent", json{{"result", nullptr}},
       R"({"result":null})"},
      {"input request", [] { return std::make_unique<InputRequestEvent>("r1", "Name?", json{{"k", true}}); },
       "drovik::InputRequestEvent", json{{"request_id", "r1"}, {"prompt", "Name?"}, {"metadata", {{"k", true}}}},
       R"({"metadata":{"k":true},"prompt":"Name?","request_id":"r1"})"},
      {"input response", [] { return std::make_unique<InputResponseEvent>("r1", json("Ann")); },
       "drovik::InputResponseEvent", json{{"request_id", "r1"}, {"response", "Ann"}},
       R"({"request_id":"r1","response":"Ann"})"},
      {"dynamic scalar", [] { return std::make_unique<DynamicEvent>("MyEvent", json(5)); }, "MyEvent", json(5), "5"},
      {"dynamic with stop name", [] { return std::make_unique<DynamicEvent>("drovik::StopEvent", json{{"result", 2}}); },
       "drovik::StopEvent", json{{"result", 2}}, R"({"result":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = c.make();
    EXPECT_EQ(ev->event_type(), c.type);
    EXPECT_EQ(ev->to_json(), c.expected);
    // Comparing the values above ignores the order in which keys were written; the text pins it.
    // The input request row lists request_id first, yet its dump must start with metadata, then
    // prompt, then request_id.
    EXPECT_EQ(ev->to_json().dump(), c.text);
    // to_json copies: calling it twice gives the same value
    EXPECT_EQ(ev->to_json(), ev->to_json());
  }
}

TEST(EventModel, DynamicEventNameIsPooledAndStable) {
  std::string_view name;
  {
    // The name is built at run time and its string dies with this block, so a view into the
    // caller's buffer would dangle at the checks below.
    std::string owner = "Temp" + std::to_string(42);
    DynamicEvent ev(owner, nullptr);
    name = ev.event_type();
  }
  // The pooled text outlives the event and the caller's string.
  EXPECT_EQ(name, "Temp42");
  // Compares addresses, not text: a second event with an equal name must get the very same pooled
  // characters, even though its data is 1 where the first had null.
  EXPECT_EQ(DynamicEvent("Temp42", 1).event_type().data(), name.data());
}

// What each released twin carried (twins are ints here); a release of the other kind records the value negated.
std::vector<int>* g_released = nullptr;
// The callback gets nothing but the twin pointer, so it reports through g_released. Its address
// also serves as the twin's kind: take_twin hands a twin over just when asked with the function it
// was set with.
void release_twin(void* p) noexcept { g_released->push_back(*static_cast<int*>(p)); }
void release_other_twin(void* p) noexcept { g_released->push_back(-*static_cast<int*>(p)); }

TEST(EventModel, DynamicEventTwinGoesWithThatEventAlone) {
  std::vector<int> released;
  g_released = &released;
  // Declared outside the inner blocks because the events keep raw pointers to these ints, and the
  // release callbacks read them when an event is destroyed.
  int a = 1, b = 2, c = 3, d = 4, e = 5;
  auto data = std::make_shared<const json>(json{{"i", 1}});
  {
    DynamicEvent ev("twin", data);
    ev.set_twin(&a, &release_twin);
    DynamicEvent copy(ev);  // a copy carries none
    EXPECT_EQ(copy.take_twin(&release_twin), nullptr);
    EXPECT_EQ(ev.take_twin(&release_other_twin), nullptr);  // asked as another kind: kept
    EXPECT_EQ(ev.take_twin(&release_twin), &a);             // handed over, not released
    EXPECT_EQ(ev.take_twin(&release_twin), nullptr);
    ev.set_twin(&b, &release_twin);
    ev.set_twin(&c, &release_twin);  // replaces b, which is released
    // The twin a is missing here because take_twin passed it to the caller; b, replaced by c, is
    // the one release so far.
    EXPECT_EQ(released, std::vector<int>{2});
    (void)ev.data_mut();  // the data changes: the twin showed it as it was
    EXPECT_EQ(released, (std::vector<int>{2, 3}));
    EXPECT_EQ(ev.take_twin(&release_twin), nullptr);
    ev.set_twin(&d, &release_twin);
  }  // d goes with its event
  EXPECT_EQ(released, (std::vector<int>{2, 3, 4}));
  {
    auto boxed = std::make_unique<DynamicEvent>("twin", data);
    boxed->set_twin(&e, &release_other_twin);
    EventBox box(std::move(boxed));
    EventBox clone(box);  // what a second reader of a stream gets
    // The box returned by take() lives until the end of this full expression, so the reference
    // stays valid for the call. The null result shows that copying an EventBox leaves the twin
    // behind, as copying the event does.
    EXPECT_EQ(static_cast<DynamicEvent&>(*std::move(clone).take()).take_twin(&release_other_twin), nullptr);
  }
  // A single -5 means the original box released e once; a clone sharing the twin would have added
  // a second.
  EXPECT_EQ(released, (std::vector<int>{2, 3, 4, -5}));
  // The vector is a local of this test, so the global must not keep its address after the return.
  g_released = nullptr;
}

// The reader accepts an object with a result key, ignoring other keys, or an array of exactly one
// element. Everything else in the table is refused, including the bare string "result".
TEST(EventModel, StopReaderShapes) {
  struct Case {
    json data;
    // An empty optional means the reader must refuse the data, while json(nullptr) means it must
    // accept it and yield a null result.
    std::optional<json> result;
  };
  const std::vector<Case> cases = {
      {json::array({1}), json(1)},
      {json::array({1, 2}), std::nullopt},
      {json::array(), std::nullopt},
      {json::object(), std::nullopt},
      {json{{"result", 1}, {"extra", 2}}, json(1)},
      {json{{"result", nullptr}}, json(nullptr)},
      {json{{"value", 5}}, std::nullopt},
      {json(5), std::nullopt},
      {json("result"), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto ev = StopEvent::from_json(c.data);
    // Stops the test on a mismatch, so that *c.result below is read just when the row has a value.
    ASSERT_EQ(ev.has_value(), c.result.has_value());
    if (ev) {
      EXPECT_EQ(ev->result, *c.result);
    }
  }
}

// An object needs a string request_id, and a prompt that is present must be a string or null;
// unknown keys are ignored. An array is read by position as id, prompt and metadata, and must have
// exactly three elements, so a trailing null cannot be left out there.
TEST(EventModel, InputRequestReaderShapes) {
  struct Case {
    json data;
    bool ok;
  };
  const std::vector<Case> cases = {
      {json{{"request_id", "r"}, {"prompt", "p"}}, true},  // metadata missing: null
      {json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", nullptr}}, true},
      {json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", {1, 2}}, {"other", 1}}, true},
      {json{{"request_id", 7}, {"prompt", "p"}, {"metadata", nullptr}}, false},
      {json{{"request_id", "r"}, {"prompt", json::array()}, {"metadata", nullptr}}, false},
      {json::array({"r", "p", nullptr}), true},
      {json::array({"r", "p"}), false},
      {json::array({"r", "p", 1, 2}), false},
      {json::array({1, "p", nullptr}), false},
      {json("r"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto ev = InputRequestEvent::from_json(c.data);
    ASSERT_EQ(ev.has_value(), c.ok);
    if (ev) {
      // The accepted rows all use "r" and "p", so fixed values serve for both the object and the
      // array form.
      EXPECT_EQ(ev->request_id, "r");
      EXPECT_EQ(ev->prompt, "p");
    }
  }
  // Only the id is required: the prompt defaults to "" (also for null) and the metadata to null.
  for (const json& bare : {json{{"request_id", "r"}}, json{{"request_id", "r"}, {"prompt", nullptr}}}) {
    auto ev = InputRequestEvent::from_json(bare);
    ASSERT_TRUE(ev) << bare.dump();
    EXPECT_EQ(ev->prompt, "");
    EXPECT_TRUE(ev->metadata.is_null());
  }
  EXPECT_FALSE(InputRequestEvent::from_json(json{{"prompt", "p"}, {"metadata", nullptr}}));
  auto full = InputRequestEvent::from_json(json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", {{"a", 1}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->metadata, (json{{"a", 1}}));
}

// Shared data is handed on without a copy and never changes under any holder: a change through data_mut()
// makes the changed event's data its own first.
TEST(EventModel, SharedDataIsCopiedOnWrite) {
  auto shared = std::make_shared<const json>(json{{"i", 1}});
  DynamicEvent a("Shared", shared);
  BoxedEvent b = a.clone_boxed();
  // Equal addresses show that neither building the event from the shared pointer nor cloning it
  // copied the JSON.
  EXPECT_EQ(&a.data(), shared.get());
  EXPECT_EQ(&static_cast<const DynamicEvent&>(*b).data(), shared.get());
  EXPECT_EQ(a.event_type(), "Shared");

  // The document has three holders here: shared, a and b. The write moves a to its own copy
  // holding i = 2, while shared and b still read i = 1.
  a.data_mut()["i"] = 2;
  EXPECT_EQ(a.data(), (json{{"i", 2}}));
  EXPECT_EQ(a.data_if_shared(), nullptr);
  EXPECT_EQ(*shared, (json{{"i", 1}}));
  EXPECT_EQ(b->to_json(), (json{{"i", 1}}));

  // The event's own data becomes shareable in place: the event reads the same, and later holders share it.
  DynamicEvent own("Own", json{{"k", "v"}});
  auto handed = own.shared_data();
  EXPECT_EQ(*handed, (json{{"k", "v"}}));
  EXPECT_EQ(&own.data(), handed.get());
  // A second call returns the same pointer, so the move into shared storage happens once and later
  // calls reuse it.
  EXPECT_EQ(own.shared_data(), handed);

  // A null literal is JSON null, not a missing shared value.
  DynamicEvent null_data("N", nullptr);
  EXPECT_TRUE(null_data.data().is_null());
}

TEST(EventModel, TypeIdentityAndDeepClone) {
  DynamicEvent original("Thing", json{{"list", {1, 2, 3}}});
  BoxedEvent copy = original.clone_boxed();
  // Changed after the clone was made: the original's list becomes 1, 2, 3, 4 and the clone must
  // still show 1, 2, 3.
  original.data_mut()["list"].push_back(4);

  ASSERT_TRUE(copy->is<DynamicEvent>());
  EXPECT_EQ(copy->as<StopEvent>(), nullptr);
  // These are two separate objects with equal as_any values, and a StopEvent's differs, so the
  // value identifies the concrete type and not the instance.
  EXPECT_EQ(copy->as_any(), original.as_any());
  EXPECT_NE(copy->as_any(), StopEvent().as_any());
  EXPECT_EQ(copy->to_json(), (json{{"list", {1, 2, 3}}}));
  EXPECT_EQ(copy->event_type(), "Thing");

  // Every built-in clones to its own concrete type.
  std::vector<BoxedEvent> all;
  all.push_back(std::make_unique<StartEvent>(1));
  all.push_back(std::make_unique<StopEvent>(2));
  all.push_back(std::make_unique<InputRequestEvent>("a", "b", 3));
  all.push_back(std::make_unique<InputResponseEvent>("a", 4));
  // The run id is random, so equal JSON and debug text below mean that the clone carried it over
  // instead of drawing a new one.
  all.push_back(std::make_unique<ProgressEvent>(ProgressKind::Stage, 1, 2, 50.0f, "s", Uuid::new_v4()));
  for (const auto& e : all) {
    auto c = e->clone_boxed();
    EXPECT_NE(c.get(), e.get());
    EXPECT_EQ(c->as_any(), e->as_any());
    EXPECT_EQ(c->to_json(), e->to_json());
    EXPECT_EQ(c->debug(), e->debug());
  }
}

TEST(EventModel, EventBoxCopiesAreIndependentClones) {
  EventBox a(StopEvent(json{{"x", 1}}));
  EventBox b = a;
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(b->to_json(), a->to_json());
  BoxedEvent taken = std::move(b).take();
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->is<StopEvent>());
  // Copying must also work with nothing inside: there is no event to clone, and the copy is empty
  // too.
  EventBox empty;
  EventBox empty_copy = empty;
  EXPECT_FALSE(empty_copy);
}

TEST(EventModel, DebugText) {
  EXPECT_EQ(StopEvent(json{{"a", "x\"y"}}).debug(), R"(StopEvent { result: Object {"a": String("x\"y")} })");
  EXPECT_EQ(InputRequestEvent("r\n1", "p", nullptr).debug(),
            R"(InputRequestEvent { request_id: "r\n1", prompt: "p", metadata: Null })");
  EXPECT_EQ(DynamicEvent("E", json::array({true, 1.5, -2})).debug(),
            R"(DynamicEvent { event_type: "E", data: Array [Bool(true), Number(1.5), Number(-2)] })");
  EXPECT_EQ(debug_quote(std::string("a\\b\t\x01", 6)), R"("a\\b\t\u{1}\0")");
}

TEST(EventEnvelope, FreshIdAndTimestampPerEnvelope) {
  // Taken before the envelopes exist, so their timestamps can be checked against a lower bound.
  const UtcTime before = utc_now();
  StopEvent ev(1);
  EventEnvelope a(ev.clone_boxed());
  EventEnvelope b(ev.clone_boxed(), "step_a");
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id(), a.id()) << "an envelope keeps the id it first gave";
  EXPECT_FALSE(a.source_step.has_value());
  EXPECT_EQ(b.source_step, "step_a");
  EXPECT_GE(a.timestamp, before);
  for (const auto* env : {&a, &b}) {
    // Byte 6 carries the version in its upper four bits, so 0x4a >> 4 gives 4. Byte 8 carries the
    // variant in its top two bits, so 0x80 to 0xbf shifted right by 6 gives 2.
    const auto& bytes = env->id().bytes;
    EXPECT_EQ(bytes[6] >> 4, 4) << "version nibble";
    EXPECT_EQ(bytes[8] >> 6, 2) << "RFC 4122 variant";
  }
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 1000 means that no two envelopes of the same event
  // shared an id.
  for (int i = 0; i < 1000; ++i) ids.insert(EventEnvelope(ev.clone_boxed()).id().to_string());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(EventModel, SavedEventsComeBackByName) {
  // Saving an event takes its name, JSON form and source step; reading it back
  // without a typed reader gives a DynamicEvent with the same name and data,
  // which saves to the same record again.
  const std::vector<BoxedEvent> events = [] {
    std::vector<BoxedEvent> v;
    v.push_back(std::make_unique<StartEvent>(json{{"q", "hi"}}));
    v.push_back(std::make_unique<InputResponseEvent>("r", 1));
    v.push_back(std::make_unique<ProgressEvent>(ProgressKind::Workflow, 3, std::nullopt, std::nullopt, "s",
                                                Uuid::new_v4()));
    return v;
  }();
  for (const auto& ev : events) {
    SCOPED_TRACE(std::string(ev->event_type()));
    EventEnvelope env(ev->clone_boxed(), "src");
    SerializedEvent saved = SerializedEvent::from_envelope(env);
    EXPECT_EQ(saved.event_type, ev->event_type());
    EXPECT_EQ(saved.data, ev->to_json());
    EXPECT_EQ(saved.source_step, "src");

    // A null result means no typed reader took this name, which is the case where the DynamicEvent
    // below stands in.
    EXPECT_EQ(try_deserialize_event(saved.event_type, saved.data), nullptr);
    DynamicEvent back(saved.event_type, saved.data);
    // Compares whole records, so "src" must be passed again: the source step belongs to the
    // envelope, not to the event.
    EXPECT_EQ(SerializedEvent::from_envelope(EventEnvelope(back.clone_boxed(), "src")), saved);
  }
  // A start event's data comes back as {"data": ...}.
  StartEvent start(json{{"q", "hi"}});
  DynamicEvent back(std::string(start.event_type()), start.to_json());
  EXPECT_EQ(back.event_type(), "drovik::StartEvent");
  EXPECT_EQ(back.data(), (json{{"data", {{"q", "hi"}}}}));
}

}  // namespace
}  // namespace drovik::core
