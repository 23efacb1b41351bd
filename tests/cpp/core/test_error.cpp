/*
 * Pins the texts and cause links of workflow errors and session reference errors. Errors are built
 * in tables beside the literal text they must give, and a loop compares each row, so any change of
 * wording, punctuation or escaping fails a test. Display text is the short message, debug text
 * shows the variant with its fields, and cause() leads to the error underneath, or to null where
 * there is none.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/error.hpp"
#include "core/session_ref.hpp"
#include "runtime/json.hpp"

namespace drovik::core {
namespace {

using namespace std::chrono_literals;
using json = drovik::Json;

TEST(WorkflowError, DisplayTextOfEveryVariant) {
  // One row checks the kind as well as the text, so a factory that builds the wrong variant fails
  // even if the wording happens to match.
  struct Case {
    WorkflowError err;
    WorkflowErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {WorkflowError::EventDowncastFailed{"drovik::StopEvent", "Other"}, WorkflowErrorKind::EventDowncastFailed,
       "event downcast failed: expected drovik::StopEvent, got Other"},
      {WorkflowError::no_handler("Mystery"), WorkflowErrorKind::NoHandler, "no handler for event type: Mystery"},
      {WorkflowError::timeout(1500ms), WorkflowErrorKind::Timeout, "workflow timed out after 1.5s"},
      {WorkflowError::timeout(2s), WorkflowErrorKind::Timeout, "workflow timed out after 2s"},
      {WorkflowError::timeout(250ms), WorkflowErrorKind::Timeout, "workflow timed out after 250ms"},
      {WorkflowError::timeout(30s), WorkflowErrorKind::Timeout, "workflow timed out after 30s"},
      {WorkflowError::step_failed("fetch", GeneralError::make("boom")), WorkflowErrorKind::StepFailed,
       "step 'fetch' failed: boom"},
      {WorkflowError::step_failed("outer", WorkflowError::channel_closed()), WorkflowErrorKind::StepFailed,
       "step 'outer' failed: internal channel closed"},
      {WorkflowError::channel_closed(), WorkflowErrorKind::ChannelClosed, "internal channel closed"},
      {WorkflowError::validation_failed("workflow must have at least one step"), WorkflowErrorKind::ValidationFailed,
       "workflow validation failed: workflow must have at least one step"},
      {WorkflowError::context("InputRequestEvent type mismatch"), WorkflowErrorKind::Context,
       "context error: InputRequestEvent type mismatch"},
      {WorkflowError::serialization(JsonCodecError("expected value", 1, 5)), WorkflowErrorKind::Serialization,
       "serialization error: expected value at line 1 column 5"},
      {WorkflowError::serialization(JsonCodecError("invalid type")), WorkflowErrorKind::Serialization,
       "serialization error: invalid type"},
      {WorkflowError::binary_serialization("bad marker"), WorkflowErrorKind::BinarySerialization,
       "binary serialization error: bad marker"},
      {WorkflowError::snapshot_version_mismatch(2, 1), WorkflowErrorKind::SnapshotVersionMismatch,
       "snapshot version 2 is newer than supported version 1"},
      {WorkflowError::paused(), WorkflowErrorKind::Paused, "workflow paused"},
      {WorkflowError::InputRequired{"req-1", "secret prompt", json{{"k", "v"}}}, WorkflowErrorKind::InputRequired,
       "workflow paused for input: request_id=req-1"},
      {WorkflowError::session_refs_not_serializable({}), WorkflowErrorKind::SessionRefsNotSerializable,
       "session refs cannot be serialized for snapshot: []"},
      {WorkflowError::session_refs_not_serializable({"a", "b\"c\\"}), WorkflowErrorKind::SessionRefsNotSerializable,
       R"(session refs cannot be serialized for snapshot: ["a", "b\"c\\"])"},
      {WorkflowError::unknown_step("missing"), WorkflowErrorKind::UnknownStep,
       "unknown step id `missing` \u2014 not found in step deserializer registry"},
      {WorkflowError::other("boom"), WorkflowErrorKind::Other, "boom"},
      {WorkflowError::other(GeneralError::make("top", GeneralError::make("root"))), WorkflowErrorKind::Other, "top"},
      {WorkflowError::step_timeout("fetch", 30000), WorkflowErrorKind::StepTimeout,
       "step 'fetch' timed out after 30000ms"},
      {WorkflowError::sub_workflow_failed("child", "step 'x' failed: y"), WorkflowErrorKind::SubWorkflowFailed,
       "sub-workflow 'child' failed: step 'x' failed: y"},
      {WorkflowError::aborted(), WorkflowErrorKind::Aborted, "workflow aborted"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since the rows share the same checking lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.display(), c.text);
    // A copy must keep its text, including text that comes from a nested source error.
    WorkflowError copy = c.err;
    EXPECT_EQ(copy.display(), c.text);
  }
  // The numbers of the last two kinds are fixed, so inserting a kind before them fails here.
  // Together with the variant count, 18 alternatives and a last value of 17, they fit a numbering
  // that starts at zero.
  EXPECT_EQ(static_cast<int>(WorkflowErrorKind::SubWorkflowFailed), 16);
  EXPECT_EQ(static_cast<int>(WorkflowErrorKind::Aborted), 17);
  EXPECT_EQ(std::variant_size_v<WorkflowError::Variant>, 18u);
}

TEST(WorkflowError, DebugText) {
  struct Case {
    WorkflowError err;
    std::string text;
  };
  // The shape follows the variant: a bare name without data, parentheses around a single payload,
  // braces around named fields. Strings are quoted and escaped, and JSON values carry their type,
  // so {"a": 1} reads Object {"a": Number(1)}. A nested source is printed in its own debug form,
  // and InputRequired includes the prompt and metadata that its display text omits.
  const std::vector<Case> cases = {
      {WorkflowError::channel_closed(), "ChannelClosed"},
      {WorkflowError::paused(), "Paused"},
      {WorkflowError::aborted(), "Aborted"},
      {WorkflowError::no_handler("X\""), R"(NoHandler { event_type: "X\"" })"},
      {WorkflowError::timeout(1500ms), "Timeout { elapsed: 1.5s }"},
      {WorkflowError::validation_failed("v"), R"(ValidationFailed("v"))"},
      {WorkflowError::context("c"), R"(Context("c"))"},
      {WorkflowError::binary_serialization("b"), R"(BinarySerialization("b"))"},
      {WorkflowError::serialization(JsonCodecError("eof", 2, 3)), R"(Serialization(Error("eof", line: 2, column: 3)))"},
      {WorkflowError::snapshot_version_mismatch(3, 1), "SnapshotVersionMismatch { snapshot: 3, supported: 1 }"},
      {WorkflowError::InputRequired{"r", "p", json{{"a", 1}}},
       R"(InputRequired { request_id: "r", prompt: "p", metadata: Object {"a": Number(1)} })"},
      {WorkflowError::session_refs_not_serializable({"k"}), R"(SessionRefsNotSerializable { keys: ["k"] })"},
      {WorkflowError::unknown_step("s"), R"(UnknownStep { step_id: "s" })"},
      {WorkflowError::step_timeout("s", 5), R"(StepTimeout { step_name: "s", elapsed_ms: 5 })"},
      {WorkflowError::sub_workflow_failed("s", "m"), R"(SubWorkflowFailed { step_name: "s", message: "m" })"},
      {WorkflowError::step_failed("s", WorkflowError::paused()), R"(StepFailed { step_name: "s", source: Paused })"},
      {WorkflowError::other("boom"), R"(Other(GeneralError { message: "boom", cause: None }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.debug(), c.text);
}

TEST(WorkflowError, CauseChain) {
  auto source = GeneralError::make("boom");
  const WorkflowError step = WorkflowError::step_failed("s", source);
  // Compares addresses: the step error must expose the very source it was given, not a copy of it.
  EXPECT_EQ(step.cause(), source.get());

  const WorkflowError other = WorkflowError::other(source);
  ASSERT_NE(other.cause(), nullptr);
  EXPECT_EQ(other.display(), "boom");
  // An Other error shows its source's message as its own and also offers that source as its cause,
  // so printing the whole chain gives "boom" twice.
  EXPECT_EQ(other.cause()->display(), "boom");
  EXPECT_EQ(other.cause()->cause(), nullptr);

  // The codec error becomes the cause, and its own text lacks the "serialization error: " prefix
  // that the outer display adds.
  const WorkflowError ser = WorkflowError::serialization(JsonCodecError("eof", 1, 1));
  ASSERT_NE(ser.cause(), nullptr);
  EXPECT_EQ(ser.cause()->display(), "eof at line 1 column 1");

  // These variants wrap no other error, so the chain must end at once. A step timeout belongs here
  // although it names a step, unlike a step failure.
  for (const auto& e : {WorkflowError::paused(), WorkflowError::timeout(1s), WorkflowError::no_handler("x"),
                        WorkflowError::step_timeout("s", 1), WorkflowError::context("c")}) {
    EXPECT_EQ(e.cause(), nullptr) << e.display();
  }
  // A workflow error nested as a step failure's source keeps its own chain.
  const WorkflowError nested = WorkflowError::step_failed("outer", WorkflowError::other(source));
  // The chain runs from the step failure to the inner workflow error and on to the general error.
  // Each link is asserted before the next line follows it, because a null there would be
  // dereferenced.
  ASSERT_NE(nested.cause(), nullptr);
  ASSERT_NE(nested.cause()->cause(), nullptr);
  EXPECT_EQ(nested.cause()->cause()->display(), "boom");
}

TEST(WorkflowError, DurationForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The largest unit that gives a whole part of at least one is used, and the rest becomes a
  // fraction without trailing zeros: 1500us is 1.5ms, and 2s + 1us is 2.000001s. Seconds are the
  // largest unit, so 90s stays 90s. Zero prints as 0ns.
  const std::vector<Case> cases = {
      {0ns, "0ns"},     {1ns, "1ns"},        {1us, "1\u00b5s"},      {1500us, "1.5ms"},
      {250ms, "250ms"}, {1s, "1s"},          {1500ms, "1.5s"},       {2s + 1us, "2.000001s"},
      {90s, "90s"},     {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkflowError::timeout(c.d).display(), std::string("workflow timed out after ") + c.text);
}

TEST(SessionRefError, DisplayTexts) {
  // Dereferenced without a check, so the literal has to remain a valid UUID; the expected texts
  // below repeat it in the same lower-case form.
  const Uuid key = *uuid_from_text("123e4567-e89b-42d3-a456-426614174000");
  struct Case {
    SessionRefError err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SessionRefError::CapacityExceeded{10000},
       "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this workflow run"},
      {SessionRefError::SerializationFailed{"mod.Cls", GeneralError::make("type tag longer than u32::MAX bytes")},
       "session ref serialization failed for type_tag mod.Cls: type tag longer than u32::MAX bytes"},
      {SessionRefError::NotFound{key}, "session ref key 123e4567-e89b-42d3-a456-426614174000 not found in source registry"},
      {SessionRefError::RemoteRef{key, "node-7"},
       "session ref `123e4567-e89b-42d3-a456-426614174000` is a remote ref on node `node-7` \u2014 call "
       "peer.deref_session_ref() to resolve"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
  // Picks rows by position: row 1 is the serialization failure, which wraps a source, and row 0
  // the capacity error, which has none. Reordering the table means changing these indexes.
  EXPECT_NE(cases[1].err.cause(), nullptr);
  EXPECT_EQ(cases[0].err.cause(), nullptr);
}

}  // namespace
}  // namespace drovik::core
