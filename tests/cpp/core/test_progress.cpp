/*
 * Pins the exact JSON text, event type string, kind names and debug text of ProgressEvent. One
 * test compares dumped JSON character for character over a table of events. The other checks the
 * enum, a boxed copy and the debug form. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/progress_event.hpp"
#include "runtime/json.hpp"

namespace drovik::core {
namespace {

using json = drovik::Json;

TEST(ProgressEvent, JsonForms) {
  const Uuid nil{};
  const Uuid id = Uuid::new_v4();
  struct Case {
    const char* name;
    ProgressEvent ev;
    std::string text;
  };
  // An absent total or percent leaves its key out, while a present but non-finite percent is
  // written as null. 33.3f comes out as 33.29999923706055 because the float is widened to double
  // before printing; 12.5 is exact in both types and stays short.
  const std::vector<Case> cases = {
      {"optional fields absent", ProgressEvent(ProgressKind::Workflow, 3, std::nullopt, std::nullopt, "step_a", nil),
       R"({"current":3,"kind":"Workflow","label":"step_a","run_id":"00000000-0000-0000-0000-000000000000"})"},
      {"all present", ProgressEvent(ProgressKind::Pipeline, 1, 4, 12.5f, "stage \"x\"", nil),
       R"({"current":1,"kind":"Pipeline","label":"stage \"x\"","percent":12.5,"run_id":"00000000-0000-0000-0000-000000000000","total":4})"},
      {"f32 widened", ProgressEvent(ProgressKind::SubWorkflow, 0, std::nullopt, 33.3f, "", nil),
       R"({"current":0,"kind":"SubWorkflow","label":"","percent":33.29999923706055,"run_id":"00000000-0000-0000-0000-000000000000"})"},
      {"nan percent", ProgressEvent(ProgressKind::Stage, 0, 0, std::numeric_limits<float>::quiet_NaN(), "s", nil),
       R"({"current":0,"kind":"Stage","label":"s","percent":null,"run_id":"00000000-0000-0000-0000-000000000000","total":0})"},
      {"infinite percent", ProgressEvent(ProgressKind::Stage, 4294967295u, std::nullopt,
                                         std::numeric_limits<float>::infinity(), "s", nil),
       R"({"current":4294967295,"kind":"Stage","label":"s","percent":null,"run_id":"00000000-0000-0000-0000-000000000000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ev.event_type(), "drovik::ProgressEvent");
    EXPECT_EQ(c.ev.to_json().dump(), c.text);
  }

  // The table uses the nil id throughout, so a random one is needed to show that run_id follows
  // the argument.
  auto with_id = ProgressEvent(ProgressKind::Workflow, 1, std::nullopt, std::nullopt, "x", id).to_json();
  EXPECT_EQ(with_id["run_id"], id.to_string());
  EXPECT_EQ(with_id["run_id"].get<std::string>().size(), 36u);
}

TEST(ProgressEvent, KindNamesAndCopy) {
  EXPECT_EQ(progress_kind_name(ProgressKind::Pipeline), "Pipeline");
  EXPECT_EQ(progress_kind_name(ProgressKind::Workflow), "Workflow");
  EXPECT_EQ(progress_kind_name(ProgressKind::SubWorkflow), "SubWorkflow");
  EXPECT_EQ(progress_kind_name(ProgressKind::Stage), "Stage");
  // Pins the number too: an enumerator inserted before Stage would shift it and fail here.
  EXPECT_EQ(static_cast<int>(ProgressKind::Stage), 3);

  ProgressEvent ev(ProgressKind::Stage, 2, 5, 40.0f, "load", Uuid::new_v4());
  auto copy = ev.clone_boxed();
  const auto* p = copy->as<ProgressEvent>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, ev.kind);
  EXPECT_EQ(p->current, 2u);
  EXPECT_EQ(p->total, 5u);
  EXPECT_EQ(p->percent, 40.0f);
  EXPECT_EQ(p->label, "load");
  EXPECT_EQ(p->run_id, ev.run_id);
  // Absent optionals print as None here, whereas the JSON form omits them.
  EXPECT_EQ(ProgressEvent(ProgressKind::Workflow, 1, std::nullopt, std::nullopt, "a", Uuid{}).debug(),
            "ProgressEvent { kind: Workflow, current: 1, total: None, percent: None, label: \"a\", run_id: "
            "00000000-0000-0000-0000-000000000000 }");
}

}  // namespace
}  // namespace drovik::core
