/*
 * Turns the three peer operations into JSON POST requests and decodes the replies into typed
 * records. Each public operation takes the client's single permit, serialises its request, hands
 * the text to `post`, and runs the returned body through the matching reader. `post` puts the node
 * id and optional token in headers and maps HTTP failures to transport errors; decode failures
 * become transport errors in `json_result`. Byte strings travel as JSON arrays of numbers, so the
 * writers and readers here must keep to that form together.
 */
#include "peer/http_client.hpp"

#include <nlohmann/json.hpp>

#include "llm/http/curl_client.hpp"
#include "llm/http/http.hpp"
#include "llm/redact.hpp"
#include "peer/security.hpp"
#include "runtime/log.hpp"

namespace drovik::peer {

namespace {

using llm::DecodeStatus;
using llm::FieldSpec;
using llm::Presence;
using llm::RecordName;
using llm::ValueRef;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "drovik_peer::http_client";

// Going through `unsigned char` keeps bytes above 127 positive: "\xff" becomes 255, not -1. "hi"
// becomes [104,105], and an empty string becomes an empty array rather than null.
OJson byte_array(std::string_view bytes) {
  OJson a = OJson::array();
  for (unsigned char c : bytes) a.push_back(static_cast<unsigned>(c));
  return a;
}

// The -1 indent puts everything on one line. The `replace` handler swaps invalid UTF-8 for the
// replacement character; the default handler would throw on, say, a workflow name with a stray
// byte.
std::string compact(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// The reverse of `byte_array`: [104,105] gives "hi". The result is raw bytes and is not checked to
// be text or JSON.
llm::Decoded<std::string> read_bytes(ValueRef v) {
  auto list = llm::read_list<std::uint8_t>(v, [](ValueRef e) { return llm::read_u8(e); });
  if (!list) return unexpected(std::move(list).error());
  return std::string(list->begin(), list->end());
}

// The index given to the callback is the position in `f`, so the table and the switch must change
// together; `default` stands for index 2, the timestamp.
DecodeStatus read_descriptor(ValueRef v, PeerRemoteRefDescriptor& d) {
  static constexpr FieldSpec f[] = {{"origin_node_id", Presence::Required},
                                    {"type_tag", Presence::Required},
                                    {"created_at_epoch_ms", Presence::Required}};
  return llm::read_record(v, RecordName::structure("PeerRemoteRefDescriptor"), f,
                          [&](std::size_t i, ValueRef x) -> DecodeStatus {
                            switch (i) {
                              case 0: return llm::read_into(x, d.origin_node_id);
                              case 1: return llm::read_into(x, d.type_tag);
                              default: return llm::read_into(x, d.created_at_epoch_ms);
                            }
                          });
}

// Entries go straight into `out`, so a failure part-way leaves the earlier ones there. That does
// no harm because the caller drops the whole response on error. A repeated key keeps the later
// value.
DecodeStatus read_state(ValueRef v, std::map<std::string, std::string>& out) {
  if (v.kind() != llm::ValueKind::Object) return unexpected(llm::invalid_type(v, "a map"));
  for (const auto& m : v.members()) {
    auto b = read_bytes(m.value);
    if (!b) return unexpected(std::move(b).error());
    out.insert_or_assign(std::string(m.key), std::move(*b));
  }
  return {};
}

// Keys are parsed before their descriptors, and one bad key fails the whole map. The error carries
// the key's end position in the text. Keys that parse to the same UUID leave only the later
// descriptor.
DecodeStatus read_refs(ValueRef v, std::map<Uuid, PeerRemoteRefDescriptor>& out) {
  if (v.kind() != llm::ValueKind::Object) return unexpected(llm::invalid_type(v, "a map"));
  for (const auto& m : v.members()) {
    auto key = rt::parse_uuid(m.key);
    if (!key) return unexpected(llm::decode_error("UUID parsing failed: " + key.error().message(), m.key_end));
    PeerRemoteRefDescriptor d;
    if (auto st = read_descriptor(m.value, d); !st) return st;
    out.insert_or_assign(*key, std::move(d));
  }
  return {};
}

// The host part of a URL ("" when there is none).
std::string url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user info up to the last '@': "user@host:8080" becomes "host:8080", and the port goes
  // below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it ends at ']' instead of the first ':'.
  // "[::1]:9000" gives "[::1]", brackets included.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

// `ordered_json` writes keys in the order they are assigned, so moving these lines changes the
// text that is sent.
std::string request_json(const SubWorkflowRequest& r) {
  OJson j = OJson::object();
  j["envelope_version"] = r.envelope_version;
  j["workflow_name"] = r.workflow_name;
  j["step_ids"] = r.step_ids;
  j["input_json"] = byte_array(r.input_json);
  // A missing timeout is sent as an explicit null; the key is always present.
  j["timeout_secs"] = r.timeout_secs ? OJson(*r.timeout_secs) : OJson(nullptr);
  return compact(j);
}

std::string request_json(const RefRequest& r) {
  OJson j = OJson::object();
  j["envelope_version"] = r.envelope_version;
  j["ref_uuid"] = r.ref_uuid.to_string();
  return compact(j);
}

// `error` is the one field the reply may omit. Fields fill a local record that is returned only if
// the whole read succeeds, so callers never see a half-read response.
llm::Decoded<SubWorkflowResponse> read_sub_workflow_response(std::string_view text) {
  return llm::read_json_text<SubWorkflowResponse>(text, [](ValueRef v) -> llm::Decoded<SubWorkflowResponse> {
    static constexpr FieldSpec f[] = {{"envelope_version", Presence::Required},
                                      {"state_json", Presence::Required},
                                      {"result_json", Presence::Required},
                                      {"remote_refs", Presence::Required},
                                      {"error", Presence::Defaulted}};
    SubWorkflowResponse r;
    auto st = llm::read_record(v, RecordName::structure("SubWorkflowResponse"), f,
                               [&](std::size_t i, ValueRef x) -> DecodeStatus {
                                 switch (i) {
                                   case 0: return llm::read_into(x, r.envelope_version);
                                   case 1: return read_state(x, r.state_json);
                                   case 2: {
                                     // The key must be present but may hold null, which leaves
                                     // `result_json` as it was default-built. An empty array
                                     // differs: it assigns an empty string.
                                     if (x.is_null()) return {};
                                     auto b = read_bytes(x);
                                     if (!b) return unexpected(std::move(b).error());
                                     r.result_json = std::move(*b);
                                     return {};
                                   }
                                   case 3: return read_refs(x, r.remote_refs);
                                   default: return llm::read_into(x, r.error);
                                 }
                               });
    if (!st) return unexpected(std::move(st).error());
    return r;
  });
}

llm::Decoded<DerefResponse> read_deref_response(std::string_view text) {
  return llm::read_json_text<DerefResponse>(text, [](ValueRef v) -> llm::Decoded<DerefResponse> {
    static constexpr FieldSpec f[] = {{"envelope_version", Presence::Required}, {"payload", Presence::Required}};
    DerefResponse r;
    auto st = llm::read_record(v, RecordName::structure("DerefResponse"), f, [&](std::size_t i, ValueRef x) {
      // Both branches must yield the same status type, so `take` stores the decoded bytes in
      // `payload` and passes on only success or the error.
      return i == 0 ? llm::read_into(x, r.envelope_version) : llm::take(read_bytes(x), r.payload);
    });
    if (!st) return unexpected(std::move(st).error());
    return r;
  });
}

llm::Decoded<ReleaseResponse> read_release_response(std::string_view text) {
  return llm::read_json_text<ReleaseResponse>(text, [](ValueRef v) -> llm::Decoded<ReleaseResponse> {
    static constexpr FieldSpec f[] = {{"envelope_version", Presence::Required}, {"released", Presence::Required}};
    ReleaseResponse r;
    auto st = llm::read_record(v, RecordName::structure("ReleaseResponse"), f, [&](std::size_t i, ValueRef x) {
      return i == 0 ? llm::read_into(x, r.envelope_version) : llm::read_into(x, r.released);
    });
    if (!st) return unexpected(std::move(st).error());
    return r;
  });
}

// Any decode failure gives nullopt, so a plain-text or HTML error page is not an error here;
// `post` then falls back to the raw reply.
std::optional<std::string> read_error_body(std::string_view text) {
  auto r = llm::read_json_text<std::string>(text, [](ValueRef v) -> llm::Decoded<std::string> {
    static constexpr FieldSpec f[] = {{"error", Presence::Required}};
    std::string e;
    auto st = llm::read_record(v, RecordName::structure("ErrorBody"), f,
                               [&](std::size_t, ValueRef x) { return llm::read_into(x, e); });
    if (!st) return unexpected(std::move(st).error());
    return e;
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

bool plain_off_loopback(std::string_view base_url) {
  std::string lower(base_url.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("https://", 0) == 0) return false;
  return !host_is_loopback(url_host(base_url));
}

// Construction does not report a failed transport: `http_` stays null and every later call returns
// an error from `post`. The token is registered with the redactor here, before any request can
// bring it back in a reply.
HttpPeerClient::HttpPeerClient(std::string base_url, std::string node_id, std::optional<std::string> token)
    : base_url_(std::move(base_url)), node_id_(std::move(node_id)), token_(std::move(token)) {
  llm::HttpClientConfig cfg;
  cfg.request_timeout = std::chrono::seconds(60);
  cfg.connect_timeout = std::chrono::seconds(10);
  if (token_) llm::remember_secret(*token_);
  auto client = llm::DefaultHttpClient::with_config(cfg);
  if (client) http_ = std::move(*client);
}

// Takes no permit itself; the public operations hold it around this call. `path` is a view read
// again after the suspension for the error text, so it must outlive the task; the callers pass
// constants with static lifetime.
rt::Task<PeerResult<std::string>> HttpPeerClient::post(std::string_view path, std::string body) {
  auto fail = [](std::string detail) { return unexpected(PeerError::transport(std::move(detail))); };
  if (!http_) co_return fail("http transport: no HTTP transport could be made");
  // Checked before the request is built, so a refused call sends nothing. Without a token, plain
  // http to another host is allowed.
  if (token_ && plain_off_loopback(base_url_)) {
    co_return fail("http transport: the peer token is never sent over plain http off loopback; use https");
  }
  llm::HttpRequest req = llm::HttpRequest::post(join_url(base_url_, path));
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Drovik-Peer-Node-Id", node_id_);
  if (token_) req.headers.emplace_back("Authorization", bearer(*token_));
  req.body = std::move(body);
  auto resp = co_await http_->send(std::move(req));
  if (!resp) co_return fail("http transport: " + resp.error().to_string());
  // Only 2xx counts as success; a redirect status that reaches this point is reported as an error
  // like 4xx and 5xx.
  if (resp->status >= 200 && resp->status < 300) co_return std::move(resp->body);
  std::string message;
  if (auto e = read_error_body(resp->body)) {
    message = std::move(*e);
  } else {
    message = resp->text();
  }
  // The reply may quote the request's headers, the peer token included.
  co_return fail("HTTP " + std::to_string(resp->status) + " from " + std::string(path) + ": " +
                 llm::mask_secrets(message));
}

namespace {
// Keeps only the message of a decode error, not its position, and masks it because it describes
// text that came from the peer.
template <class T>
PeerResult<T> json_result(llm::Decoded<T> r) {
  if (!r) return unexpected(PeerError::transport("json deserialize: " + llm::mask_secrets(r.error().message)));
  return std::move(*r);
}
}  // namespace

// The permit lives in the coroutine frame until the task finishes, so it covers sending, waiting
// and decoding, and is released on every return path. The client must outlive the task, which uses
// its members after suspending.
rt::Task<PeerResult<SubWorkflowResponse>> HttpPeerClient::invoke_sub_workflow(SubWorkflowRequest request) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kTarget, log::Level::Debug, "invoking remote sub-workflow over http/json",
             {{"node_id", node_id_}, {"workflow", request.workflow_name}});
  auto body = co_await post(kHttpInvokePath, request_json(request));
  if (!body) co_return unexpected(body.error());
  co_return json_result(read_sub_workflow_response(*body));
}

// The log line comes after the permit, so a queued call is logged when its turn comes, not when it
// was made.
rt::Task<PeerResult<DerefResponse>> HttpPeerClient::deref_session_ref(RefRequest request) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kTarget, log::Level::Debug, "dereferencing remote session ref over http/json",
             {{"node_id", node_id_}, {"key", "RegistryKey(" + request.ref_uuid.to_string() + ")"}});
  auto body = co_await post(kHttpDerefPath, request_json(request));
  if (!body) co_return unexpected(body.error());
  co_return json_result(read_deref_response(*body));
}

// Shares the one permit with the other two operations, so a release waits behind a sub-workflow
// call still running on this client.
rt::Task<PeerResult<ReleaseResponse>> HttpPeerClient::release_session_ref(RefRequest request) {
  auto permit = co_await mutex_.async_acquire();
  log::event(kTarget, log::Level::Debug, "releasing remote session ref over http/json",
             {{"node_id", node_id_}, {"key", "RegistryKey(" + request.ref_uuid.to_string() + ")"}});
  auto body = co_await post(kHttpReleasePath, request_json(request));
  if (!body) co_return unexpected(body.error());
  co_return json_result(read_release_response(*body));
}

}  // namespace drovik::peer
