// The pipeline snapshot's JSON text: both layouts, number forms, and the reader's rules and errors.
#include <gtest/gtest.h>

#include <cmath>

#include "core/snapshot_codec.hpp"
#include "pipeline/snapshot.hpp"
#include "runtime/util.hpp"

namespace drovik::pipeline {
namespace {

// The UUID is given in upper case, while the expected text has it in lower case. Usage and cost
// are left unset, which is why the expected stage record has no such keys.
PipelineSnapshot sample() {
  PipelineSnapshot s;
  s.pipeline_name = "p";
  s.run_id = *rt::parse_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  s.timestamp = rt::parse_rfc3339("2025-01-02T03:04:05.120Z")->to_sys();
  s.current_stage_index = 1;
  StageResult r;
  r.name = "a";
  r.output = 2;
  r.duration_ms = 7;
  s.completed_stages.push_back(r);
  s.input = core::Json{{"x", 1}};
  return s;
}

// Key order and spacing are part of the expectation, as the text is compared as a whole. The
// reader tests also edit this text to build their input, so a change here reaches them too.
constexpr const char* kCompact =
    R"({"pipeline_name":"p","run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","timestamp":"2025-01-02T03:04:05.120Z",)"
    R"("current_stage_index":1,"completed_stages":[{"name":"a","output":2,"skipped":false,"duration_ms":7}],)"
    R"("active_snapshots":[],"shared_state":{},"input":{"x":1}})";

TEST(SnapshotJson, CompactAndIndentedLayouts) {
  auto s = sample();
  EXPECT_EQ(*s.to_json(), kCompact);
  // Nesting is indented by two spaces with one space after the colon. Empty arrays and objects
  // stay closed on one line.
  EXPECT_EQ(*s.to_json_pretty(),
            "{\n  \"pipeline_name\": \"p\",\n  \"run_id\": \"6f9619ff-8b86-d011-b42d-00c04fc964ff\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05.120Z\",\n  \"current_stage_index\": 1,\n"
            "  \"completed_stages\": [\n    {\n      \"name\": \"a\",\n      \"output\": 2,\n"
            "      \"skipped\": false,\n      \"duration_ms\": 7\n    }\n  ],\n  \"active_snapshots\": [],\n"
            "  \"shared_state\": {},\n  \"input\": {\n    \"x\": 1\n  }\n}");
}

TEST(SnapshotJson, FloatForms) {
  // The table covers both sides of the switch to exponents: 0.00001 and 1e15 are written out, 1e-7
  // and 1e16 are not. Whole values keep a trailing .0 so that they remain floats when read. A
  // positive exponent has a plus sign, a negative one no padding zero, and negative zero keeps its
  // sign.
  const std::pair<double, const char*> cases[] = {{1.0, "1.0"},       {0.00012, "0.00012"}, {1e16, "1e+16"},
                                                  {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},  {2.5e300, "2.5e+300"},
                                                  {0.0, "0.0"},       {-0.0, "-0.0"},      {1e15, "1000000000000000.0"},
                                                  {-12.5, "-12.5"},   {0.00001, "0.00001"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(snapshot_float_text(d), text) << d;
}

TEST(SnapshotJson, UsageCostAndActiveSnapshotsRoundTrip) {
  auto s = sample();
  s.completed_stages[0].usage = TokenUsage{1, 2, 3, 0, 0, 0, 0};
  // JSON has no NaN, so the writer puts null, and the reader turns that null back into an absent
  // cost. The second stage's 1.0 shows that an ordinary cost survives.
  s.completed_stages[0].cost_usd = NAN;
  StageResult cost;
  cost.name = "b";
  cost.cost_usd = 1.0;
  s.completed_stages.push_back(cost);
  ActiveWorkflowSnapshot a;
  a.stage_name = "st";
  a.workflow_snapshot.workflow_name = "wf";
  // Raw bytes have no JSON type of their own, so this value checks that the state encoding
  // restores them.
  a.workflow_snapshot.context_state["k"] = core::StateValue::bytes({1, 2});
  s.active_snapshots.push_back(a);
  s.shared_state["n"] = core::Json::array({1, "two"});
  for (bool pretty : {false, true}) {
    auto text = pretty ? s.to_json_pretty() : s.to_json();
    ASSERT_TRUE(text);
    // An unset branch name is written as an explicit null, unlike the unset usage and cost, which
    // are left out.
    EXPECT_NE(text->find(pretty ? "\"branch_name\": null" : "\"branch_name\":null"), std::string::npos);
    EXPECT_NE(text->find(pretty ? "\"cost_usd\": null" : "\"cost_usd\":null"), std::string::npos);
    auto back = PipelineSnapshot::from_json(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_FALSE(back->completed_stages[0].cost_usd);  // NaN was written as null
    EXPECT_EQ(back->completed_stages[1].cost_usd, 1.0);
    EXPECT_EQ(back->completed_stages[0].usage, s.completed_stages[0].usage);
    ASSERT_EQ(back->active_snapshots.size(), 1u);
    EXPECT_FALSE(back->active_snapshots[0].branch_name);
    EXPECT_EQ(back->active_snapshots[0].workflow_snapshot.workflow_name, "wf");
    EXPECT_EQ(back->active_snapshots[0].workflow_snapshot.context_state, a.workflow_snapshot.context_state);
    EXPECT_EQ(back->shared_state, s.shared_state);
    EXPECT_EQ(back->run_id, s.run_id);
    EXPECT_EQ(back->timestamp, s.timestamp);
  }
}

// The nested workflow snapshot is written with the numbers of the rest of the record (its own text keeps its form).
TEST(SnapshotJson, NestedWorkflowSnapshotTakesTheRecordsFloatForm) {
  auto s = sample();
  ActiveWorkflowSnapshot a;
  a.stage_name = "st";
  auto& w = a.workflow_snapshot;
  w.workflow_name = "wf";
  // These numbers have different forms in the two writers or lie near a switch to exponents,
  // placed in every part of the workflow snapshot that can hold JSON.
  w.context_state["k"] = core::StateValue::json(core::Json::array({0.00001, 1e16, 2.5}));
  w.collected_events["e"] = {core::Json{{"x", 0.00012}}};
  w.pending_events.push_back({"ev", core::Json{{"y", 1.5e-7}}, std::nullopt});
  w.metadata["m"] = 1e15;
  s.active_snapshots.push_back(a);
  s.shared_state["n"] = 0.00001;
  // On its own, the workflow snapshot writes 0.00001 as 1e-05. The record must write the same
  // value as 0.00001.
  EXPECT_NE(core::snapshot_to_json(w)->find("[1e-05,1e+16,2.5]"), std::string::npos);
  for (bool pretty : {false, true}) {
    const std::string text = *(pretty ? s.to_json_pretty() : s.to_json());
    const std::string sep = pretty ? ": " : ":";
    // The first two parts have no key because they are array elements. The others include their
    // key, so a match elsewhere in the text cannot stand in for them.
    for (const std::string& part : {std::string("0.00001"), std::string("1e+16"), "\"x\"" + sep + "0.00012", "\"y\"" + sep + "1.5e-7",
                                    "\"m\"" + sep + "1000000000000000.0", "\"n\"" + sep + "0.00001"})
      EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    // The two-digit exponent of the nested writer must not appear anywhere. The value 1.5e-7 does
    // not trip this search.
    EXPECT_EQ(text.find("e-05"), std::string::npos) << text;
    auto back = PipelineSnapshot::from_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->active_snapshots.at(0).workflow_snapshot.context_state, w.context_state);
    EXPECT_EQ(back->active_snapshots[0].workflow_snapshot.pending_events, w.pending_events);
    EXPECT_EQ(back->active_snapshots[0].workflow_snapshot.metadata, w.metadata);
  }
}

// A value of an active workflow nested as deep as the whole text allows is written and reads back; one level
// more is refused by both writers, naming its place, where it used to be written into a text that no reader took.
TEST(SnapshotJson, ActiveWorkflowValuesAreWrittenOnlyWhenTheyReadBack) {
  // Builds a string inside the given number of arrays: nest(2) is [["leaf"]]. Calling array
  // explicitly adds a level each time, where plain braces could be read as a copy.
  auto nest = [](std::size_t levels) {
    core::Json v = "leaf";
    for (std::size_t i = 0; i < levels; ++i) v = core::Json::array({v});
    return v;
  };
  // Each place with the deepest value that fits inside the 127 levels of the whole text.
  const std::pair<const char*, std::size_t> places[] = {
      {"context state `k`", 121}, {"collected events `e`", 121}, {"pending event `ev`", 121}, {"metadata `m`", 122}};
  for (const auto& [place, deepest] : places) {
    // Metadata sits under five levels: the record, the active list, its entry, the workflow
    // snapshot and the metadata object, so 5 + 122 = 127. Collected events have a list under each
    // key as one more level, so 6 + 121 = 127. One level beyond either depth must fail.
    for (std::size_t levels : {deepest, deepest + 1}) {
      auto s = sample();
      ActiveWorkflowSnapshot a;
      a.stage_name = "st";
      auto& w = a.workflow_snapshot;
      const std::string where(place);
      // Exactly one of the four places is filled per pass, picked by the first word of its label.
      // The same label later appears in the expected error, so it has to match the writer's
      // wording.
      if (where.starts_with("context")) w.context_state["k"] = core::StateValue::json(nest(levels));
      if (where.starts_with("collected")) w.collected_events["e"] = {nest(levels)};
      if (where.starts_with("pending")) w.pending_events.push_back({"ev", nest(levels), std::nullopt});
      if (where.starts_with("metadata")) w.metadata["m"] = nest(levels);
      s.active_snapshots.push_back(a);
      for (bool pretty : {false, true}) {
        auto text = pretty ? s.to_json_pretty() : s.to_json();
        if (levels == deepest) {
          ASSERT_TRUE(text) << where << ": " << text.error().display();
          auto back = PipelineSnapshot::from_json(*text);
          EXPECT_TRUE(back) << where << ": " << back.error().display();
        } else {
          ASSERT_FALSE(text) << where << " written " << levels << " levels down";
          // The refusal comes from the writer itself, so no text is produced, and the message
          // gives both the stage and the place of the deep value.
          EXPECT_EQ(text.error().display(), "serialization error: recursion limit exceeded: active workflow of stage "
                                            "`st`: " + where + " nests deeper than the 127 levels a pipeline "
                                            "snapshot reads back");
        }
      }
    }
  }
}

TEST(SnapshotJson, ReaderAcceptsArraysUnknownKeysAndUuidForms) {
  std::string text = kCompact;
  // Position 1 is just after the opening brace. The unknown key has a nested value, so the reader
  // must skip a whole structure and not just one token.
  text.insert(1, R"("extra":[1,{"a":null}],)");
  text.replace(text.find("6f9619ff-8b86-d011-b42d-00c04fc964ff"), 36, "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF");
  auto s = PipelineSnapshot::from_json(text + " \n");
  ASSERT_TRUE(s) << s.error().display();
  // Writing the result again gives the plain text: the unknown key is gone, and the UUID is back
  // in its lower-case form without the prefix.
  EXPECT_EQ(*s->to_json(), kCompact);
  // Records may also be arrays with their fields in written order. The time 04:04:05.12 at +01:00
  // is 03:04:05.120 in UTC, so it equals the sample. The stage array has four elements: the
  // trailing usage and cost may be left out.
  auto arr = PipelineSnapshot::from_json(
      R"(["p","{6f9619ff-8b86-d011-b42d-00c04fc964ff}","2025-01-02T04:04:05.12+01:00",1,[["a",2,false,7]],[],{},{"x":1}])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(*arr->to_json(), kCompact);
}

TEST(SnapshotJson, ReaderErrors) {
  const std::string good = kCompact;
  // Swaps the first occurrence in a fresh copy of the good text, so each case has a single defect.
  // The searched text must be present, or replace throws.
  auto replaced = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::pair<std::string, std::string> cases[] = {
      {replaced(R"(,"input":{"x":1})", ""), "missing field `input`"},
      {replaced(R"("run_id")", R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","run_id")"), "duplicate field `run_id`"},
      {good + "x", "trailing characters"},
      {replaced(R"("current_stage_index":1)", R"("current_stage_index":1.0)"), "invalid type"},
      {replaced(R"("current_stage_index":1)", R"("current_stage_index":-1)"), "invalid"},
      {R"(["p"])", "invalid length 1, expected struct PipelineSnapshot with 8 elements"},
      {replaced(R"([{"name":"a","output":2,"skipped":false,"duration_ms":7}])", R"([["a",2]])"),
       "invalid length 2, expected struct StageResult with 6 elements"},
      {"5", "invalid type: integer `5`, expected struct PipelineSnapshot"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"}};
  // The wanted text is only searched for inside the message, because the reader adds the position
  // of the error after it. The 200 nested arrays go beyond the 127 levels allowed.
  for (const auto& [text, want] : cases) {
    auto r = PipelineSnapshot::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), PipelineErrorKind::Serialization);
    const std::string msg = r.error().display();
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(msg.rfind("serialization error: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace drovik::pipeline
