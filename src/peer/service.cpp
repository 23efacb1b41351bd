#include "peer/service.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/handler.hpp"
#include "core/run.hpp"
#include "core/step_registry.hpp"
#include "llm/redact.hpp"
#include "llm/record_reader.hpp"
#include "runtime/await_on.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::peer {

namespace {

constexpr std::string_view kServerTarget = "drovik_peer::server";

Status status(StatusCode c, std::string m) { return Status{c, std::move(m)}; }

Status decode_status(EncodingFailure f) {
  return status(StatusCode::InvalidArgument,
                std::string(kEncodingName) + " decode failed: " + std::string(encoding_failure_text(f)));
}

std::optional<Status> version_refusal(std::uint32_t v) {
  if (v <= ENVELOPE_VERSION) return std::nullopt;
  return status(StatusCode::FailedPrecondition, PeerError(PeerError::EnvelopeVersion{v, ENVELOPE_VERSION}).display());
}

std::string steps_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + ids[i] + "\"";
  }
  return out + "]";
}

std::uint64_t now_epoch_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The result of a terminal StopEvent, if the terminal event is one.
std::optional<core::Json> stop_result(const core::AnyEvent* ev) {
  if (!ev || ev->event_type() != core::STOP_EVENT_TYPE) return std::nullopt;
  if (auto* stop = dynamic_cast<const core::StopEvent*>(ev)) return stop->result;
  core::Json j = ev->to_json();
  if (j.is_object() && j.contains("result")) return j["result"];
  return core::Json(nullptr);
}

// The failure text goes to another node: a URL that a step's failure quotes loses its user info and key
// parameters there as in this node's log lines, and a credential this process sends is masked.
std::string failed_run(std::string_view text) {
  SubWorkflowResponse resp;
  resp.error = llm::mask_secrets(text);
  return encode(resp);
}

using WaitOutcome = std::optional<core::WfResult<core::WorkflowResult>>;

// The run's outcome, or nothing when `limit_secs` passed first (the handler is then dropped). The two waits race,
// each cancelling the other when it ends first, so they run on one strand.
rt::Task<WaitOutcome> race_limit(core::WorkflowHandler h, std::uint64_t limit_secs) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(static_cast<std::int64_t>(limit_secs)));
  auto either = co_await (std::move(h).result() || timer.async_wait(asio::use_awaitable));
  if (either.index() == 0) co_return std::move(std::get<0>(either));
  co_return std::nullopt;
}

rt::Task<WaitOutcome> wait_outcome(core::WorkflowHandler h, std::optional<std::uint64_t> limit_secs) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (!limit_secs || *limit_secs > kMaxSecs) co_return co_await std::move(h).result();  // no limit, or too large to add
  auto op = rt::on_own_strand(race_limit(std::move(h), *limit_secs));
  co_return co_await std::move(op);
}

// Below this many kept registries no full sweep runs.
constexpr std::size_t kSweepFloor = 64;

// Whether a kept registry can go: nothing outside the map holds it (so no run and no call can add to it
// meanwhile: new holders only come from the map, under the service's lock) and it holds no entry.
bool unused(const core::SharedRegistry& reg) {
  if (reg.use_count() != 1) return false;
  return reg->is_empty_blocking() && reg->remote_entries_blocking().empty();
}

// Runs a built sub-workflow with the calling peer's registry and writes the response.
// The type tags of the values that `registry` holds without a serialised form, by key; those that `tag_of`
// cannot name are left out.
rt::Task<std::vector<std::pair<core::RegistryKey, std::string>>> unserialised_tags(
    const core::SharedRegistry& registry, const LiveTypeTag& tag_of,
    const std::vector<std::pair<core::RegistryKey, core::SerializableHandle>>& serialised) {
  std::vector<std::pair<core::RegistryKey, std::string>> out;
  if (!tag_of) co_return out;
  std::set<core::RegistryKey> named;
  for (const auto& e : serialised) named.insert(e.first);
  std::vector<std::pair<core::RegistryKey, core::AnyObject>> plain;
  for (const auto& key : co_await registry->keys()) {
    if (named.count(key)) continue;
    std::optional<core::AnyObject> value = co_await registry->get(key);
    if (value && *value && !value->unsaved_state()) plain.emplace_back(key, std::move(*value));
  }
  if (plain.empty()) co_return out;
  // Naming a Python value takes the interpreter lock: on the blocking pool, outside every registry lock.
  auto job = [tag_of, plain = std::move(plain)] {
    std::vector<std::pair<core::RegistryKey, std::string>> tags;
    for (const auto& [key, value] : plain)
      if (auto tag = tag_of(value)) tags.emplace_back(key, std::move(*tag));
    return tags;
  };
  co_return co_await rt::Runtime::shared().spawn_blocking(std::move(job));
}

rt::Task<Reply> run_and_report(const std::string& node_id, const LiveTypeTag& tag_of, core::Workflow wf,
                               core::Json start, SubWorkflowRequest req, core::SharedRegistry registry) {
  auto handler = co_await wf.run(std::move(start), registry);
  if (!handler) co_return unexpected(status(StatusCode::Internal, "workflow run failed: " + handler.error().display()));

  auto outcome = co_await wait_outcome(std::move(*handler), req.timeout_secs);
  if (!outcome) co_return failed_run("workflow timed out after " + std::to_string(*req.timeout_secs) + "s");
  if (!*outcome) {
    std::string text = outcome->error().display();
    log::event(kServerTarget, log::Level::Error, "workflow execution error", {{"e", text}});
    co_return failed_run("workflow error: " + text);
  }

  SubWorkflowResponse resp;
  std::optional<core::Json> result = stop_result((*outcome)->event.get());
  auto entries = co_await registry->serializable_entries();
  // Values kept without a serialised form are listed too: a deref of one says that it cannot be handed over.
  auto plain = co_await unserialised_tags(registry, tag_of, entries);
  const std::uint64_t ms = now_epoch_ms();
  for (auto& [key, value] : entries) {
    if (!value) continue;
    resp.remote_refs.insert_or_assign(key, PeerRemoteRefDescriptor{node_id, value->drovik_type_tag(), ms});
  }
  for (auto& [key, tag] : plain) resp.remote_refs.insert_or_assign(key, PeerRemoteRefDescriptor{node_id, tag, ms});
  if (result) {
    try {
      resp.result_json = result->dump(-1, ' ', false, drovik::Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      co_return unexpected(status(StatusCode::Internal, std::string("response encoding failed: ") + e.what()));
    }
  }
  log::event(kServerTarget, log::Level::Debug, "invoke_sub_workflow completed",
             {{"workflow", req.workflow_name}, {"refs", static_cast<std::uint64_t>(resp.remote_refs.size())}});
  co_return encode(resp);
}

}  // namespace

std::string_view status_code_name(StatusCode c) {
  switch (c) {
    case StatusCode::Ok: return "OK";
    case StatusCode::Cancelled: return "CANCELLED";
    case StatusCode::Unknown: return "UNKNOWN";
    case StatusCode::InvalidArgument: return "INVALID_ARGUMENT";
    case StatusCode::DeadlineExceeded: return "DEADLINE_EXCEEDED";
    case StatusCode::NotFound: return "NOT_FOUND";
    case StatusCode::AlreadyExists: return "ALREADY_EXISTS";
    case StatusCode::PermissionDenied: return "PERMISSION_DENIED";
    case StatusCode::ResourceExhausted: return "RESOURCE_EXHAUSTED";
    case StatusCode::FailedPrecondition: return "FAILED_PRECONDITION";
    case StatusCode::Aborted: return "ABORTED";
    case StatusCode::OutOfRange: return "OUT_OF_RANGE";
    case StatusCode::Unimplemented: return "UNIMPLEMENTED";
    case StatusCode::Internal: return "INTERNAL";
    case StatusCode::Unavailable: return "UNAVAILABLE";
    case StatusCode::DataLoss: return "DATA_LOSS";
    case StatusCode::Unauthenticated: return "UNAUTHENTICATED";
  }
  return "UNKNOWN";
}


PeerService::PeerService(std::string node_id, StepLookup extra_steps, core::SharedRegistry shared,
                         LiveTypeTag live_type_tag)
    : node_id_(std::move(node_id)),
      extra_steps_(std::move(extra_steps)),
      shared_(std::move(shared)),
      live_type_tag_(std::move(live_type_tag)),
      sweep_at_(kSweepFloor) {}

core::SharedRegistry PeerService::registry_for(const std::string& peer) {
  if (shared_) return shared_;
  std::lock_guard lk(mu_);
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) return it->second;
  // A run's context can still hold its registry for a moment after the handler has its outcome, so the
  // pruning after each call misses some; a full sweep whenever the map has doubled keeps it bounded.
  if (by_peer_.size() + 1 >= sweep_at_) sweep_locked();
  auto reg = core::SessionRefRegistry::create();
  by_peer_.emplace(peer, reg);
  return reg;
}

void PeerService::sweep_locked() {
  for (auto it = by_peer_.begin(); it != by_peer_.end();) {
    it = unused(it->second) ? by_peer_.erase(it) : std::next(it);
  }
  sweep_at_ = std::max(kSweepFloor, 2 * by_peer_.size());
}

void PeerService::prune(const std::string& peer) {
  if (shared_) return;
  std::lock_guard lk(mu_);
  auto it = by_peer_.find(peer);
  if (it != by_peer_.end() && unused(it->second)) by_peer_.erase(it);
}

std::size_t PeerService::peer_registry_count() {
  std::lock_guard lk(mu_);
  return by_peer_.size();
}

core::SharedRegistry PeerService::existing_registry(const std::string& peer) {
  if (shared_) return shared_;
  std::lock_guard lk(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? nullptr : it->second;
}

std::optional<core::StepRegistration> PeerService::find_step(std::string_view id) const {
  if (auto reg = core::lookup_step_builder(id)) return reg;
  if (extra_steps_) return extra_steps_(id);
  return std::nullopt;
}

rt::Task<Reply> PeerService::invoke_sub_workflow(std::string peer, std::string payload) {
  auto req = decode_sub_workflow_request(payload);
  if (!req) co_return unexpected(decode_status(req.error()));
  if (auto refusal = version_refusal(req->envelope_version)) co_return unexpected(std::move(*refusal));
  log::event(kServerTarget, log::Level::Debug, "received invoke_sub_workflow",
             {{"workflow", req->workflow_name}, {"steps", steps_text(req->step_ids)}});

  std::vector<core::StepRegistration> steps;
  steps.reserve(req->step_ids.size());
  for (const auto& id : req->step_ids) {
    auto reg = find_step(id);
    if (!reg) {
      log::event(kServerTarget, log::Level::Warn, "unknown step in invoke_sub_workflow", {{"step_id", id}});
      co_return unexpected(status(StatusCode::NotFound, PeerError(PeerError::UnknownStep{id}).display()));
    }
    steps.push_back(std::move(*reg));
  }
  core::WorkflowBuilder builder(req->workflow_name);
  for (auto& s : steps) builder.step(std::move(s));
  auto wf = builder.build();
  if (!wf) co_return unexpected(status(StatusCode::Internal, "workflow build failed: " + wf.error().display()));

  auto input = llm::parse_json_text(req->input_json);
  if (!input) co_return unexpected(status(StatusCode::InvalidArgument, "invalid input JSON: " + input.error().message));
  core::Json start = llm::ValueRef(*input).to_json();

  Reply reply = co_await run_and_report(node_id_, live_type_tag_, std::move(*wf), std::move(start), std::move(*req),
                                        registry_for(peer));
  prune(peer);
  co_return reply;
}

rt::Task<Reply> PeerService::deref_session_ref(std::string peer, std::string payload) {
  auto req = decode_ref_request(payload);
  if (!req) co_return unexpected(decode_status(req.error()));
  if (auto refusal = version_refusal(req->envelope_version)) co_return unexpected(std::move(*refusal));
  const std::string key = req->ref_uuid.to_string();
  log::event(kServerTarget, log::Level::Debug, "received deref_session_ref", {{"key", key}});
  // Only the caller's own runs' references are visible to it (or all of a shared registry).
  core::SerializableHandle value;
  core::SharedRegistry registry = existing_registry(peer);
  if (registry) value = co_await registry->get_serializable(req->ref_uuid);
  if (!value) {
    // Held, but kept without a serialised form: it cannot be handed over, which is not the same as not held.
    std::optional<core::AnyObject> live;
    if (registry) live = co_await registry->get(req->ref_uuid);
    if (!live || !*live || live->unsaved_state())
      co_return unexpected(status(StatusCode::NotFound, "session ref " + key + " not found"));
    std::optional<std::string> tag;
    if (live_type_tag_) {
      auto job = [tag_of = live_type_tag_, v = std::move(*live)] { return tag_of(v); };
      tag = co_await rt::Runtime::shared().spawn_blocking(std::move(job));
    }
    co_return unexpected(status(StatusCode::Internal,
                                "serialization of session ref " + key +
                                    " failed: session ref serialization failed for type_tag " +
                                    tag.value_or("<unknown>") +
                                    ": the value was kept without a serialised form (its class has no "
                                    "__drovik_serialize__, or that failed when the value was stored)"));
  }
  // Serialisation may enter Python: it runs on the blocking pool, outside every registry lock.
  auto job = [value] { return value->serialize(); };
  auto bytes = co_await rt::Runtime::shared().spawn_blocking(std::move(job));
  if (!bytes) {
    co_return unexpected(
        status(StatusCode::Internal, "serialization of session ref " + key + " failed: " + bytes.error().display()));
  }
  DerefResponse resp;
  resp.payload.assign(bytes->begin(), bytes->end());
  co_return encode(resp);
}

rt::Task<Reply> PeerService::release_session_ref(std::string peer, std::string payload) {
  auto req = decode_ref_request(payload);
  if (!req) co_return unexpected(decode_status(req.error()));
  if (auto refusal = version_refusal(req->envelope_version)) co_return unexpected(std::move(*refusal));
  log::event(kServerTarget, log::Level::Debug, "received release_session_ref", {{"key", req->ref_uuid.to_string()}});
  ReleaseResponse resp;
  if (auto registry = existing_registry(peer)) {
    std::optional<core::AnyObject> removed = co_await registry->remove(req->ref_uuid);
    resp.released = removed.has_value();
  }
  if (resp.released) prune(peer);
  co_return encode(resp);
}

}  // namespace drovik::peer
