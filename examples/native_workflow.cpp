// A support-ticket workflow of native steps on the engine: branching on the ticket, two steps running
// concurrently on one event, shared context state, custom events streamed to the console, a human-input
// request answered by the program, and the run's result.
#include <atomic>
#include <cstdio>
#include <string>

#include "core/event.hpp"
#include "core/handler.hpp"
#include "core/workflow.hpp"
#include "runtime/runtime.hpp"

using namespace drovik;
using namespace drovik::core;
using nlohmann::json;

namespace {

BoxedEvent dyn(std::string type, json data) { return std::make_unique<DynamicEvent>(std::move(type), std::move(data)); }

// JSON built outside the coroutine bodies (GCC 12 mishandles braced JSON literals inside them).
json note(const char* step, const char* key, json value) {
  json j = json::object();
  j["step"] = step;
  j[key] = std::move(value);
  return j;
}
json request_metadata() { return json{{"queue", "support"}}; }
json result_record(json ticket, bool assigned, json sentiment) {
  return json{{"ticket", std::move(ticket)}, {"assigned", assigned}, {"sentiment", std::move(sentiment)}};
}
json ticket_text(const char* text) { return json{{"text", text}}; }

StepRegistration make_step(std::string name, std::vector<std::string_view> accepts, StepFn fn) {
  return std::move(StepRegistration::create(std::move(name), std::move(accepts), {}, std::move(fn), 0)).value();
}

std::shared_ptr<const Workflow> build_triage() {
  WorkflowBuilder b("ticket-triage");
  // Branch: urgent tickets go straight to a human, routine ones are analysed first.
  b.step(make_step("classify", {START_EVENT_TYPE}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    json ticket = ev->to_json()["data"];
    co_await ctx.set("ticket", ticket);
    // A live object shared by the run's steps: counts the analyses that are done.
    co_await ctx.set_object("analyses_done", AnyObject::make<std::atomic<int>>(0));
    std::string text = ticket.value("text", "");
    bool urgent = text.find("down") != std::string::npos || text.find("outage") != std::string::npos;
    co_await ctx.publish_event(dyn("demo::note", note("classify", "urgent", urgent)));
    co_return StepOutput::single(dyn(urgent ? "demo::Urgent" : "demo::Routine", ticket));
  }));
  // Two steps accept the same event and run concurrently.
  b.step(make_step("sentiment", {"demo::Routine"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    std::string text = ev->to_json().value("text", "");
    std::string mood = text.find("!") != std::string::npos ? "frustrated" : "calm";
    co_await ctx.set("sentiment", mood);
    co_await ctx.publish_event(dyn("demo::note", note("sentiment", "mood", mood)));
    co_return StepOutput::single(dyn("demo::Analysed", note("sentiment", "done", true)));
  }));
  b.step(make_step("keywords", {"demo::Routine"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    std::string text = ev->to_json().value("text", "");
    json words = json::array();
    for (const char* w : {"invoice", "login", "refund", "password"})
      if (text.find(w) != std::string::npos) words.push_back(w);
    co_await ctx.set("keywords", words);
    co_await ctx.publish_event(dyn("demo::note", note("keywords", "keywords", words)));
    co_return StepOutput::single(dyn("demo::Analysed", note("keywords", "done", true)));
  }));
  // Both analyses must be in before a human is asked.
  b.step(make_step("ask", {"demo::Analysed", "demo::Urgent"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    if (ev->event_type() == "demo::Analysed") {
      auto done = co_await ctx.get_object<std::atomic<int>>("analyses_done");
      if (!done || done->fetch_add(1) + 1 < 2) co_return StepOutput::none();  // the other one is still running
    }
    InputRequestEvent request("approve-1", "Assign this ticket to the on-call engineer?", request_metadata());
    co_await ctx.publish_event(request);  // observers see the question on the stream
    co_return StepOutput::single(std::make_unique<InputRequestEvent>(std::move(request)));
  }));
  b.step(make_step("finish", {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    json answer = ev->to_json()["response"];
    auto ticket = co_await ctx.get_state("ticket");
    auto sentiment = co_await ctx.get_state("sentiment");
    auto value = [](const std::optional<StateValue>& v) { return v && v->as_json() ? *v->as_json() : Json(nullptr); };
    json result = result_record(value(ticket), answer == "yes", value(sentiment));
    co_return StepOutput::single(std::make_unique<StopEvent>(std::move(result)));
  }));
  return std::move(b.build_shared()).value();
}

rt::Task<int> run_ticket(const Workflow& wf, json ticket) {
  std::printf("\n== ticket: %s\n", ticket.dump().c_str());
  auto started = co_await wf.run(ticket);
  if (!started) {
    std::printf("could not start: %s\n", started.error().display().c_str());
    co_return 1;
  }
  WorkflowHandler handler = std::move(*started);
  EventStream stream = handler.stream();
  for (;;) {
    auto item = co_await stream.next();
    if (!item || item->is_lag()) continue;
    const AnyEvent& ev = *item->event;
    if (ev.event_type() == "drovik::StreamEnd") break;
    if (ev.event_type() == "drovik::lifecycle") continue;
    std::printf("  event %-28s %s\n", std::string(ev.event_type()).c_str(), ev.to_json().dump().c_str());
    if (const auto* req = ev.as<InputRequestEvent>()) {
      std::printf("  human asked: %s -> answering \"yes\"\n", req->prompt.c_str());
      auto sent = handler.respond(InputResponseEvent(req->request_id, "yes"));
      if (!sent) std::printf("  answer refused: %s\n", sent.error().display().c_str());
    }
  }
  auto outcome = co_await std::move(handler).result();
  if (!outcome) {
    std::printf("  run failed: %s\n", outcome.error().display().c_str());
    co_return 1;
  }
  std::printf("  result: %s\n", outcome->event->as<StopEvent>()->result.dump().c_str());
  co_return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto wf = build_triage();
  int rc = 0;
  rc |= rt::Runtime::shared().block_on(run_ticket(*wf, ticket_text("I cannot login, password reset fails!")));
  rc |= rt::Runtime::shared().block_on(run_ticket(*wf, ticket_text("Checkout is down for everyone")));
  return rc;
}
