/*
 * Runs FalProvider against a scripted HTTP queue and checks both the results and the exact
 * requests sent. A job is submitted by POST, its status is polled until a terminal state or the
 * poll limit, and the result is then fetched from a separate path. The Queue struct plays the
 * server side and is captured by reference in the mock server's handler, so it has to be declared
 * before the server in order to outlive it. Further tests cover path encoding, error mapping,
 * cancellation, media outputs and provider setup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "llm/fal/provider.hpp"
#include "llm/middleware/retry.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;
using json = drovik::Json;

namespace {

using drovik::rt::testutil::run;

// Polling every millisecond keeps tests that need several status polls fast.
std::shared_ptr<FalProvider> provider_for(const MockHttpServer& srv, std::string base_path = "") {
  FalOptions o;
  o.api_key = "fal-secret";
  o.base_url = srv.url(base_path);
  auto p = FalProvider::from_options(o);
  EXPECT_TRUE(p.has_value());
  return (*p)->with_poll_interval(std::chrono::milliseconds(1));
}

// A queue that answers the status polls from `statuses` in turn (the last one repeated) and the result with
// `output`; the submission reply is `submit`.
struct Queue {
  // The default reply has an id but no URLs, so the provider has to build the status and result
  // paths from the model and the id.
  json submit = json{{"request_id", "req-1"}};
  // Must hold at least one entry, because the last index is computed as size() - 1.
  std::vector<json> statuses = {json{{"status", "COMPLETED"}}};
  json output = json::object();
  // Counts the status requests, which lets tests prove that polling stopped when it should.
  std::atomic<std::size_t> polls{0};

  MockReply answer(const MockRequest& r) {
    if (r.method == "POST") return MockReply::json(200, submit.dump());
    if (r.target.ends_with("/status")) {
      // With three statuses, polls 0, 1 and 2 return them in order, and poll 3 is clamped to index
      // 2 and repeats the last one.
      std::size_t i = polls++;
      return MockReply::json(200, statuses[std::min(i, statuses.size() - 1)].dump());
    }
    // A PUT is how the provider cancels a job. It is checked after the /status suffix and before
    // the fallback that returns the result.
    if (r.method == "PUT") return MockReply::json(200, "{}");
    return MockReply::json(200, output.dump());
  }
};

}  // namespace

// Follows one image job through the whole cycle, checking the parsed image, the timing and each
// request on the wire.
TEST(FalQueue, SubmitPollAndFetchWithTimingAndKey) {
  Queue q;
  q.statuses = {json{{"status", "IN_QUEUE"}, {"queue_position", 2}}, json{{"status", "IN_PROGRESS"}},
                json{{"status", "COMPLETED"}, {"metrics", {{"inference_time", 2.5}}}}};
  q.output = json{{"images", json::array({{{"url", "https://cdn/x.png"}, {"width", 64}, {"content_type", "image/png"}}})}};
  MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
  auto p = provider_for(srv);
  ImageRequest req;
  req.prompt = "cat";
  req.width = 512;
  req.height = 768;
  // Free-form parameters are merged over the typed fields, so "dog" replaces "cat" in the body
  // while seed is simply added.
  req.parameters = json{{"seed", 7}, {"prompt", "dog"}};
  auto r = run(p->generate_image(req));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0].media.url, "https://cdn/x.png");
  EXPECT_EQ(r->images[0].width, 64u);
  // The queue reports 2.5 seconds of inference time, converted here to 2500 milliseconds.
  EXPECT_EQ(r->timing.execution_ms, 2500u);
  EXPECT_TRUE(r->timing.queue_ms.has_value());
  EXPECT_TRUE(r->timing.total_ms.has_value());

  auto reqs = srv.requests();
  // One submission, three status polls and one result fetch make five requests, which is why index
  // 4 below is the fetch.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/fal-ai/flux/schnell");
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"prompt", "dog"}, {"seed", 7}, {"image_size", {{"width", 512}, {"height", 768}}}}));
  EXPECT_EQ(reqs[1].target, "/fal-ai/flux/schnell/requests/req-1/status");
  EXPECT_EQ(reqs[4].target, "/fal-ai/flux/schnell/requests/req-1");
  // Each step authenticates separately, so the key header must be present on the polls and the
  // fetch as well as on the submission.
  for (const auto& x : reqs) {
    ASSERT_NE(x.header("Authorization"), nullptr);
    EXPECT_EQ(*x.header("Authorization"), "Key fal-secret");
  }
}

// The submission reply may name its own status and result URLs. They are used only when they share
// the origin of the configured base URL, since the follow-up requests carry the API key. Otherwise
// the provider falls back to the paths it builds from the model and request id.
TEST(FalQueue, ReplyUrlsAreFollowedOnlyOnTheConfiguredQueue) {
  struct Case {
    const char* name;
    std::string status_url;
    std::string expected_target;
  };
  // This server is never sent a job; it only lends its address to the table of cases.
  Queue probe;
  MockHttpServer srv([&](const MockRequest& r) { return probe.answer(r); });
  const std::string own = srv.url("/elsewhere/status");
  const Case cases[] = {
      {"same origin", own, "/elsewhere/status"},
      {"other host", "http://attacker.invalid:" + own.substr(own.rfind(':') + 1), "/m/requests/req-1/status"},
      {"other port", "http://127.0.0.1:1/x/status", "/m/requests/req-1/status"},
      {"other scheme", "https://127.0.0.1:" + own.substr(own.rfind(':') + 1) + "/x", "/m/requests/req-1/status"},
      {"not a url", "/relative/status", "/m/requests/req-1/status"},
  };
  // Each case gets its own queue and server, so the recorded requests start from zero.
  for (const auto& c : cases) {
    Queue q;
    q.submit = json{{"request_id", "req-1"}, {"status_url", c.status_url}, {"response_url", c.status_url + "/r"}};
    MockHttpServer s([&](const MockRequest& r) { return q.answer(r); });
    // The loop's server has a different address from the one used in the table, so the reply URLs
    // are rewritten to match it. The result path is made distinct from the status path to show
    // that each URL is followed on its own.
    if (std::string(c.name) == "same origin") {  // point it at this server
      q.submit["status_url"] = s.url("/elsewhere/status");
      q.submit["response_url"] = s.url("/elsewhere/result");
    }
    auto p = provider_for(s);
    ComputeRequest req{"m", json::object(), std::nullopt};
    auto r = run(p->run(req));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    auto reqs = s.requests();
    // One submission, one poll and one fetch: a rejected URL is replaced without an extra request
    // or an error.
    ASSERT_EQ(reqs.size(), 3u) << c.name;
    EXPECT_EQ(reqs[1].target, c.expected_target) << c.name;
    EXPECT_EQ(reqs[2].target, std::string(c.name) == "same origin" ? "/elsewhere/result" : "/m/requests/req-1")
        << c.name;
  }
}

// Covers the comparison behind the URL check above. The path plays no part, but scheme, host and
// port must all agree.
TEST(FalQueue, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* base;
    bool same;
  };
  // Letter case in scheme and host is ignored, and an explicit 443 equals the https default. The
  // host must match in full, so a longer name that merely starts with it fails. User info before
  // an @ is refused even when the host after it matches, as are a URL without a scheme and a port
  // above 65535.
  const Case cases[] = {
      {"https://queue.fal.run/a/requests/1/status", "https://queue.fal.run", true},
      {"HTTPS://Queue.Fal.Run:443/x", "https://queue.fal.run", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/base", true},
      {"https://queue.fal.run.evil.com/x", "https://queue.fal.run", false},
      {"https://queue.fal.run:444/x", "https://queue.fal.run", false},
      {"http://queue.fal.run/x", "https://queue.fal.run", false},
      {"https://queue.fal.run@evil.com/x", "https://queue.fal.run", false},
      {"https://evil.com\\@queue.fal.run/x", "https://queue.fal.run", false},
      {"https://evil.com@queue.fal.run/x", "https://queue.fal.run", false},
      {"//queue.fal.run/x", "https://queue.fal.run", false},
      {"https://queue.fal.run:99999/x", "https://queue.fal.run", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.base), c.same) << c.url;
}

// fal_path_segment treats its input as one segment and encodes slashes, while percent_encode_path
// keeps the slashes and encodes each segment between them. A segment that is just ".." has its
// dots encoded, because URL handling would otherwise resolve it to the parent path; dots within a
// longer segment such as v1.2 stay.
TEST(FalQueue, PathValuesArePercentEncodedPerSegment) {
  EXPECT_EQ(fal_path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(fal_path_segment(".."), "%2E%2E");
  EXPECT_EQ(fal_path_segment("v1.2"), "v1.2");
  EXPECT_EQ(percent_encode_path("fal-ai/flux/dev"), "fal-ai/flux/dev");
  EXPECT_EQ(percent_encode_path("fal-ai/../admin"), "fal-ai/%2E%2E/admin");
  EXPECT_EQ(percent_encode_path("a b/c?d"), "a%20b/c%3Fd");

  Queue q;
  // The id comes from the server's reply and is still encoded as a single segment. Once its
  // slashes are %2F it can no longer climb out of the requests path, so its dots are left alone.
  q.submit = json{{"request_id", "../../x?y"}};
  MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
  auto p = provider_for(srv);
  auto r = run(p->run(ComputeRequest{"fal-ai/../app", json::object(), std::nullopt}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto reqs = srv.requests();
  EXPECT_EQ(reqs[0].target, "/fal-ai/%2E%2E/app");
  EXPECT_EQ(reqs[1].target, "/fal-ai/%2E%2E/app/requests/..%2F..%2Fx%3Fy/status");

  // A handle's id is encoded in the same way, whether or not it came from a submission.
  auto c = run(p->cancel(JobHandle{"a/b", "fal", "m", {}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(srv.requests().back().target, "/m/requests/a%2Fb/cancel");
  EXPECT_EQ(srv.requests().back().method, "PUT");
}

// Each terminal state must end run() with a Compute error that is not retryable, and must stop the
// polling at once.
TEST(FalQueue, TerminalStatesEndTheWait) {
  struct Case {
    const char* name;
    json status;
    DrovikError::Kind kind;
    std::string text;
    // What status() reports for the same reply. COMPLETED with an error field counts as Failed,
    // not as a finished job.
    JobStatus::Kind reported;
  };
  const Case cases[] = {
      {"cancelled", json{{"status", "CANCELLED"}}, DrovikError::Kind::Compute, "job cancelled", JobStatus::Kind::Cancelled},
      {"completed with error", json{{"status", "COMPLETED"}, {"error", "out of memory"}}, DrovikError::Kind::Compute,
       "out of memory", JobStatus::Kind::Failed},
      {"failed", json{{"status", "FAILED"}, {"error", "bad input"}}, DrovikError::Kind::Compute, "bad input",
       JobStatus::Kind::Failed},
  };
  for (const auto& c : cases) {
    Queue q;
    // A non-terminal status comes first, so the terminal one is seen on the second poll and the
    // expected count is 2.
    q.statuses = {json{{"status", "IN_QUEUE"}}, c.status};
    MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
    auto p = provider_for(srv);
    auto r = run(p->run(ComputeRequest{"m", json::object(), std::nullopt}));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(is_retryable(r.error())) << c.name;
    EXPECT_EQ(q.polls.load(), 2u) << c.name;  // no poll after the terminal state
    // This adds a further poll, so it has to come after the count is checked. The queue repeats
    // its last status, so the terminal state is seen again.
    auto st = run(p->status(JobHandle{"req-1", "fal", "m", {}}));
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(st->kind, c.reported) << c.name;
  }
}

// A job that never leaves the queue must end in an error that names the limit, the last status
// seen, the model and the request id.
TEST(FalQueue, PollLimitGivesAPermanentTimeout) {
  // A limit of 0 sends no poll at all, so there is no status to report. A limit of 3 sends exactly
  // three and reports IN_QUEUE.
  for (std::uint32_t limit : {0u, 3u}) {
    Queue q;
    q.statuses = {json{{"status", "IN_QUEUE"}}};
    MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
    auto p = provider_for(srv);
    auto r = run(p->poll_until_complete("m", "req-9", std::nullopt, std::nullopt, limit));
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("poll timeout after " + std::to_string(limit) + " iterations ("), std::string::npos) << text;
    EXPECT_NE(text.find(limit == 0 ? "last seen status: <none received>, model: m, request_id: req-9"
                                   : "last seen status: IN_QUEUE, model: m, request_id: req-9"),
              std::string::npos)
        << text;
    // Marked permanent so that retry logic does not treat a spent poll limit as a passing failure.
    EXPECT_FALSE(is_retryable(r.error()));
    EXPECT_EQ(q.polls.load(), limit);
  }
}

// Submits against fixed replies to check how HTTP statuses and bodies map to error kinds. A 200
// reply is not enough for success: without a request_id there is nothing to poll, so it becomes a
// Serialization error.
TEST(FalQueue, HttpFailuresAndUndecodableReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    DrovikError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"401", 401, "{}", DrovikError::Kind::Auth, "authentication failed"},
      {"429", 429, "{}", DrovikError::Kind::RateLimit, ""},
      {"500", 500, R"({"detail":"boom"})", DrovikError::Kind::ProviderHttp, "boom"},
      {"no request id", 200, R"({"status_url":"x"})", DrovikError::Kind::Serialization, "missing field `request_id`"},
  };
  for (const auto& c : cases) {
    MockHttpServer srv([&](const MockRequest&) { return MockReply::json(c.status, c.body); });
    auto p = provider_for(srv);
    auto r = run(p->submit(ComputeRequest{"m", json::object(), std::nullopt}));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    // Error texts are often logged, so the API key must not appear in them.
    EXPECT_EQ(r.error().to_string().find("fal-secret"), std::string::npos) << c.name;
  }
  Queue q;
  // The field is called state here, not status, so the poll reply cannot be decoded even though it
  // says COMPLETED.
  q.statuses = {json{{"state", "COMPLETED"}}};
  MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
  auto r = run(provider_for(srv)->run(ComputeRequest{"m", json::object(), std::nullopt}));
  ASSERT_FALSE(r.has_value());
  // The prefix appears twice in the expected text because the decoding error is wrapped in a
  // second serialization error on its way out. Changing either layer changes this string.
  EXPECT_NE(r.error().to_string().find("serialization error: serialization error: missing field `status`"),
            std::string::npos)
      << r.error().to_string();
}

TEST(FalQueue, WebhookIsOneQueryValueAndCancelOfAFinishedJobSucceeds) {
  MockHttpServer srv([](const MockRequest& r) {
    // A 400 answer to the cancel request is reported as success, since a job that is already
    // finished leaves nothing to cancel.
    if (r.method == "PUT") return MockReply::json(400, "{}");
    return MockReply::json(200, R"({"request_id":"r"})");
  });
  auto p = provider_for(srv);
  auto h = run(p->submit(ComputeRequest{"m", json{{"prompt", "x"}}, "https://hook.example/cb?a=1&b=2"}));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, "r");
  EXPECT_EQ(h->provider, "fal");
  // Were the & not encoded as %26, b=2 would be read as a second parameter of the submission
  // instead of part of the callback URL.
  EXPECT_EQ(srv.requests()[0].target, "/m?fal_webhook=https%3A%2F%2Fhook.example%2Fcb%3Fa%3D1%26b%3D2");
  EXPECT_TRUE(run(p->cancel(*h)).has_value());
}

// A request built from a local file has no audio_url, so validation fails first. The server would
// accept a submission, which makes the empty request list proof that nothing was sent.
TEST(FalMedia, TranscriptionOfALocalFileIsRefusedBeforeSending) {
  MockHttpServer srv([](const MockRequest&) { return MockReply::json(200, R"({"request_id":"r"})"); });
  auto p = provider_for(srv);
  auto r = run(p->transcribe(TranscriptionRequest::from_file("a.wav")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Validation);
  EXPECT_NE(r.error().to_string().find("audio_url is empty; upload the file first"), std::string::npos);
  EXPECT_TRUE(srv.requests().empty());
}

// One queue serves several jobs in turn, with its output replaced before the calls that need a new
// one. Its single COMPLETED status means each successful job makes exactly three requests.
TEST(FalMedia, OutputsOfEachKindAreRead) {
  Queue q;
  MockHttpServer srv([&](const MockRequest& r) { return q.answer(r); });
  auto p = provider_for(srv);

  // The second chunk has one timestamp instead of two and is dropped. The third ends before it
  // starts but is kept, giving two segments. The audio length of 1.5 matches the end of the first
  // chunk, not the end of the last one, which is 1.
  q.output = json{{"text", "hi there"},
                  {"inferred_languages", {"en"}},
                  {"chunks", json::array({{{"text", "hi"}, {"timestamp", {0, 1.5}}, {"speaker", "A"}},
                                          {{"text", "bad"}, {"timestamp", {1}}},
                                          {{"text", "there"}, {"timestamp", {2, 1}}}})}};
  TranscriptionRequest t;
  t.audio_url = "https://a/x.mp3";
  t.diarize = true;
  auto tr = run(p->transcribe(t));
  ASSERT_TRUE(tr.has_value()) << tr.error().to_string();
  EXPECT_EQ(tr->text, "hi there");
  EXPECT_EQ(tr->language, "en");
  ASSERT_EQ(tr->segments.size(), 2u);
  EXPECT_EQ(tr->segments[0].speaker, "A");
  EXPECT_DOUBLE_EQ(tr->audio_seconds, 1.5);
  // Only the fields that were set appear in the body.
  EXPECT_EQ(json::parse(srv.requests()[0].body), (json{{"audio_url", "https://a/x.mp3"}, {"diarize", true}}));

  q.output = json{{"audio", {{"url", "https://a/s.mp3"}, {"content_type", "audio/mpeg"}, {"file_size", 10}}}};
  SpeechRequest s;
  s.text = "hello";
  auto sp = run(p->text_to_speech(s));
  ASSERT_TRUE(sp.has_value()) << sp.error().to_string();
  EXPECT_EQ(sp->audio[0].media.url, "https://a/s.mp3");
  EXPECT_EQ(sp->audio[0].media.file_size, 10u);
  // The metadata comes from the final status reply, not from the result body, which has no status
  // field here.
  EXPECT_EQ(sp->metadata["status"], "COMPLETED");

  q.output = json{{"video", {{"url", "https://a/v.mp4"}}}};
  VideoRequest v;
  v.prompt = "p";
  // Sent as a string of whole seconds, cut off and not rounded, so 6.9 becomes "6".
  v.duration_seconds = 6.9f;
  auto vr = run(p->text_to_video(v));
  ASSERT_TRUE(vr.has_value()) << vr.error().to_string();
  EXPECT_EQ(vr->videos[0].media.url, "https://a/v.mp4");
  // The video job's submission, poll and fetch are the last three requests, so its submission is
  // third from the end.
  EXPECT_EQ(json::parse(srv.requests()[srv.requests().size() - 3].body)["duration"], "6");
  // The request has a prompt but no source image, so it is refused as a Validation error.
  auto missing = run(p->image_to_video(v));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DrovikError::Kind::Validation);

  // A model_mesh that is not a file object does not fail the reply; the reader moves on to the glb
  // field.
  q.output = json{{"model_mesh", 5}, {"glb", {{"url", "https://a/m.glb"}, {"file_size", 3}}}};
  ThreeDRequest d;
  auto m = run(p->generate_3d(d));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->models[0].media.url, "https://a/m.glb");
  EXPECT_EQ(m->models[0].media.file_size, 3u);

  // With none of the known audio fields present, the error lists the names that were looked for.
  q.output = json{{"nothing", 1}};
  auto bad = run(p->text_to_speech(s));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("missing 'audio_url', 'audio', or 'audio_file' field in response"),
            std::string::npos);
}

// Covers what from_options does with a missing key and how it picks the default endpoint. FAL_KEY
// is removed from the environment first, so that a key set on the machine running the tests cannot
// change the outcome.
TEST(FalSetup, KeyAndEndpoints) {
  FalOptions none;
  none.api_key = "";
  ::unsetenv("FAL_KEY");
  auto missing = FalProvider::from_options(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DrovikError::Kind::Auth);

  FalOptions o;
  o.api_key = "k";
  auto p = FalProvider::from_options(o);
  ASSERT_TRUE(p.has_value());
  const auto path = [](const std::shared_ptr<FalProvider>& f) { return FalProvider::resolve_llm_endpoint(f->endpoint()); };
  const auto queued = [](const std::shared_ptr<FalProvider>& f) { return f->execution().kind == FalExecution::Kind::Queue; };
  EXPECT_EQ(path(*p), "openrouter/router/openai/v1/chat/completions");
  EXPECT_EQ((*p)->model(), "anthropic/claude-sonnet-4.5");
  EXPECT_FALSE(queued(*p));
  // Without an explicit endpoint, the enterprise flag switches the default from direct chat
  // completions to the queued any-llm family. An explicit OpenRouter choice keeps its family and
  // only gains the suffix.
  o.enterprise = true;
  p = FalProvider::from_options(o);
  EXPECT_EQ(path(*p), "fal-ai/any-llm/enterprise");
  EXPECT_TRUE(queued(*p));
  o.endpoint = FalLlmEndpointKind::OpenRouter;
  EXPECT_EQ(path(*FalProvider::from_options(o)), "openrouter/router/enterprise");
}
