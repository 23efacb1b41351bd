/*
 * Keeps content as files of the Gemini Files API, with the file's URI as the handle id. put brings
 * the body to bytes and upload sends them with their metadata in one multipart/related request,
 * then builds the handle from the reply, the hint and its own defaults. As the id alone names the
 * remote file, the store has no index and no lock, and resolve and remove work straight from the
 * handle. Reading content back is unsupported. Coroutines that send requests hold a shared
 * reference to the store, so a shared_ptr must own it.
 */
#include <nlohmann/json.hpp>

#include "runtime/util.hpp"
#include "llm/content/detect.hpp"
#include "llm/http/http.hpp"
#include "llm/content/stores/basic.hpp"
#include "llm/content/stores/multipart.hpp"
#include "llm/content/stores/provider.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/record_reader.hpp"
#include "llm/redact.hpp"

namespace drovik::llm {

namespace {

bool gemini_success(std::uint16_t s) { return s >= 200 && s < 300; }

// Gives a rejected key and a rate limit error kinds of their own, so callers can tell them from
// other failures; the rate limit error carries the wait read from the reply headers. upload and
// remove share it.
DrovikError gemini_status_error(const std::string& url, const HttpResponse& r) {
  if (r.status == 401 || r.status == 403) return DrovikError::auth("GeminiFilesStore: authentication failed");
  if (r.status == 429) return DrovikError::rate_limit(parse_retry_after_ms(r.headers));
  return provider_http_error("gemini_files", url, r);
}

// An unsigned decimal with an optional leading "+"; none for anything else or on overflow.
std::optional<std::uint64_t> read_size_text(std::string_view s) {
  // At most one plus sign is dropped: "+12" gives 12, while "+" alone and "++1" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a next digit 5
    // still fits and gives exactly UINT64_MAX, while a 6 lowers the limit to 1844674407370955160
    // and yields none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The delete request of the file that a handle id names (its URI, or "files/<id>"); none for an id that names
// no file of the service.
std::optional<HttpRequest> gemini_delete_request(const std::string& base_url, const std::string& api_key,
                                                 const std::string& id) {
  std::string name;
  if (auto pos = id.find("/files/"); pos != std::string::npos) {
    // The + 1 drops the slash, so both forms go on as "files/...". An id ending in
    // "/v1beta/files/abc?x=1" becomes "files/abc?x=1", then "abc?x=1" after the six characters of
    // "files/", and "abc" once the query is cut.
    name = id.substr(pos + 1);
  } else if (id.starts_with("files/")) {
    name = id;
  } else {
    // An id such as "abc" ends here, and remove then reports success without sending anything.
    return std::nullopt;
  }
  // Only the file id after "files/" goes into the path, as one encoded segment.
  std::string file_id = name.substr(6);
  // Cut before encoding; otherwise the "?" would be encoded into the file id.
  if (auto cut = file_id.find_first_of("?#"); cut != std::string::npos) file_id.resize(cut);
  return HttpRequest{HttpMethod::Delete, join_url(base_url, "/v1beta/files/" + encode_path_segment(file_id)),
                     {{"x-goog-api-key", api_key}}, std::nullopt, {}};
}

// The file an upload reply names, as its "file.name" (else "file.uri") gives it.
std::optional<std::string> uploaded_file_name(const HttpResponse& reply) {
  auto node = parse_json_text_library_bounded(reply.body);
  if (!node.is_object()) return std::nullopt;
  auto file = node.find("file");
  if (file == node.end() || !file->is_object()) return std::nullopt;
  // Either value will do, since gemini_delete_request reads both the short name and the full URI.
  // A field that is present but not a string is passed over.
  for (const char* key : {"name", "uri"}) {
    auto it = file->find(key);
    if (it != file->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// size_bytes is text because the reply gives the number as a JSON string; read_size_text converts
// it later.
struct GeminiFileMeta {
  std::optional<std::string> name, uri, mime_type, size_bytes, display_name;
};

}  // namespace

GeminiFilesStore::GeminiFilesStore(std::string api_key, std::optional<std::string> base_url, HttpClientHandle client)
    : api_key_(std::move(api_key)),
      base_url_(trim_trailing_slashes(base_url ? std::move(*base_url) : std::string(kGeminiFilesDefaultBase))),
      client_(std::move(client)) {
  remember_secret(api_key_);
}

std::string GeminiFilesStore::debug() const {
  return "GeminiFilesStore { base_url: " + rt::debug_quote(redact_url(base_url_)) + ", api_key: \"<redacted>\", .. }";
}

rt::Task<LlmResult<ContentHandle>> GeminiFilesStore::upload(std::string bytes, ContentHint hint) {
  auto self = shared_from_this();
  ContentKind kind;
  std::optional<std::string> detected_mime;
  // With a kind hint the bytes are not examined, so detected_mime stays empty and the type comes
  // from the hint or the default.
  if (hint.kind_hint) {
    kind = *hint.kind_hint;
  } else {
    DetectedContent d = detect_content_kind_from_bytes(std::string_view(bytes), hint.mime_type, hint.display_name);
    kind = d.kind;
    detected_mime = d.mime_type;
  }
  // The order is hint, detected type, default. The outcome must be able to stand in a part header,
  // and it also serves as the handle's type when the reply names none.
  const std::string mime = part_mime_or_octet_stream(hint.mime_type ? *hint.mime_type : mime_type_or_default(detected_mime));
  const std::string display = file_name_or_default(hint.display_name);
  const std::string boundary = "----drovik-gemini-" + random_hex32();
  // Taken now because bytes is emptied before the reply arrives; it is the last fallback for the
  // handle's size.
  const std::uint64_t sent = bytes.size();
  const std::string url = join_url(base_url_, "/upload/v1beta/files?uploadType=multipart");
  HttpRequest req = HttpRequest::post(url);
  req.headers = {{"x-goog-api-key", api_key_}, {"Content-Type", "multipart/related; boundary=" + boundary}};
  req.body = build_gemini_multipart(boundary, display, mime, bytes);
  bytes.clear();
  // Turns a reply into the DELETE for the file it names, or into nothing when it names none. self
  // is captured so that the base URL and key outlive the upload coroutine if need be.
  auto awaited1 = send_upload(client_, std::move(req), [this, self](const HttpResponse& reply) -> std::optional<HttpRequest> {
    auto made = uploaded_file_name(reply);
    if (!made) return std::nullopt;
    return gemini_delete_request(base_url_, api_key_, *made);
  });
  auto r = co_await std::move(awaited1);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (!gemini_success(r->status)) co_return drovik::unexpected(gemini_status_error(url, *r));

  auto node = parse_json_text(r->body);
  if (!node) co_return drovik::unexpected(DrovikError::serialization(node.error().message));
  GeminiFileMeta f;
  static constexpr FieldSpec kEnvelope[] = {{"file", Presence::Required}};
  // The switch below goes by position in this table, so a reordered or inserted field needs its
  // case number changed too.
  static constexpr FieldSpec kFile[] = {{"name", Presence::Optional},     {"uri", Presence::Optional},
                                        {"mimeType", Presence::Optional}, {"sizeBytes", Presence::Optional},
                                        {"displayName", Presence::Optional}};
  auto st = read_record(ValueRef(*node), RecordName::structure("UploadEnvelope"), kEnvelope,
                        [&](std::size_t, ValueRef fv) -> DecodeStatus {
                          return read_record(fv, RecordName::structure("GeminiFile"), kFile,
                                             [&](std::size_t i, ValueRef x) -> DecodeStatus {
                                               switch (i) {
                                                 case 0: return read_into(x, f.name);
                                                 case 1: return read_into(x, f.uri);
                                                 case 2: return read_into(x, f.mime_type);
                                                 case 3: return read_into(x, f.size_bytes);
                                                 default: return read_into(x, f.display_name);
                                               }
                                             });
                        });
  if (!st) co_return drovik::unexpected(DrovikError::serialization(st.error().message));
  // Declared optional in the table and checked here, so that a missing URI gives an error naming
  // the field. Without it there would be no handle id.
  if (!f.uri)
    co_return drovik::unexpected(
        DrovikError::request("GeminiFilesStore: Files API response missing required `file.uri` field"));
  std::optional<std::uint64_t> size;
  // Text that is not a number counts as no size at all. For a reply of "12x", no size hint and 12
  // bytes sent, the first two sources give nothing and the handle says 12.
  if (f.size_bytes) size = read_size_text(*f.size_bytes);
  if (!size) size = hint.byte_size;
  if (!size) size = sent;
  // The caller's name comes first, then the service's, then the name that was sent, so the handle
  // has a name in every case.
  std::optional<std::string> shown_name = hint.display_name ? hint.display_name : f.display_name;
  if (!shown_name) shown_name = display;
  co_return ContentHandle{std::move(*f.uri), kind, f.mime_type ? f.mime_type : std::optional<std::string>(mime),
                          size, std::move(shown_name)};
}

rt::Task<LlmResult<ContentHandle>> GeminiFilesStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  // Url and ProviderFile are kept out because they are answered below without an upload; the other
  // kinds are first brought to bytes in memory.
  if (!std::holds_alternative<ContentBody::Url>(body.v) && !std::holds_alternative<ContentBody::ProviderFile>(body.v)) {
    auto reading = uploadable_bytes("GeminiFilesStore", std::move(body), hint);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return drovik::unexpected(std::move(bytes).error());
    auto uploading = upload(std::move(**bytes), std::move(hint));
    co_return co_await std::move(uploading);
  }
  if (std::holds_alternative<ContentBody::Url>(body.v)) {
    co_return drovik::unexpected(DrovikError::unsupported(
        "GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and re-call "
        "put(ContentBody::Bytes(..))"));
  }
  auto& pf = std::get<ContentBody::ProviderFile>(body.v);
  if (pf.provider != ProviderId::Gemini) {
    co_return drovik::unexpected(DrovikError::unsupported(
        "GeminiFilesStore: ProviderFile from '" + std::string(variant_name(pf.provider)) +
        "' is not supported by this store (only ProviderId::Gemini is accepted). Re-upload via the matching "
        "provider's store, or fetch the bytes and pass them directly."));
  }
  // Takes the id over without asking the service. For remove to reach the file later, the id has
  // to contain "/files/" or start with "files/".
  co_return ContentHandle{pf.id, hint.kind_hint.value_or(ContentKind::Other), hint.mime_type, hint.byte_size,
                          hint.display_name};
}

rt::Task<LlmResult<ImageSource>> GeminiFilesStore::resolve(const ContentHandle& handle) {
  co_return ImageSource::provider_file(ProviderId::Gemini, handle.id);
}

// Fails for every handle without sending a request.
rt::Task<LlmResult<std::string>> GeminiFilesStore::fetch_bytes(const ContentHandle&) {
  co_return drovik::unexpected(DrovikError::unsupported(
      "GeminiFilesStore::fetch_bytes is not supported \u2014 the Gemini Files API does not expose a "
      "content-download endpoint. Files are referenced by URI for inference only. Keep a parallel copy in "
      "InMemoryContentStore (or similar) if your tools need the raw bytes back."));
}

rt::Task<LlmResult<void>> GeminiFilesStore::remove(const ContentHandle& handle) {
  auto self = shared_from_this();
  std::optional<HttpRequest> req = gemini_delete_request(base_url_, api_key_, handle.id);
  // An id that names no file of the service has nothing to delete, so this is a success.
  if (!req) co_return LlmResult<void>{};
  // Copied before the request is moved into send, because the error at the end still needs it.
  const std::string url = req->url;
  auto awaited7 = client_->send(std::move(*req));
  auto r = co_await std::move(awaited7);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // A 404 means that the file is already gone, so a repeated remove succeeds too.
  if (r->status == 404 || gemini_success(r->status)) co_return LlmResult<void>{};
  co_return drovik::unexpected(gemini_status_error(url, *r));
}

}  // namespace drovik::llm
