/*
 * Checks the chat side of the fal provider, from endpoint choice through request body to parsed
 * answer. The early tests need no server: they route conversations to endpoint paths, compare
 * request bodies with expected JSON, and feed canned replies and event buffers to the parsers. The
 * last two tests send real requests through models built on a provider whose queue and run base
 * URLs point at one mock server under the prefixes /q and /run. The recorded target of a request
 * therefore shows whether it was queued or sent directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "llm/fal/bodies.hpp"
#include "llm/fal/chat.hpp"
#include "llm/fal/replies.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;
using json = drovik::Json;
using E = FalLlmEndpoint::Kind;

namespace {

using drovik::rt::testutil::run;

ImageSource url(std::string u) { return ImageSource{ImageSource::Url{std::move(u)}}; }
ContentPart image_part(ImageSource s) { return ContentPart{ImageContent{std::move(s), std::nullopt}}; }
ContentPart audio_part(std::string u) { return ContentPart{AudioContent{url(std::move(u)), std::nullopt, std::nullopt}}; }
ContentPart video_part(std::string u) { return ContentPart{VideoContent{url(std::move(u)), std::nullopt, std::nullopt}}; }
// Fills the content with a part list, which mixed text and media need. Everything else keeps its
// default, so a Tool message built here has no tool_call_id until the caller sets one.
ChatMessage with_parts(Role role, std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::parts(std::move(parts));
  return m;
}

// An unset kind leaves the endpoint choice to from_options, which the routing table below relies
// on. The default queue address is a loopback port for tests that send nothing; tests that do send
// pass their mock server's URL instead.
std::shared_ptr<FalProvider> provider(std::optional<FalLlmEndpointKind> kind = std::nullopt, bool enterprise = false,
                                      bool route = true, std::string queue = "http://127.0.0.1:9") {
  FalOptions o;
  o.api_key = "fal-secret";
  o.endpoint = kind;
  o.enterprise = enterprise;
  o.auto_route_modality = route;
  o.base_url = std::move(queue);
  auto p = FalProvider::from_options(o);
  EXPECT_TRUE(p.has_value());
  return *p;
}

}  // namespace

// Routes each conversation with route_modality and compares both the resolved path and the
// execution mode. Media is found in later messages and in system messages too, and its kind
// decides the variant, not its position: audio beats an image beside it, and video beats an image
// before it and audio after it.
TEST(FalRouting, EndpointPathPerConversation) {
  const std::vector<ChatMessage> text = {ChatMessage::user("hi")};
  const std::vector<ChatMessage> image = {ChatMessage::user("see"), with_parts(Role::User, {image_part(url("i"))})};
  const std::vector<ChatMessage> audio = {with_parts(Role::System, {audio_part("a"), image_part(url("i"))})};
  const std::vector<ChatMessage> video = {with_parts(Role::User, {image_part(url("i"))}),
                                          with_parts(Role::User, {video_part("v"), audio_part("a")})};
  using K = FalLlmEndpointKind;
  // The messages pointer refers to the vectors above, which outlive the table. The OpenAI-shaped
  // endpoints gain no media or enterprise suffix and are not queued. The other families build
  // their path as family, then medium, then enterprise, as in openrouter/router/vision/enterprise,
  // and with route set to false the medium is left out.
  struct Row {
    std::optional<K> kind;
    bool enterprise, route;
    const std::vector<ChatMessage>* messages;
    std::string path;
    bool queued;
  } rows[] = {
      {std::nullopt, false, true, &image, "openrouter/router/openai/v1/chat/completions", false},
      {K::OpenAiResponses, true, true, &text, "openrouter/router/openai/v1/responses", false},
      {K::OpenAiEmbeddings, true, true, &text, "openrouter/router/openai/v1/embeddings", false},
      {std::nullopt, true, true, &text, "fal-ai/any-llm/enterprise", true},
      {K::OpenRouter, false, true, &text, "openrouter/router", true},
      {K::OpenRouter, true, true, &image, "openrouter/router/vision/enterprise", true},
      {K::OpenRouter, false, false, &audio, "openrouter/router", true},
      {K::OpenRouter, false, true, &audio, "openrouter/router/audio", true},
      {K::AnyLlm, false, true, &video, "fal-ai/any-llm/video", true},
      {K::AnyLlm, true, true, &image, "fal-ai/any-llm/vision/enterprise", true},
  };
  for (const auto& r : rows) {
    // Routing yields an endpoint value for this one conversation, while execution() is asked of
    // the provider itself, so the queued column depends on the configured family and not on the
    // messages.
    auto p = provider(r.kind, r.enterprise, r.route);
    EXPECT_EQ(FalProvider::resolve_llm_endpoint(p->route_modality(*r.messages)), r.path) << r.path;
    EXPECT_EQ(p->execution().kind == FalExecution::Kind::Queue, r.queued) << r.path;
  }
  // A routed media variant keeps the family it came from, and Custom keeps its own path.
  auto custom = provider()->with_endpoint({E::Custom, false, false, "my/llm", 3});
  // The trailing number of a Custom endpoint selects its format. Format 3 is queued here, whereas
  // format 0 in the FalChat test below is posted straight to the run URL.
  EXPECT_EQ(custom->execution().kind, FalExecution::Kind::Queue);
  EXPECT_EQ(FalProvider::resolve_llm_endpoint(custom->route_modality(image)), "my/llm");
}

// Compares the dumped text, not parsed values, so key order, number spelling and the difference
// between a null and an absent key all count.
TEST(FalBodies, ChatBodyKeysNumbersAndToolMessages) {
  CompletionRequest r;
  // The float is widened to double before it is written, so 0.7F shows up as 0.699999988079071 in
  // the expected text.
  r.temperature = 0.7F;
  // JSON has no NaN, so the key stays in the body with a null value. That differs from an unset
  // option, which leaves no key at all.
  r.top_p = NAN;
  r.max_tokens = 9;
  r.response_format = json{{"type", "json_object"}};
  r.tools = {ToolDefinition{"look", "find", json{{"type", "object"}}}};
  ChatMessage call = ChatMessage::assistant("");
  // Arguments travel as a JSON string inside the JSON body, with their keys sorted: b and a go in,
  // and {"a":2,"b":1} comes out, escaped.
  call.tool_calls = {ToolCall{"c1", "look", json{{"b", 1}, {"a", 2}}}};
  // A tool result that holds an image becomes two messages: the text under the tool role with its
  // call id, then a user message that carries only the image.
  ChatMessage tool = with_parts(Role::Tool, {ContentPart::text("found"), image_part(url("https://x/i.png"))});
  tool.tool_call_id = "c1";
  // A local file path cannot be sent as an image URL, so the image is dropped and no extra user
  // message follows. Without a tool_call_id the key is left out.
  ChatMessage tool_unsendable = with_parts(Role::Tool, {ContentPart::text("t"), image_part(ImageSource{ImageSource::File{"/a.png"}})});
  r.messages = {ChatMessage::user("hi"), call, tool, tool_unsendable};
  // The request names no model, so the first argument is used. The empty request below sets its
  // own model "m", which wins over the default "d".
  const json body = fal_chat_body("default/model", r);
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":9,"messages":[{"content":"hi","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"look"},"id":"c1","type":"function"}]},)"
            R"({"content":"found","role":"tool","tool_call_id":"c1"},)"
            R"({"content":[{"image_url":{"url":"https://x/i.png"},"type":"image_url"}],"role":"user"},)"
            R"({"content":"t","role":"tool"}],)"
            R"("model":"default/model","response_format":{"type":"json_object"},"temperature":0.699999988079071,)"
            R"("tools":[{"function":{"description":"find","name":"look","parameters":{"type":"object"}},"type":"function"}],"top_p":null})");
  // With nothing but a model set, each body still keeps its main key (messages, input or prompt),
  // and no optional key appears.
  CompletionRequest empty;
  empty.model = "m";
  EXPECT_EQ(fal_chat_body("d", empty).dump(), R"({"messages":[],"model":"m"})");
  EXPECT_EQ(fal_responses_body("d", empty).dump(), R"({"input":[],"model":"m"})");
  EXPECT_EQ(fal_prompt_body("d", empty, PromptMedia::TextOnly).dump(), R"({"model":"m","prompt":""})");
}

// One message can become several input items here: the assistant turn yields a message item
// followed by one function_call item per tool call, and the tool result yields its output plus a
// user item for the image. Unlike the chat body, tools are flat, image_url is a plain string, and
// a missing call id is written as an empty call_id.
TEST(FalBodies, ResponsesBodyItems) {
  CompletionRequest r;
  r.max_tokens = 5;
  // This body carries no top_p even though the request sets it, while max_tokens is renamed to
  // max_output_tokens.
  r.top_p = 0.5F;
  r.tools = {ToolDefinition{"look", "find", json::object()}};
  // Assistant text is tagged output_text, while text from the system and user side is tagged
  // input_text.
  ChatMessage a = ChatMessage::assistant("thinking");
  a.tool_calls = {ToolCall{"c1", "look", json{{"q", 1}}}, ToolCall{"c2", "look", json::object()}};
  ChatMessage tool = with_parts(Role::Tool, {ContentPart::text("r"), image_part(url("u"))});
  r.messages = {ChatMessage::system("s"), a, tool};
  EXPECT_EQ(fal_responses_body("d", r).dump(),
            R"({"input":[{"content":[{"text":"s","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"thinking","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{\"q\":1}","call_id":"c1","name":"look","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"c2","name":"look","type":"function_call"},)"
            R"({"call_id":"","output":"r","type":"function_call_output"},)"
            R"({"content":[{"image_url":"u","type":"input_image"}],"role":"user"}],)"
            R"("max_output_tokens":5,"model":"d","tools":[{"description":"find","name":"look","parameters":{},"type":"function"}]})");
}

// The prompt-string body flattens the conversation into one labelled transcript and passes media
// as separate URL fields, whose choice depends on the endpoint.
TEST(FalBodies, PromptBodyTranscriptAndMedia) {
  CompletionRequest r;
  // Inline base64 data has no URL, so this image is missing from the expected image_urls. The
  // fal-hosted file below is sent by its URL.
  ImageSource b64{ImageSource::Base64{"AAAA"}};
  ImageSource own{ImageSource::ProviderFile{ProviderId::Fal, "https://fal.media/f.png"}};
  // An image-only message adds no line to the transcript, yet its URL is still collected for the
  // vision endpoint.
  ChatMessage img_only = with_parts(Role::User, {ContentPart::text(""), image_part(url("https://x/1.png"))});
  ChatMessage mixed = with_parts(Role::User, {ContentPart::text("look"), ContentPart::text("here"), image_part(b64),
                                              image_part(own), audio_part("https://x/a1.mp3"),
                                              audio_part("https://x/a2.mp3"), video_part("https://x/v.mp4")});
  // System messages are lifted out wherever they stand, so S and S2 are joined in system_prompt
  // although S2 comes last. The other turns keep their order.
  r.messages = {ChatMessage::system("S"), ChatMessage::user("U"), img_only, ChatMessage::assistant("A"), mixed,
                ChatMessage::tool("T"), ChatMessage::system("S2")};
  const std::string prompt = "User: U\n\nAssistant: A\n\nUser: look\nhere\n\nTool result: T";
  // Vision takes the usable image URLs as a list, while audio takes just the first clip, so a2.mp3
  // is not sent. For Custom endpoints the format decides: 7 sends the video alone out of this
  // mixed conversation, and 2 sends no media.
  struct Row {
    FalLlmEndpoint ep;
    json media;
  } rows[] = {
      {{E::AnyLlm}, json::object()},
      {{E::Vision, false, true}, json{{"image_urls", {"https://x/1.png", "https://fal.media/f.png"}}}},
      {{E::Audio}, json{{"audio_url", "https://x/a1.mp3"}}},
      {{E::Video, true}, json{{"video_url", "https://x/v.mp4"}}},
      {{E::Custom, false, false, "p", 7}, json{{"video_url", "https://x/v.mp4"}}},
      {{E::Custom, false, false, "p", 2}, json::object()},
  };
  for (const auto& row : rows) {
    // The three shared keys are built first and the media of the row merged in. Comparing JSON
    // values also catches an unexpected extra key.
    json expected = {{"model", "d"}, {"prompt", prompt}, {"system_prompt", "S\n\nS2"}};
    expected.update(row.media);
    EXPECT_EQ(fal_request_body("d", r, row.ep), expected) << static_cast<int>(row.ep.kind);
  }
  // A Custom endpoint of format 0 or 1 takes the chat or Responses body.
  EXPECT_TRUE(fal_request_body("d", r, {E::Custom, false, false, "p", 0}).contains("messages"));
  EXPECT_TRUE(fal_request_body("d", r, {E::Custom, false, false, "p", 1}).contains("input"));
}

// The endpoint kind selects the parser, so the same function reads chat, Responses and
// prompt-string replies. Missing fields are mostly tolerated, but a field of the wrong type is an
// error.
TEST(FalReplies, ThreeDialects) {
  const FalLlmEndpoint chat{E::OpenAiChat}, responses{E::OpenAiResponses}, prompt{E::AnyLlm};
  // Only the first choice is read, and reasoning_content is preferred to reasoning. Tool arguments
  // that are not valid JSON become null instead of failing the reply, and the requested model name
  // fills in for the absent one.
  auto ok = parse_fal_llm_response("asked", chat, json::parse(R"({"choices": [
      {"message": {"content": "one", "reasoning_content": "rc", "reasoning": "r",
                   "tool_calls": [{"id": "c", "function": {"name": "f", "arguments": "{not json"}}]},
       "finish_reason": "tool_calls"},
      {"message": {"content": "two"}, "finish_reason": "stop"}],
    "usage": {"input_tokens": 10, "completion_tokens": 5, "completion_tokens_details": {"reasoning_tokens": 2}}})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->content, "one");
  EXPECT_EQ(ok->finish_reason, "tool_calls");
  EXPECT_EQ(ok->reasoning->text, "rc");
  EXPECT_EQ(ok->model, "asked");
  ASSERT_EQ(ok->tool_calls.size(), 1u);
  EXPECT_TRUE(ok->tool_calls[0].arguments.is_null());
  // Both spellings of the token counts are accepted, here input_tokens beside completion_tokens.
  // The reply gives no total, so it is derived as 10 + 5 = 15; the 2 reasoning tokens are not
  // added on top.
  EXPECT_EQ(ok->usage, (TokenUsage{10, 5, 15, 2, 0, 0, 0}));

  // Output entries that are not objects are skipped, as are refusal parts and the function_call
  // that has only a name. The two output_text parts are joined with a newline, and the total of 20
  // is taken from the reply as given.
  auto resp = parse_fal_llm_response("m", responses, json::parse(R"({"output": [1,
      {"type": "reasoning", "content": [{"type": "x", "text": "why"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "a"}, {"type": "refusal", "text": "no"},
                                      {"type": "output_text", "text": "b"}]},
      {"type": "function_call", "name": "f"}],
    "usage": {"output_tokens": 3, "total_tokens": 20}})"));
  ASSERT_TRUE(resp.has_value()) << resp.error().to_string();
  EXPECT_EQ(resp->content, "a\nb");
  EXPECT_EQ(resp->reasoning->text, "why");
  EXPECT_FALSE(resp->finish_reason.has_value());
  EXPECT_TRUE(resp->tool_calls.empty());
  EXPECT_EQ(resp->usage->total_tokens, 20u);

  // A prompt-string reply without output still succeeds: it has no content and the finish reason
  // "stop".
  auto empty = parse_fal_llm_response("m", prompt, json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->content.has_value());
  EXPECT_EQ(empty->finish_reason, "stop");
  EXPECT_EQ(parse_fal_llm_response("m", prompt, json{{"output", "hi"}, {"partial", true}})->content, "hi");

  // Replies that must fail, with the exact error text. An absent tool_calls is fine but an
  // explicit null is not. The names prompt_tokens and input_tokens fill one field, so sending both
  // counts as a duplicate. An error field wins over an output beside it.
  struct Bad {
    FalLlmEndpoint ep;
    json reply;
    std::string text;
  } bad[] = {
      {chat, json{{"choices", json::array()}}, "serialization error: fal openai chat: no choices"},
      {chat, json{{"choices", {{{"message", {{"tool_calls", nullptr}}}}}}},
       "serialization error: fal openai chat parse: invalid type: null, expected a sequence"},
      {chat, json{{"choices", {{{"message", json::object()}}}}, {"usage", {{"prompt_tokens", 1}, {"input_tokens", 1}}}},
       "serialization error: fal openai chat parse: duplicate field `prompt_tokens`"},
      {responses, json{{"output", nullptr}}, "serialization error: fal openai responses parse: invalid type: null, expected a sequence"},
      {prompt, json{{"output", "x"}, {"error", "boom"}}, "request failed: fal: boom"},
      {prompt, json{{"output", 5}}, "serialization error: fal prompt-string parse: invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = parse_fal_llm_response("m", b.ep, b.reply);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().to_string(), b.text);
  }
}

// Each event repeats the whole text so far, and the parser returns just what was added since the
// previous event.
TEST(FalStreamEvents, CumulativeOutputBecomesDeltas) {
  FalEventState st;
  // Traced through: "abc" gives "abc", "abcde" gives "de", and "abcdef" with partial false gives
  // "f" plus the finish reason. Comments, the [DONE] marker and data that is not JSON are passed
  // over without ending the stream, and carriage returns are tolerated. The "more" event comes
  // after the finish and is never reported.
  st.buffer =
      "data: {\"output\":\"abc\",\"partial\":true}\n\n"
      ": comment\ndata: [DONE]\n\ndata: not json\n\n"
      "event: x\r\ndata: {\"output\":\"abcde\"}\r\n\n"
      "data: {\"output\":\"abcdef\",\"partial\":false}\n\n"
      "data: {\"output\":\"more\",\"partial\":true}\n\n";
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> got;
  while (auto item = parse_fal_stream_event(st)) {
    ASSERT_TRUE(item->has_value());
    got.emplace_back((*item)->delta, (*item)->finish_reason);
  }
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(got, (std::vector<P>{{"abc", std::nullopt}, {"de", std::nullopt}, {"f", "stop"}}));
  EXPECT_TRUE(st.done);

  // A closing event that adds no text still has to produce an item, or the caller would miss the
  // finish reason.
  FalEventState fin;
  fin.buffer = "data: {\"output\":\"\",\"partial\":false}\n\n";
  auto stop = parse_fal_stream_event(fin);
  ASSERT_TRUE(stop && stop->has_value());
  EXPECT_FALSE((*stop)->delta.has_value());
  EXPECT_EQ((*stop)->finish_reason, "stop");

  // The error takes precedence over the output in the same event and ends the stream: the second
  // call returns nothing although a complete event is still in the buffer.
  FalEventState err;
  err.buffer = "data: {\"output\":\"x\",\"error\":\"quota\"}\n\ndata: {\"output\":\"y\"}\n\n";
  auto e = parse_fal_stream_event(err);
  ASSERT_TRUE(e && !e->has_value());
  EXPECT_EQ(e->error().to_string(), "request failed: fal: quota");
  EXPECT_FALSE(parse_fal_stream_event(err).has_value());
}

TEST(FalChat, DirectQueuedWebhookAndStreamedCalls) {
  // The first split falls between the two UTF-8 bytes of one character and the second inside a
  // JSON object, so the reader must join bytes before decoding. The last event follows the
  // finishing one and has no closing blank line, so its text must not appear.
  std::vector<std::string> pieces = {"data: {\"output\":\"h\xC3", "\xA9\"}\n\ndata: {\"output\":\"h\xC3\xA9llo\",",
                                     "\"partial\":false}\n\ndata: {\"output\":\"lost\"}"};
  // The order of these checks matters: the webhook submission is also a POST and must be matched
  // before the general POST reply. Whatever matches nothing else is taken as the fetch of the
  // result.
  MockHttpServer srv([&](const MockRequest& r) {
    if (r.target == "/run/openrouter/router/openai/v1/chat/completions")
      return MockReply::json(200, R"({"model":"served","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})");
    if (r.target == "/run/fal-ai/any-llm/stream") return MockReply::sse(pieces);
    if (r.target == "/run/bad") return MockReply::json(200, "not json");
    if (r.target.starts_with("/q/fal-ai/any-llm?fal_webhook=")) return MockReply::json(200, R"({"request_id":"w1"})");
    if (r.method == "POST") return MockReply::json(200, R"({"request_id":"r1"})");
    if (r.target.ends_with("/status")) return MockReply::json(200, R"({"status":"COMPLETED","metrics":{"inference_time":0.25}})");
    return MockReply::json(200, R"({"output":"queued answer"})");
  });
  auto base = provider(std::nullopt, false, true, srv.url("/q"))->with_run_base_url(srv.url("/run"))->with_poll_interval(std::chrono::milliseconds(1));
  CompletionRequest req;
  req.messages = {ChatMessage::user("hi")};

  auto direct = run(fal_chat_model(base)->complete(req));
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_EQ(direct->content, "hi");
  // The reply names its model "served", yet the response reports the model that was asked for,
  // here the provider's default.
  EXPECT_EQ(direct->model, "anthropic/claude-sonnet-4.5");
  EXPECT_TRUE(direct->timing->total_ms.has_value());
  // A direct call has no queue or reported run time, so the total is the only timing set.
  EXPECT_FALSE(direct->timing->queue_ms.has_value());
  EXPECT_FALSE(direct->timing->execution_ms.has_value());

  auto any = base->with_endpoint({E::AnyLlm});
  req.model = "other/model";
  auto queued = run(fal_chat_model(any)->complete(req));
  ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
  EXPECT_EQ(queued->content, "queued answer");
  EXPECT_EQ(queued->model, "other/model");
  // The inference time arrives in seconds and is reported in milliseconds: 0.25 becomes 250.
  EXPECT_EQ(queued->timing->execution_ms, 250u);
  auto reqs = srv.requests();
  // Index 0 is the direct call made earlier, so index 1 is the queued submission. The list is held
  // in a local to keep this reference valid.
  const MockRequest& submit = reqs[1];
  EXPECT_EQ(submit.target, "/q/fal-ai/any-llm");
  EXPECT_EQ(*submit.header("Authorization"), "Key fal-secret");
  EXPECT_EQ(json::parse(submit.body), (json{{"model", "other/model"}, {"prompt", "User: hi"}}));

  // A webhook submission's immediate reply is read as the answer, and a prompt-string reply without output
  // has no content.
  auto hooked = run(fal_chat_model(any->with_webhook("https://h/cb?a=1&b=2"))->complete(req));
  ASSERT_TRUE(hooked.has_value()) << hooked.error().to_string();
  EXPECT_FALSE(hooked->content.has_value());
  // The callback's own ? and & are encoded, which keeps the whole URL inside the one fal_webhook
  // value.
  EXPECT_EQ(srv.requests().back().target, "/q/fal-ai/any-llm?fal_webhook=https%3A%2F%2Fh%2Fcb%3Fa%3D1%26b%3D2");

  // Format 0 posts directly to /run/bad. A 200 reply that is not JSON surfaces as a Completion
  // error whose text keeps the underlying serialization message.
  auto not_json = run(fal_chat_model(base->with_endpoint({E::Custom, false, false, "bad", 0}))->complete(req));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind(), DrovikError::Kind::Completion);
  EXPECT_NE(not_json.error().to_string().find("serialization error: "), std::string::npos);

  // The same endpoint that queues complete() is streamed from the run URL with /stream appended,
  // so no status polling is involved.
  auto opened = run(fal_chat_model(any)->stream(req));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  std::vector<std::string> deltas;
  std::optional<std::string> finish;
  // An empty result from next() marks the end of the stream, while an item may itself hold an
  // error, hence the two separate checks.
  while (auto item = run((*opened)->next())) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    deltas.push_back((*item)->delta.value_or(""));
    if ((*item)->finish_reason) finish = (*item)->finish_reason;
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"h\xC3\xA9", "llo"}));
  EXPECT_EQ(finish, "stop");
  EXPECT_EQ(srv.requests().back().target, "/run/fal-ai/any-llm/stream");
}

// Status codes map to error kinds: 401 becomes Auth on the queued call and 503 becomes
// ProviderHttp on the streamed one. A refused stream fails when it is opened, before any call to
// next().
TEST(FalChat, RefusedCalls) {
  MockHttpServer srv([](const MockRequest& r) {
    if (r.target.ends_with("/stream")) return MockReply::json(503, R"({"detail":"down"})");
    return MockReply::json(401, R"({"detail":"bad key"})");
  });
  auto p = provider(FalLlmEndpointKind::OpenRouter, false, true, srv.url("/q"))->with_run_base_url(srv.url("/run"));
  CompletionRequest req;
  req.messages = {ChatMessage::user("hi")};
  auto denied = run(fal_chat_model(p)->complete(req));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), DrovikError::Kind::Auth);
  auto down = run(fal_chat_model(p)->stream(req));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), DrovikError::Kind::ProviderHttp);
}
