/*
 * Stores content in OpenAI's Files service over HTTP and returns handles whose id is the service's
 * file id. put sorts the body: local data becomes bytes and goes through upload, an OpenAI
 * ProviderFile is wrapped in a handle without a request, and the rest is refused. Fetching and
 * deleting build their URL from the handle id alone, so a file uploaded through another store
 * object works too. Transport errors are returned as they came, and a status outside 2xx becomes
 * an error, apart from a 404 on delete.
 */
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

bool openai_success(std::uint16_t s) { return s >= 200 && s < 300; }

// Called once the status is known to be a failure. 401 and 429 get error kinds of their own, the
// latter with the wait read from the reply's headers; the rest go to the general mapping.
DrovikError openai_status_error(const std::string& url, const HttpResponse& r) {
  if (r.status == 401) return DrovikError::auth("OpenAiFilesStore: authentication failed");
  if (r.status == 429) return DrovikError::rate_limit(parse_retry_after_ms(r.headers));
  return provider_http_error("openai", url, r);
}

}  // namespace

// Trailing slashes are cut from the base, so one ending in "/v1//" is kept as "/v1" and the paths
// added later start from a uniform form.
OpenAiFilesStore::OpenAiFilesStore(std::string api_key, std::optional<std::string> base_url, std::string purpose,
                                   HttpClientHandle client)
    : api_key_(std::move(api_key)),
      base_url_(trim_trailing_slashes(base_url ? std::move(*base_url) : std::string(kOpenAiFilesDefaultBase))),
      purpose_(std::move(purpose)),
      client_(std::move(client)) {
  // Reads the member, because the parameter api_key was already moved from in the initialiser
  // list.
  remember_secret(api_key_);
}

// The key is left out of the text, with ".." standing for the omitted fields.
std::string OpenAiFilesStore::debug() const {
  return "OpenAiFilesStore { base_url: " + rt::debug_quote(redact_url(base_url_)) + ", purpose: " + rt::debug_quote(purpose_) + ", .. }";
}

// The request has no body yet; upload adds the Content-Type header and the body afterwards.
HttpRequest OpenAiFilesStore::authed(HttpMethod m, std::string url) const {
  return HttpRequest{m, std::move(url), {{"Authorization", "Bearer " + api_key_}}, std::nullopt, {}};
}

rt::Task<LlmResult<ContentHandle>> OpenAiFilesStore::upload(std::string bytes, ContentHint hint) {
  // Held in the coroutine frame so that the members stay valid across suspensions even if the
  // caller drops the store. The store must be owned by a shared_ptr for this call to work.
  auto self = shared_from_this();
  ContentKind kind;
  // The caller's MIME type wins over a detected one. With a kind hint no detection runs, so this
  // may stay empty: the part then gets a default type, while the handle carries none.
  std::optional<std::string> mime = hint.mime_type;
  if (hint.kind_hint) {
    kind = *hint.kind_hint;
  } else {
    DetectedContent d = detect_content_kind_from_bytes(std::string_view(bytes), hint.mime_type, hint.display_name);
    kind = d.kind;
    if (!mime) mime = d.mime_type;
  }
  const std::string file_name = hint.display_name ? *hint.display_name : std::string("upload");
  const std::string url = join_url(base_url_, "/files");
  const std::string boundary = "----DrovikBoundary" + random_hex32();
  // Taken before bytes is cleared below; it is the handle's size when the reply gives none.
  const std::uint64_t sent = bytes.size();
  // A refused file name ends the upload here, before a request is sent.
  auto body = build_openai_multipart(boundary, bytes, file_name, mime_type_or_default(mime), purpose_);
  if (!body) co_return drovik::unexpected(std::move(body).error());
  bytes.clear();
  HttpRequest req = authed(HttpMethod::Post, url);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(*body);
  // Builds the delete for a file whose uploader has gone: a reply with the id "f1" gives DELETE on
  // "/files/f1", and one without a string id gives nothing to send. It may run after this
  // coroutine is gone, so it captures self to keep the store alive.
  auto awaited1 = send_upload(client_, std::move(req), [this, self](const HttpResponse& reply) -> std::optional<HttpRequest> {
    auto made = reply_string_field(reply, "id");
    if (!made) return std::nullopt;
    return authed(HttpMethod::Delete, join_url(base_url_, "/files/" + encode_path_segment(*made)));
  });
  auto r = co_await std::move(awaited1);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // The status is checked before parsing, so that an error body is not read as a file record.
  if (!openai_success(r->status)) co_return drovik::unexpected(openai_status_error(url, *r));
  auto node = parse_json_text(r->body);
  if (!node) co_return drovik::unexpected(DrovikError::serialization(node.error().message));
  std::string id;
  std::optional<std::uint64_t> size;
  std::optional<std::string> filename;
  // The order here fixes the index handed to the callback below: 0 is id, 1 is bytes, 2 is
  // filename. Change both together.
  static constexpr FieldSpec kFields[] = {
      {"id", Presence::Required}, {"bytes", Presence::Optional}, {"filename", Presence::Optional}};
  auto st = read_record(ValueRef(*node), RecordName::structure("OpenAiFileResponse"), kFields,
                        [&](std::size_t i, ValueRef f) -> DecodeStatus {
                          if (i == 0) return read_into(f, id);
                          if (i == 1) return read_into(f, size);
                          return read_into(f, filename);
                        });
  if (!st) co_return drovik::unexpected(DrovikError::serialization(st.error().message));
  // The service's name for the file comes first, then the caller's, then the same "upload" that
  // was sent as the default.
  std::optional<std::string> shown = filename ? filename : hint.display_name;
  if (!shown) shown = "upload";
  co_return ContentHandle{std::move(id), kind, std::move(mime), size ? size : std::optional<std::uint64_t>(sent),
                          std::move(shown)};
}

rt::Task<LlmResult<ContentHandle>> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  // Url and ProviderFile are kept out because uploadable_bytes yields no bytes for them; that is
  // what makes the double dereference below valid. body is moved from only inside this branch,
  // which always returns.
  if (!std::holds_alternative<ContentBody::Url>(body.v) && !std::holds_alternative<ContentBody::ProviderFile>(body.v)) {
    // hint goes by reference and may gain the local file's name, so it is moved into upload only
    // after this has finished.
    auto reading = uploadable_bytes("OpenAiFilesStore", std::move(body), hint);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return drovik::unexpected(std::move(bytes).error());
    auto uploading = upload(std::move(**bytes), std::move(hint));
    co_return co_await std::move(uploading);
  }
  if (std::holds_alternative<ContentBody::Url>(body.v)) {
    co_return drovik::unexpected(DrovikError::unsupported(
        "OpenAiFilesStore: URL ContentBody not supported; fetch first or use InMemoryContentStore"));
  }
  // Only ProviderFile is left at this point, so std::get finds its alternative.
  auto& pf = std::get<ContentBody::ProviderFile>(body.v);
  if (pf.provider != ProviderId::OpenAi) {
    co_return drovik::unexpected(DrovikError::unsupported("OpenAiFilesStore: ProviderFile from '" +
                                                          std::string(variant_name(pf.provider)) +
                                                          "' is not supported by this store (only ProviderId::OpenAi "
                                                          "is accepted)"));
  }
  // The service is not asked whether the file exists; the handle repeats the hint, with Other when
  // no kind was given.
  co_return ContentHandle{pf.id, hint.kind_hint.value_or(ContentKind::Other), hint.mime_type, hint.byte_size,
                          hint.display_name};
}

rt::Task<LlmResult<ImageSource>> OpenAiFilesStore::resolve(const ContentHandle& handle) {
  co_return ImageSource::provider_file(ProviderId::OpenAi, handle.id);
}

rt::Task<LlmResult<std::string>> OpenAiFilesStore::fetch_bytes(const ContentHandle& handle) {
  auto self = shared_from_this();
  // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb". handle is a reference
  // and is read only here, before the first suspension.
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(handle.id) + "/content");
  auto awaited7 = client_->send(authed(HttpMethod::Get, url));
  auto r = co_await std::move(awaited7);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (!openai_success(r->status)) co_return drovik::unexpected(openai_status_error(url, *r));
  co_return std::move(r->body);
}

rt::Task<LlmResult<ByteStreamPtr>> OpenAiFilesStore::fetch_stream(const ContentHandle& handle) {
  auto self = shared_from_this();
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(handle.id) + "/content");
  auto awaited8 = client_->send_streaming(authed(HttpMethod::Get, url));
  auto r = co_await std::move(awaited8);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // The body has not been read at this point, so the error is built from status and headers alone,
  // with the same 401 and 429 cases as openai_status_error.
  if (!openai_success(r->status)) {
    if (r->status == 401) co_return drovik::unexpected(DrovikError::auth("OpenAiFilesStore: authentication failed"));
    if (r->status == 429) co_return drovik::unexpected(DrovikError::rate_limit(parse_retry_after_ms(r->headers)));
    co_return drovik::unexpected(provider_http_error_streaming("openai", url, r->status, r->headers));
  }
  co_return wrap_http_stream(std::move(r->body), [](std::string text) { return DrovikError::request(std::move(text)); });
}

rt::Task<LlmResult<void>> OpenAiFilesStore::remove(const ContentHandle& handle) {
  auto self = shared_from_this();
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(handle.id));
  auto awaited9 = client_->send(authed(HttpMethod::Delete, url));
  auto r = co_await std::move(awaited9);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // A file that is already gone counts as removed, so a repeated remove succeeds.
  if (r->status == 404 || openai_success(r->status)) co_return LlmResult<void>{};
  co_return drovik::unexpected(openai_status_error(url, *r));
}

}  // namespace drovik::llm
