// The peer request handlers, driven with envelope bytes as a gRPC call would hand them over.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "../core/engine_test_util.hpp"
#include "core/step_registry.hpp"
#include "peer/service.hpp"

namespace drovik::peer {
namespace {

using core::testing::block;
using namespace std::chrono_literals;

// A reference whose serialized bytes are exactly its tag, so a dereferenced payload can be checked
// against the `type_tag` reported for the same key. With `fails` set it can still be registered,
// and the error appears only once something calls serialize().
class Blob final : public core::SessionRefSerializable {
 public:
  explicit Blob(std::string tag, bool fails = false) : tag_(std::move(tag)), fails_(fails) {}
  Result<std::vector<std::uint8_t>, core::SessionRefError> serialize() const override {
    if (fails_) return unexpected(core::SessionRefError(core::SessionRefError::SerializationFailed{tag_, nullptr}));
    return std::vector<std::uint8_t>(tag_.begin(), tag_.end());
  }
  std::string drovik_type_tag() const override { return tag_; }

 private:
  std::string tag_;
  bool fails_;
};

// Each workflow here is a single step that accepts the start event, so a request naming one
// registered id runs that function once with the request's input. Stopping, failing or registering
// references is then up to the function alone.
core::StepRegistration fn_step(core::StepFn fn) {
  return core::testing::step("s", {core::START_EVENT_TYPE}, std::move(fn));
}

core::StepRegistration answer_42() {
  return fn_step([](core::BoxedEvent, core::Context) -> rt::Task<core::StepResult> {
    co_return core::testing::one(core::testing::stop(42));
  });
}
// Returns the start event's own JSON as the result, which lets a test see in what form the
// request's input text arrived at the step.
core::StepRegistration echo_input() {
  return fn_step([](core::BoxedEvent ev, core::Context) -> rt::Task<core::StepResult> {
    co_return core::testing::one(core::testing::stop(ev->to_json()));
  });
}
// Both insertions are awaited before the stop event is returned, so the registry holds the two
// references by the time the run ends and the response can list them.
core::StepRegistration two_refs() {
  return fn_step([](core::BoxedEvent, core::Context ctx) -> rt::Task<core::StepResult> {
    auto reg = co_await ctx.session_refs();
    co_await reg->insert_serializable(std::make_shared<Blob>("first"));
    co_await reg->insert_serializable(std::make_shared<Blob>("second"));
    co_return core::testing::one(core::testing::stop("done"));
  });
}
// The insertion works and the run ends normally; the failure waits inside the Blob until a
// dereference serializes it.
core::StepRegistration broken_ref() {
  return fn_step([](core::BoxedEvent, core::Context ctx) -> rt::Task<core::StepResult> {
    auto reg = co_await ctx.session_refs();
    co_await reg->insert_serializable(std::make_shared<Blob>("broken", true));
    co_return core::testing::one(core::testing::stop(nullptr));
  });
}
core::StepRegistration failing() {
  return fn_step([](core::BoxedEvent, core::Context) -> rt::Task<core::StepResult> {
    co_return unexpected(core::WorkflowError::other("boom"));
  });
}
// The sleep is what the timeout tests rely on: with a limit of 0 seconds the caller has its
// response about 1.5 seconds before the reference is inserted. A much shorter sleep would let the
// two race.
core::StepRegistration slow_then_ref() {
  return fn_step([](core::BoxedEvent, core::Context ctx) -> rt::Task<core::StepResult> {
    co_await rt::sleep_for(1500ms);
    auto reg = co_await ctx.session_refs();
    co_await reg->insert_serializable(std::make_shared<Blob>("late"));
    co_return core::testing::one(core::testing::stop(nullptr));
  });
}

class PeerServiceTest : public ::testing::Test {
 protected:
  // Builders are registered through a free function and not through `svc`, so once for the whole
  // suite is enough. The ids are what requests list in their steps; an id that was never
  // registered is refused.
  static void SetUpTestSuite() {
    core::register_step_builder("peer-test-42", &answer_42);
    core::register_step_builder("peer-test-echo", &echo_input);
    core::register_step_builder("peer-test-refs", &two_refs);
    core::register_step_builder("peer-test-broken-ref", &broken_ref);
    core::register_step_builder("peer-test-fail", &failing);
    core::register_step_builder("peer-test-slow", &slow_then_ref);
  }

  // Encodes the request first, so the handler decodes it from bytes, and blocks until its
  // coroutine has finished. The Reply holds either the encoded response or a status code with a
  // message.
  Reply invoke(const std::string& peer, SubWorkflowRequest req) {
    return block(svc.invoke_sub_workflow(peer, encode(req)));
  }
  // For calls that must succeed. ASSERT macros need a void function, so a failure is recorded with
  // EXPECT and an empty response is returned; the calling test goes on with that empty value.
  SubWorkflowResponse invoke_ok(const std::string& peer, SubWorkflowRequest req) {
    auto r = invoke(peer, std::move(req));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return {};
    auto resp = decode_sub_workflow_response(*r);
    EXPECT_TRUE(resp);
    return resp ? *resp : SubWorkflowResponse{};
  }
  Reply deref(const std::string& peer, Uuid key) { return block(svc.deref_session_ref(peer, encode(RefRequest{1, key}))); }
  // False means either that the call failed, which is also recorded as a test failure, or that the
  // peer does not hold this key, which is a normal answer.
  bool release(const std::string& peer, Uuid key) {
    auto r = block(svc.release_session_ref(peer, encode(RefRequest{1, key})));
    EXPECT_TRUE(r);
    return r && decode_release_response(*r)->released;
  }
  // A later run's response once the peer holds a reference (a run going on in the background makes it).
  std::optional<SubWorkflowResponse> wait_for_refs(const std::string& peer) {
    // Polls up to 100 times, 50 ms apart, so it waits at least 5 seconds in total against the 1.5
    // second sleep of the slow step. The probing run registers nothing itself, so any reference
    // seen came from an earlier run. After the last try the response is returned even if it lists
    // none, so callers must check the size.
    std::optional<SubWorkflowResponse> seen;
    for (int i = 0; i < 100 && (!seen || seen->remote_refs.empty()); ++i) {
      std::this_thread::sleep_for(50ms);
      seen = invoke_ok(peer, req({"peer-test-42"}));
    }
    return seen;
  }
  static SubWorkflowRequest req(std::vector<std::string> steps, std::string input = "{}") {
    return SubWorkflowRequest{1, "remote", std::move(steps), std::move(input), std::nullopt};
  }

  // gtest builds a new fixture for each test, so peers and references of one test are not seen by
  // the next. The name given here comes back as `origin_node_id` in the reference descriptors.
  PeerService svc{"node-b"};
};

TEST_F(PeerServiceTest, RefusalsCarryTheirStatusAndText) {
  // The key is random and held by nobody, yet the expected status is FailedPrecondition and not
  // NotFound: the version has to be checked before the key is looked up.
  auto version7 = encode(RefRequest{7, Uuid::new_v4()});
  SubWorkflowRequest v7 = req({"peer-test-42"});
  v7.envelope_version = 7;
  // All requests run while this table is being initialised, before the loop looks at the first
  // reply. Only the start of a message is given, because the tail may hold parser text or a random
  // key.
  struct Case {
    const char* what;
    Reply reply;
    StatusCode code;
    std::string message_prefix;
  } cases[] = {
      {"unknown step", invoke("p", req({"peer-test-42", "peer-test-nope"})), StatusCode::NotFound,
       "unknown step id `peer-test-nope`"},
      {"no steps", invoke("p", req({})), StatusCode::Internal, "workflow build failed: "},
      {"empty input", invoke("p", req({"peer-test-42"}, "")), StatusCode::InvalidArgument, "invalid input JSON: "},
      {"input with trailing text", invoke("p", req({"peer-test-42"}, "{} x")), StatusCode::InvalidArgument,
       "invalid input JSON: "},
      {"version 7 invoke", invoke("p", v7), StatusCode::FailedPrecondition, "envelope version 7 is newer than supported 1"},
      {"version 7 deref", block(svc.deref_session_ref("p", version7)), StatusCode::FailedPrecondition,
       "envelope version 7 is newer than supported 1"},
      {"version 7 release", block(svc.release_session_ref("p", version7)), StatusCode::FailedPrecondition,
       "envelope version 7 is newer than supported 1"},
      {"empty payload", block(svc.invoke_sub_workflow("p", "")), StatusCode::InvalidArgument,
       "envelope decode failed: Hit the end of buffer, expected more data"},
      {"unknown key", deref("p", Uuid::new_v4()), StatusCode::NotFound, "session ref "},
  };
  for (auto& c : cases) {
    // Has to be fatal: the lines after it read the error, which a successful reply does not have.
    ASSERT_FALSE(c.reply) << c.what;
    EXPECT_EQ(c.reply.error().code, c.code) << c.what;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(c.reply.error().message.rfind(c.message_prefix, 0), 0u) << c.what << ": " << c.reply.error().message;
  }
}

TEST_F(PeerServiceTest, ResultsAndRunFailuresComeBackInTheResponse) {
  auto ok = invoke_ok("p", req({"peer-test-42"}));
  EXPECT_EQ(ok.result_json, "42");
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ok.state_json.empty());

  // Version 0 is served like version 1; the start data reaches the step sorted and compact.
  auto echo_req = req({"peer-test-echo"}, " {\"b\": 1, \"a\": [true]} ");
  echo_req.envelope_version = 0;
  auto echo = invoke_ok("p", echo_req);
  ASSERT_TRUE(echo.result_json);
  // A substring is enough because the event's JSON may hold more than the input. Blanks around the
  // input are accepted, unlike the trailing `x` among the refusals.
  EXPECT_NE(echo.result_json->find("{\"a\":[true],\"b\":1}"), std::string::npos) << *echo.result_json;

  // A run that fails is still a served call: the reply is a success whose response carries `error`
  // in place of `result_json`. Only requests that could not be run come back as a status.
  auto failed = invoke_ok("p", req({"peer-test-fail"}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("workflow error: ", 0), 0u) << *failed.error;
  EXPECT_NE(failed.error->find("boom"), std::string::npos);
  EXPECT_FALSE(failed.result_json);
}

TEST_F(PeerServiceTest, EachPeerSeesDereferencesAndReleasesOnlyItsOwnReferences) {
  auto first = invoke_ok("peer-a", req({"peer-test-refs"}));
  ASSERT_EQ(first.remote_refs.size(), 2u);
  // References reported by one run share one creation time, so the first entry's stamp serves as
  // the expected value for both.
  std::uint64_t stamp = first.remote_refs.begin()->second.created_at_epoch_ms;
  for (const auto& [key, d] : first.remote_refs) {
    EXPECT_EQ(d.origin_node_id, "node-b");
    EXPECT_EQ(d.created_at_epoch_ms, stamp);
  }
  // A second run of the same peer reports the earlier references again, plus its own.
  EXPECT_EQ(invoke_ok("peer-a", req({"peer-test-refs"})).remote_refs.size(), 4u);
  // Another peer sees none of them and can neither read nor drop them.
  EXPECT_TRUE(invoke_ok("peer-c", req({"peer-test-42"})).remote_refs.empty());
  // Which of the two entries comes first does not matter, since the payload is later compared with
  // the type tag of this same entry.
  const Uuid key = first.remote_refs.begin()->first;
  auto foreign = deref("peer-c", key);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, StatusCode::NotFound);
  EXPECT_EQ(foreign.error().message, "session ref " + key.to_string() + " not found");
  // Releasing a key of another peer is answered with false and not with an error, and it must
  // leave the entry alone: the owner still reads it below.
  EXPECT_FALSE(release("peer-c", key));

  auto payload = deref("peer-a", key);
  ASSERT_TRUE(payload);
  auto again = deref("peer-a", key);  // a deref leaves the entry
  ASSERT_TRUE(again);
  EXPECT_EQ(decode_deref_response(*again)->payload, first.remote_refs.begin()->second.type_tag);
  EXPECT_TRUE(release("peer-a", key));
  // Releasing twice is harmless and reports false the second time.
  EXPECT_FALSE(release("peer-a", key));
  EXPECT_EQ(deref("peer-a", key).error().code, StatusCode::NotFound);
}

// The run must succeed and list the reference although it cannot be serialized, since the object
// is serialized on dereference and not when it is inserted or reported.
TEST_F(PeerServiceTest, SerialisationFailureIsInternal) {
  auto resp = invoke_ok("peer-s", req({"peer-test-broken-ref"}));
  ASSERT_EQ(resp.remote_refs.size(), 1u);
  const Uuid key = resp.remote_refs.begin()->first;
  auto r = deref("peer-s", key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::Internal);
  EXPECT_EQ(r.error().message.rfind("serialization of session ref " + key.to_string() + " failed: ", 0), 0u);
}

TEST_F(PeerServiceTest, TimedOutRunReportsNothingButItsLaterReferencesStayReachable) {
  auto slow = req({"peer-test-slow"});
  slow.timeout_secs = 0;
  auto resp = invoke_ok("peer-t", slow);
  EXPECT_EQ(resp.error, "workflow timed out after 0s");
  EXPECT_TRUE(resp.remote_refs.empty());
  // The run goes on and registers its reference under the same peer.
  std::optional<SubWorkflowResponse> seen = wait_for_refs("peer-t");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->remote_refs.size(), 1u);
  EXPECT_EQ(seen->remote_refs.begin()->second.type_tag, "late");
  EXPECT_TRUE(deref("peer-t", seen->remote_refs.begin()->first));
}

// Node ids come from the callers: a registry per invented id must not pile up, while a peer's references,
// and the registry a still-running run writes into, stay.
TEST_F(PeerServiceTest, RegistriesOfPeersThatHoldNothingAreDropped) {
  auto kept = invoke_ok("holder", req({"peer-test-refs"}));
  ASSERT_EQ(kept.remote_refs.size(), 2u);
  // Started before the flood of invented peers, so its registry is still empty while others are
  // being dropped. Being in use by a run must be enough to keep it.
  auto slow = req({"peer-test-slow"});
  slow.timeout_secs = 0;
  EXPECT_EQ(invoke_ok("late", slow).error, "workflow timed out after 0s");

  for (int i = 0; i < 300; ++i) invoke_ok("invented-" + std::to_string(i), req({"peer-test-42"}));
  // Without any dropping there would be 302 registries: 300 invented peers plus `holder` and
  // `late`. The bound leaves room for some empty ones that have not been dropped yet.
  EXPECT_LE(svc.peer_registry_count(), 70u);

  // The holder still reads its references; dropping the last one drops its registry.
  auto keys = kept.remote_refs;
  EXPECT_TRUE(deref("holder", keys.begin()->first));
  // Taken after the dereference so that only the two releases can change it. The first leaves one
  // reference and the count stays; the second empties the registry and the count falls by one.
  const std::size_t before = svc.peer_registry_count();
  EXPECT_TRUE(release("holder", keys.begin()->first));
  EXPECT_EQ(svc.peer_registry_count(), before);
  EXPECT_TRUE(release("holder", std::next(keys.begin())->first));
  EXPECT_EQ(svc.peer_registry_count(), before - 1);
  // The peer has no registry at all by now, and a release still answers false instead of failing.
  EXPECT_FALSE(release("holder", keys.begin()->first));

  // The timed-out run was still going while the others came and went: its reference is reachable.
  std::optional<SubWorkflowResponse> seen = wait_for_refs("late");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->remote_refs.size(), 1u);
  EXPECT_TRUE(deref("late", seen->remote_refs.begin()->first));
}

}  // namespace
}  // namespace drovik::peer
