/*
 * Writes workflow histories as JSON text and reads them back, checking the exact output, the other
 * spellings the reader accepts and the messages it refuses with. A shared sample history with many
 * event kinds feeds the round trip, while a small helper wraps a single event kind in an otherwise
 * valid document, so that a refusal can only come from that kind. Messages are matched by a part
 * of their text, which leaves their remaining wording open.
 */
#include "telemetry/history.hpp"

#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace drovik::telemetry {
namespace {

namespace h = history;

rt::UtcTimestamp at(int64_t secs, uint32_t nanos = 0) { return rt::UtcTimestamp{secs, nanos}; }

// Builds the sample for the round trip. The values are picked to strain the writer: a name with
// quotes, a newline and a control character, object keys out of order, a null and a nested input,
// an absent and a present source step, and the largest 32-bit and 64-bit numbers.
WorkflowHistory all_kinds() {
  WorkflowHistory hist;
  hist.run_id = *rt::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  hist.workflow_name = "demo \"q\"\n\x01";
  const HistoryEventKind kinds[] = {
      h::WorkflowStarted{nullptr},
      h::WorkflowStarted{drovik::Json{{"b", 1}, {"a", {1.5, "x", 18446744073709551615ull}}}},
      h::EventReceived{"StartEvent", std::nullopt},
      h::EventReceived{"E", "step_a"},
      h::StepDispatched{"s", "E"},
      h::StepCompleted{"s", 12, "StopEvent"},
      h::StepFailed{"s", "boom", 3},
      h::LlmCallStarted{"openai", "gpt"},
      h::LlmCallCompleted{"openai", "gpt", 4294967295u, 2, 3, 18446744073709551615ull},
      h::LlmCallFailed{"openai", "gpt", "bad", 9},
      h::WorkflowPaused{PauseReason::InputRequired, 3},
      h::WorkflowResumed{},
      h::InputRequested{"r1", "name?"},
      h::InputReceived{"r1"},
      h::WorkflowCompleted{100},
      h::WorkflowFailed{"err", 5},
      h::WorkflowTimedOut{300000},
  };
  // 1700000000 is 2023-11-14T22:13:20Z. Events follow one second apart, and 123456000ns makes the
  // writer use exactly six decimals.
  int64_t s = 1700000000;
  for (const auto& k : kinds) hist.push(k, at(s++, 123456000));
  return hist;
}

TEST(WorkflowHistory, PushNumbersFromCurrentLength) {
  WorkflowHistory hist;
  hist.push(h::WorkflowResumed{});
  hist.push(h::WorkflowResumed{});
  ASSERT_EQ(hist.events.size(), 2u);
  EXPECT_EQ(hist.events[0].sequence, 0u);
  EXPECT_EQ(hist.events[1].sequence, 1u);
  // Equal times are allowed, as two pushes in quick succession may carry the same timestamp.
  EXPECT_LE(hist.events[0].timestamp, hist.events[1].timestamp);

  // The reader keeps sequence numbers as written, even when they repeat or run backwards. A later
  // push ignores them and takes the number of events: after 7, 3, 3 the next one is 3, not 8.
  auto read = history_from_json_text(
      R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":7,"kind":{"type":"WorkflowResumed"}},)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":3,"kind":{"type":"WorkflowResumed"}},)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":3,"kind":{"type":"WorkflowResumed"}}]})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->events[0].sequence, 7u);
  read->push(h::WorkflowResumed{});
  EXPECT_EQ(read->events.back().sequence, 3u);
}

TEST(WorkflowHistory, EveryKindRoundTrips) {
  const auto hist = all_kinds();
  const auto text = to_json_text(hist);
  auto back = history_from_json_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, hist);
  // Writing the parsed history again also catches differences in the text that the comparison of
  // values would not show.
  EXPECT_EQ(to_json_text(*back), text);
  // Compact, declaration order, sorted input keys, escapes, "type" first, null source step.
  EXPECT_NE(text.find(R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"demo \"q\"\n\u0001","events":[)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("kind":{"type":"WorkflowStarted","input":{"a":[1.5,"x",18446744073709551615],"b":1}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"EventReceived","event_type":"StartEvent","source_step":null})"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":"StepCompleted","step_name":"s","duration_ms":12,"output_type":"StopEvent"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":3})"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":"WorkflowResumed"})"), std::string::npos);
  EXPECT_NE(text.find(R"("timestamp":"2023-11-14T22:13:20.123456Z","sequence":0)"), std::string::npos);
}

TEST(WorkflowHistory, EmptyHistory) {
  WorkflowHistory hist;
  // The id is given as 32 plain digits but written with hyphens, so the output does not depend on
  // the form that was read.
  hist.run_id = *rt::parse_uuid("00000000000000000000000000000000");
  hist.workflow_name = "demo";
  EXPECT_EQ(to_json_text(hist), R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"demo","events":[]})");
  auto back = history_from_json_text(to_json_text(hist));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hist);
}

TEST(WorkflowHistory, TimestampFractionsAndOffsets) {
  struct Case {
    uint32_t nanos;
    const char* text;
  } cases[] = {{0, "2023-11-14T22:13:20Z"},
               {123000000, "2023-11-14T22:13:20.123Z"},
               {123456000, "2023-11-14T22:13:20.123456Z"},
               {123456789, "2023-11-14T22:13:20.123456789Z"}};
  for (const auto& c : cases) {
    HistoryEvent e{at(1700000000, c.nanos), 0, h::WorkflowResumed{}};
    // Trailing zeros are cut in steps of three digits, so the fraction has 0, 3, 6 or 9 decimals,
    // and each text reads back to the same nanoseconds.
    EXPECT_EQ(to_ordered_json(e)["timestamp"], c.text);
    auto t = parse_history_timestamp(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, e.timestamp);
  }
  // All five name the same second: 00:13:20 at +02:00 is 22:13:20 UTC on the day before. The word
  // UTC is taken in either case, with or without a space before it.
  for (const char* same : {"2023-11-15T00:13:20+02:00", "2023-11-14 22:13:20Z", "2023-11-14t22:13:20z",
                           "2023-11-14T22:13:20UTC", "2023-11-14 22:13:20 utc"}) {
    auto t = parse_history_timestamp(same);
    ASSERT_TRUE(t) << same;
    EXPECT_EQ(*t, at(1700000000)) << same;
  }
  // Without a zone the instant is not determined, so the text is refused and not read as UTC.
  EXPECT_FALSE(parse_history_timestamp("2023-11-14T22:13:20"));
}

TEST(WorkflowHistory, ReaderAcceptsOtherForms) {
  const std::string head = R"({"workflow_name":"w","extra":[1,{"x":2}],"run_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","events":[)";
  // Structs may come as arrays in field order, for the event and for its kind. Object keys may
  // stand in any order, with "type" last, and unknown keys are skipped. A pause reason may be a
  // map with one key holding null or an empty object. Blanks after the document are allowed.
  auto r = history_from_json_text(
      head +
      R"(["2024-01-01T00:00:00Z",0,["StepDispatched","a","E"]],)"
      R"({"kind":{"event_type":"E","zz":1,"type":"EventReceived"},"sequence":1,"timestamp":"2024-01-01T00:00:00Z"},)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":2,"kind":{"type":"WorkflowPaused","reason":{"Manual":null},"pending_count":0}},)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":3,"kind":{"type":"WorkflowPaused","reason":{"InputRequired":{}},"pending_count":0}},)"
      R"({"timestamp":"2024-01-01T00:00:00Z","sequence":4,"kind":{"type":"WorkflowResumed","note":1}}]}  )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->run_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(r->events[0].kind, HistoryEventKind(h::StepDispatched{"a", "E"}));
  // The text has no source_step. This optional field then reads as absent, whereas leaving out a
  // required field is an error.
  EXPECT_EQ(r->events[1].kind, HistoryEventKind(h::EventReceived{"E", std::nullopt}));
  EXPECT_EQ(r->events[2].kind, HistoryEventKind(h::WorkflowPaused{PauseReason::Manual, 0}));
  EXPECT_EQ(r->events[3].kind, HistoryEventKind(h::WorkflowPaused{PauseReason::InputRequired, 0}));
  // The whole history may be an array too: run id, name, events.
  auto arr = history_from_json_text(R"(["00000000-0000-0000-0000-000000000000","w",[]])");
  ASSERT_TRUE(arr) << arr.error().message;
}

// The kind is pasted in as raw JSON, so a caller can pass malformed shapes as well. Success
// returns "accepted", which contains none of the expected fragments, so a row that is wrongly
// accepted fails and shows why.
std::string kind_error(const std::string& kind) {
  auto r = history_from_json_text(
      R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"timestamp":"2024-01-01T00:00:00Z","sequence":0,"kind":)" +
      kind + "}]}");
  return r ? std::string("accepted") : r.error().message;
}

TEST(WorkflowHistory, ReaderRefusals) {
  // Numbers are strict: 4294967296 is one more than 32 bits hold, and 5.0 is refused although its
  // value is whole. Names are case-sensitive, so "manual" is not "Manual". Repeating a known field
  // is an error. In array form the tag is counted, so "StepDispatched" with one value is reported
  // as 2 elements.
  struct Case {
    const char* kind;
    const char* expect;  // a part of the message
  } cases[] = {
      {R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
       "invalid value: integer `4294967296`"},
      {R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":-1,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
       "integer `-1`"},
      {R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":5.0,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
       "invalid type: floating point"},
      {R"({"type":"StepCompleted","step_name":"s","duration_ms":-1,"output_type":"o"})", "integer `-1`"},
      {R"({"type":"WorkflowPaused","reason":"manual","pending_count":0})",
       "unknown variant `manual`, expected `Manual` or `InputRequired`"},
      {R"({"type":"WorkflowPaused","reason":{},"pending_count":0})", "map with a single key"},
      {R"({"type":"WorkflowPaused","reason":5,"pending_count":0})", "string or map"},
      {R"({"type":"workflow_started","input":1})", "unknown variant `workflow_started`, expected one of `WorkflowStarted`"},
      {R"({"input":1})", "missing field `type`"},
      {R"({"type":"InputReceived","type":"InputReceived","request_id":"r"})", "duplicate field `type`"},
      {R"({"type":"StepDispatched","step_name":"a"})", "missing field `event_type`"},
      {R"({"type":"InputReceived","request_id":"a","request_id":"b"})", "duplicate field `request_id`"},
      {R"(["StepDispatched","a"])", "struct variant HistoryEventKind::StepDispatched with 2 elements"},
      {R"(["InputReceived"])", "struct variant HistoryEventKind::InputReceived with 1 element"},
      {R"(["WorkflowResumed",1])", "trailing characters"},
      {R"([])", "missing field `type`"},
      {R"("WorkflowResumed")", "internally tagged enum HistoryEventKind"},
      {R"({"type":3})", "variant identifier"},
  };
  for (const auto& c : cases) EXPECT_NE(kind_error(c.kind).find(c.expect), std::string::npos) << c.kind << " -> " << kind_error(c.kind);

  // These texts go to the reader unwrapped, so they can be wrong outside an event kind. Errors
  // come in reading order: in the last row the sequence of -1 is reported although timestamp and
  // kind are absent as well.
  struct Whole {
    const char* text;
    const char* expect;
  } wholes[] = {
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[]} x)", "trailing characters"},
      {R"({"workflow_name":"w"})", "missing field `run_id`"},
      {R"({"run_id":"nope","workflow_name":"w","events":[]})", "UUID"},
      {R"(5)", "struct WorkflowHistory"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":{}})", "a sequence"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[["2024-01-01T00:00:00Z",0]]})",
       "struct HistoryEvent with 3 elements"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"timestamp":1,"sequence":0,"kind":{"type":"WorkflowResumed"}}]})",
       "an RFC 3339 formatted date and time string"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"timestamp":"2024-13-01T00:00:00Z","sequence":0,"kind":{"type":"WorkflowResumed"}}]})",
       "input is out of range"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"sequence":-1}]})", "integer `-1`"},
  };
  for (const auto& w : wholes) {
    auto r = history_from_json_text(w.text);
    ASSERT_FALSE(r) << w.text;
    EXPECT_NE(r.error().message.find(w.expect), std::string::npos) << w.text << " -> " << r.error().message;
  }
  // Nesting inside the input counts towards the depth limit.
  std::string deep = R"({"type":"WorkflowStarted","input":)" + std::string(130, '[') + std::string(130, ']') + "}";
  // The 130 arrays stand inside the history object, the events array, the event and its kind,
  // which makes 134 levels. The brackets are balanced, so depth is the only ground for refusal.
  EXPECT_NE(kind_error(deep).find("recursion limit exceeded"), std::string::npos) << kind_error(deep);
}

}  // namespace
}  // namespace drovik::telemetry
