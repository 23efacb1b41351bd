/*
 * Keeps content in fal.ai storage, with the file's URL itself serving as the handle id. put brings
 * bytes, local files and streams to put_bytes, which calls upload: a JSON request yields two URLs,
 * the bytes are PUT to the first and the second is returned. URLs and fal files are taken over
 * without a request. Because an id is a URL that a caller can fill in freely, both fetches first
 * ask may_fetch, which accepts origins noted by remember and https hosts on two fal domains. mu_
 * guards that set of origins.
 */
#include <nlohmann/json.hpp>

#include "llm/http/http.hpp"
#include "runtime/util.hpp"
#include "llm/content/detect.hpp"
#include "llm/content/stores/basic.hpp"
#include "llm/content/stores/multipart.hpp"
#include "llm/content/stores/provider.hpp"
#include "llm/record_reader.hpp"
#include "llm/redact.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kFalStorageTarget = "drovik_llm::content::stores::fal_storage";

DrovikError fal_error(std::string message) { return DrovikError::provider("fal", std::move(message)); }

bool fal_success(std::uint16_t s) { return s >= 200 && s < 300; }

// The host of an absolute https URL (lower-cased, without port or user info); none otherwise.
std::optional<std::string> https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return std::nullopt;
  std::string head(url.substr(0, kScheme.size()));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  std::string host(rest);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return std::nullopt;
  return host;
}

// The origin of an absolute http or https URL: the scheme and the authority, lower-cased ("https://v3.fal.media",
// "http://127.0.0.1:8080"); none for another scheme, an empty authority or one with user info.
std::optional<std::string> url_origin(std::string_view url) {
  auto colon = url.find("://");
  // A plain file id or a "data:" URL normally has no "://" and so yields no origin.
  if (colon == std::string_view::npos) return std::nullopt;
  std::string origin(url.substr(0, colon));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (origin != "http" && origin != "https") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  origin += "://";
  // The port stays in the origin as written, so "host" and "host:443" compare as different.
  // remember and may_fetch both use this function, which makes their strings comparable.
  for (char c : authority) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// Matches the domain itself or a name below it, and the dot test keeps out names that merely end
// alike. For "v3.fal.media" (12 characters) and "fal.media" (9), the tail from index 3 matches and
// index 2 is a dot. "notfal.media" has the same length and tail, but a "t" at index 2, so it
// fails. Both arguments must be lower case already.
bool on_domain(const std::string& host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// The bytes go to upload_url; file_url is what becomes the handle id.
struct InitiateResponse {
  std::string upload_url;
  std::string file_url;
};

}  // namespace

FalStorageStore::FalStorageStore(HttpClientHandle client, std::string api_key, std::optional<std::string> base_url)
    : client_(std::move(client)),
      api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(kFalStorageDefaultBase)) {
  remember_secret(api_key_);
}

std::string FalStorageStore::debug() const {
  return "FalStorageStore { client: " + client_->debug() + ", api_key: \"<redacted>\", base_url: " +
         rt::debug_quote(redact_url(base_url_)) + " }";
}

// Notes the origin and not the full URL, so one noted file makes other URLs on the same scheme,
// host and port fetchable as well.
void FalStorageStore::remember(const std::string& url) {
  auto origin = url_origin(url);
  if (!origin) return;  // nothing a fetch could reach
  std::lock_guard lk(mu_);
  issued_origins_.insert(std::move(*origin));
}

std::size_t FalStorageStore::issued_origin_count() const {
  std::lock_guard lk(mu_);
  return issued_origins_.size();
}

bool FalStorageStore::may_fetch(const std::string& id) const {
  if (auto origin = url_origin(id)) {
    std::lock_guard lk(mu_);
    if (issued_origins_.count(*origin)) return true;
  }
  auto host = https_host(id);
  return host && (on_domain(*host, "fal.media") || on_domain(*host, "fal.ai"));
}

rt::Task<LlmResult<std::string>> FalStorageStore::upload(std::string bytes, std::string file_name,
                                                         std::string content_type) {
  auto self = shared_from_this();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["file_name"] = file_name;
  body["content_type"] = content_type;
  HttpRequest init = HttpRequest::post(join_url(base_url_, "/storage/upload/initiate"));
  init.headers = {{"Authorization", "Key " + api_key_}, {"Content-Type", "application/json"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8, which a file name can contain; the
  // default handler of dump would throw instead. The -1 gives compact output.
  init.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto awaited1 = client_->send(std::move(init));
  auto r = co_await std::move(awaited1);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (!fal_success(r->status)) {
    co_return drovik::unexpected(fal_error("FalStorageStore: initiate upload failed (status " +
                                           std::to_string(r->status) + "): " + r->text()));
  }
  auto node = parse_json_text(r->body);
  if (!node) co_return drovik::unexpected(DrovikError::serialization(node.error().message));
  InitiateResponse ir;
  static constexpr FieldSpec kFields[] = {{"upload_url", Presence::Required}, {"file_url", Presence::Required}};
  // Index 0 is upload_url because it stands first in kFields; keep the two in step.
  auto st = read_record(ValueRef(*node), RecordName::structure("InitiateResponse"), kFields,
                        [&](std::size_t i, ValueRef f) { return i == 0 ? read_into(f, ir.upload_url) : read_into(f, ir.file_url); });
  if (!st) co_return drovik::unexpected(DrovikError::serialization(st.error().message));
  // Carries the content type announced in the first request but no Authorization header; the key
  // goes out with the initiate call.
  HttpRequest put{HttpMethod::Put, ir.upload_url, {{"Content-Type", content_type}}, std::move(bytes), {}};
  auto awaited2 = client_->send(std::move(put));
  auto up = co_await std::move(awaited2);
  if (!up) co_return drovik::unexpected(std::move(up).error());
  if (!fal_success(up->status)) {
    co_return drovik::unexpected(fal_error("FalStorageStore: byte upload failed (status " +
                                           std::to_string(up->status) + "): " + up->text()));
  }
  // Comes after both requests have succeeded, so a failed upload makes no origin fetchable.
  remember(ir.file_url);
  co_return ir.file_url;
}

// name is used for detection and as the uploaded file name, while hint.display_name is what the
// handle shows. They are separate because a name used for the upload need not appear in the
// handle.
rt::Task<LlmResult<ContentHandle>> FalStorageStore::put_bytes(std::string data, ContentHint hint,
                                                              std::optional<std::string> name) {
  DetectedContent d = detect_content_kind_from_bytes(std::string_view(data), hint.mime_type, name);
  // A MIME type that cannot stand in the byte upload's header goes as "application/octet-stream", as the other
  // stores send it in their part headers, instead of failing the upload after it was initiated.
  const std::string content_type =
      part_mime_or_octet_stream(mime_type_or_default(hint.mime_type ? hint.mime_type : d.mime_type));
  // Taken before data is moved away. The handle reports this measured size, and hint.byte_size is
  // ignored on this path.
  const std::uint64_t size = data.size();
  std::string file_name = file_name_or_default(name);
  auto awaited3 = upload(std::move(data), std::move(file_name), content_type);
  auto url = co_await std::move(awaited3);
  if (!url) co_return drovik::unexpected(std::move(url).error());
  // The handle keeps the hinted or detected MIME type, not content_type: when neither is known it
  // says none, although the request carried a default.
  co_return ContentHandle{std::move(*url), hint.kind_hint.value_or(d.kind),
                          hint.mime_type ? hint.mime_type : d.mime_type, size, hint.display_name};
}

rt::Task<LlmResult<ContentHandle>> FalStorageStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  if (auto* b = std::get_if<ContentBody::Bytes>(&body.v)) {
    // Copied in a statement of its own, before hint is moved in the call below.
    std::optional<std::string> name = hint.display_name;
    auto awaited4 = put_bytes(std::move(b->data), std::move(hint), std::move(name));
    co_return co_await std::move(awaited4);
  }
  if (auto* lp = std::get_if<ContentBody::LocalPath>(&body.v)) {
    // On the blocking pool, as the other file stores read it: a named pipe would hold a worker of the run time
    // for as long as nobody writes to it.
    auto reading = rt::Runtime::shared().spawn_blocking([path = lp->path] { return read_local_file(path); });
    auto data = co_await std::move(reading);
    if (!data) {
      co_return drovik::unexpected(DrovikError::request("FalStorageStore: failed to read local file '" +
                                                        lp->path.string() + "': " + data.error()));
    }
    std::string name = file_name_or_default(display_name_or_path_name(hint.display_name, lp->path));
    ContentHint h = hint;
    // The handle then shows the name derived from the path. A Bytes body without a display name
    // gets no such substitute.
    if (!h.display_name) h.display_name = name;
    auto awaited5 = put_bytes(std::move(*data), std::move(h), std::move(name));
    co_return co_await std::move(awaited5);
  }
  if (auto* s = std::get_if<ContentBody::Stream>(&body.v)) {
    auto awaited6 = collect_stream(std::move(s->stream), s->size_hint);
    auto collected = co_await std::move(awaited6);
    if (!collected) co_return drovik::unexpected(std::move(collected).error());
    // Goes back through the Bytes branch of this same function, so a stream gets the same
    // detection and naming as bytes, and the recursion is one level deep.
    auto awaited7 = put(ContentBody::bytes(std::move(collected).value()), std::move(hint));
    co_return co_await std::move(awaited7);
  }
  if (auto* u = std::get_if<ContentBody::Url>(&body.v)) {
    // There are no bytes to examine, so detection works from the MIME hint and from the URL in
    // place of a file name.
    ContentKind kind = hint.kind_hint ? *hint.kind_hint
                                      : detect_content_kind_from_bytes(std::nullopt, hint.mime_type, u->url).kind;
    // Nothing is downloaded or checked here. Noting the origin is what lets fetch_bytes and
    // fetch_stream accept the handle later when the URL lies outside the fal domains.
    remember(u->url);
    co_return ContentHandle{u->url, kind, hint.mime_type, hint.byte_size, hint.display_name};
  }
  // The one alternative left after the branches above; std::get throws if a new body type gets
  // this far.
  auto& pf = std::get<ContentBody::ProviderFile>(body.v);
  if (pf.provider != ProviderId::Fal) {
    co_return drovik::unexpected(DrovikError::validation("FalStorageStore: cannot accept ProviderFile for provider " +
                                                         std::string(variant_name(pf.provider)) +
                                                         "; only ProviderId::Fal is supported"));
  }
  // The id is treated as a URL. One that is not an http or https URL leaves no origin behind, so
  // the handle can be resolved but both fetches refuse it.
  remember(pf.id);
  co_return ContentHandle{pf.id, hint.kind_hint.value_or(ContentKind::Other), hint.mime_type, hint.byte_size,
                          hint.display_name};
}

// The id is passed on as it stands, without may_fetch, because this store sends no request for it
// here.
rt::Task<LlmResult<ImageSource>> FalStorageStore::resolve(const ContentHandle& handle) {
  co_return ImageSource::url(handle.id);
}

namespace {

// Shared by both fetches, which call it before any request is sent. The id goes through
// redact_url, since it ends up in a message.
DrovikError refused_fetch(std::string_view op, const std::string& id) {
  return DrovikError::validation("FalStorageStore: " + std::string(op) + " refused for '" + redact_url(id) +
                                 "': not a file this store issued, nor an https URL on fal.ai storage");
}

}  // namespace

rt::Task<LlmResult<std::string>> FalStorageStore::fetch_bytes(const ContentHandle& handle) {
  auto self = shared_from_this();
  if (!may_fetch(handle.id)) co_return drovik::unexpected(refused_fetch("fetch_bytes", handle.id));
  auto awaited8 = client_->send(HttpRequest::get(handle.id));
  auto r = co_await std::move(awaited8);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (!fal_success(r->status)) {
    co_return drovik::unexpected(fal_error("FalStorageStore: fetch_bytes failed for '" + redact_url(handle.id) +
                                           "' (status " + std::to_string(r->status) + "): " + r->text()));
  }
  co_return std::move(r->body);
}

rt::Task<LlmResult<ByteStreamPtr>> FalStorageStore::fetch_stream(const ContentHandle& handle) {
  auto self = shared_from_this();
  if (!may_fetch(handle.id)) co_return drovik::unexpected(refused_fetch("fetch_stream", handle.id));
  auto awaited9 = client_->send_streaming(HttpRequest::get(handle.id));
  auto r = co_await std::move(awaited9);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // Just the status is reported: the body is an unread stream here, whereas fetch_bytes can add
  // the reply text.
  if (!fal_success(r->status)) {
    co_return drovik::unexpected(fal_error("FalStorageStore: fetch_stream failed for '" + redact_url(handle.id) +
                                           "' (status " + std::to_string(r->status) + ")"));
  }
  co_return wrap_http_stream(std::move(r->body), [](std::string text) {
    return DrovikError::request("FalStorageStore: stream read error: " + text);
  });
}

// Succeeds without doing anything but logging a warning. The file stays where it is, its origin
// stays noted, and the handle can still be fetched.
rt::Task<LlmResult<void>> FalStorageStore::remove(const ContentHandle&) {
  DROVIK_WARN(kFalStorageTarget,
              "FalStorageStore: delete is a no-op; fal.ai storage does not expose a delete endpoint in public APIs");
  co_return LlmResult<void>{};
}

}  // namespace drovik::llm
