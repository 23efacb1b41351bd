/*
 * Keeps content as files of Anthropic's Files API and hands out locally minted handle ids for
 * them. put turns a body into bytes, uploads them as multipart form data and records the minted id
 * with the remote file id in index_; a body that already names an Anthropic file is recorded
 * without an upload. resolve, fetch_bytes, fetch_stream and remove start from that index, so a
 * handle has to have its entry there to be resolved or fetched. mu_ guards index_ and is held for
 * single map operations, not across a co_await. Coroutines that send requests hold a shared
 * reference to the store, so it has to be owned by a shared_ptr.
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

// The range is half open: 299 passes, 300 does not, so a redirect that reaches this check counts
// as a failure.
bool success(std::uint16_t s) { return s >= 200 && s < 300; }

}  // namespace

AnthropicFilesStore::AnthropicFilesStore(std::string api_key, std::optional<std::string> base_url,
                                         std::string beta_header, HttpClientHandle client)
    : api_key_(std::move(api_key)),
      base_url_(trim_trailing_slashes(base_url ? std::move(*base_url) : std::string(kAnthropicFilesDefaultBase))),
      beta_header_(std::move(beta_header)),
      client_(std::move(client)) {
  // Reads the member, because the parameter was moved from in the initializer list.
  remember_secret(api_key_);
}

std::string AnthropicFilesStore::debug() const {
  return "AnthropicFilesStore { base_url: " + rt::debug_quote(redact_url(base_url_)) + ", beta_header: " + rt::debug_quote(beta_header_) +
         ", api_key: \"<redacted>\", .. }";
}

// Appends to whatever the request already holds, so call it once per request. Each request built
// in this file goes through here, including the DELETE that the upload callback makes.
void AnthropicFilesStore::add_headers(HttpRequest& r) const {
  r.headers.emplace_back("x-api-key", api_key_);
  r.headers.emplace_back("anthropic-version", "2023-06-01");
  r.headers.emplace_back("anthropic-beta", beta_header_);
}

// Returns a copy made under the lock, so the result stays valid when another thread removes or
// replaces the entry. An unknown id is an error here; remove turns that error into success, while
// resolve and the fetches pass it on.
LlmResult<std::string> AnthropicFilesStore::index_lookup(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return drovik::unexpected(internal_store_error("AnthropicFilesStore: handle '" + id + "' not found"));
  return it->second;
}

// An entry already stored under the same id is replaced.
void AnthropicFilesStore::index_insert(std::string id, std::string file_id) {
  std::lock_guard lk(mu_);
  index_[std::move(id)] = std::move(file_id);
}

void AnthropicFilesStore::index_remove(const std::string& id) {
  std::lock_guard lk(mu_);
  index_.erase(id);
}

rt::Task<LlmResult<AnthropicFilesStore::UploadResponse>> AnthropicFilesStore::upload(std::string bytes,
                                                                                     std::string file_name,
                                                                                     std::optional<std::string> mime) {
  // Keeps the store, and with it client_ and the header strings, alive while the coroutine is
  // suspended.
  auto self = shared_from_this();
  const std::string url = join_url(base_url_, "/files");
  // Drawn afresh for each upload. The same string has to go into the body and into the
  // Content-Type header below, or the receiver cannot split the parts.
  const std::string boundary = "----drovik-boundary-" + random_hex32();
  auto body = build_file_multipart(boundary, "file", file_name, mime_type_or_default(mime), bytes);
  if (!body) co_return drovik::unexpected(std::move(body).error());
  bytes.clear();
  HttpRequest req = HttpRequest::post(url);
  add_headers(req);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(*body);
  // The callback turns a reply into a DELETE for the file it names, or into nothing when the reply
  // has no "id". It captures self beside this so that base_url_ and the headers still exist
  // whenever it runs.
  auto awaited1 = send_upload(client_, std::move(req), [this, self](const HttpResponse& reply) -> std::optional<HttpRequest> {
    auto made = reply_string_field(reply, "id");
    if (!made) return std::nullopt;
    HttpRequest del{HttpMethod::Delete, join_url(base_url_, "/files/" + encode_path_segment(*made)), {}, std::nullopt, {}};
    add_headers(del);
    return del;
  });
  auto r = co_await std::move(awaited1);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // url was kept apart from the request, which has been moved away by now, so that the error can
  // still name it.
  if (!success(r->status)) co_return drovik::unexpected(provider_http_error("anthropic_files", url, *r));
  auto node = parse_json_text(r->body);
  if (!node) co_return drovik::unexpected(DrovikError::serialization(node.error().message));
  UploadResponse out;
  // The callback below receives the position in this table, so the order here and the case numbers
  // there must change together. The reply has to carry "id"; the other three fields may be
  // missing, and upload_and_register then falls back to what the caller knew.
  static constexpr FieldSpec kFields[] = {{"id", Presence::Required},
                                          {"filename", Presence::Optional},
                                          {"mime_type", Presence::Optional},
                                          {"size_bytes", Presence::Optional}};
  auto st = read_record(ValueRef(*node), RecordName::structure("UploadResponse"), kFields,
                        [&](std::size_t i, ValueRef f) -> DecodeStatus {
                          switch (i) {
                            case 0: return read_into(f, out.id);
                            case 1: return read_into(f, out.filename);
                            case 2: return read_into(f, out.mime_type);
                            default: return read_into(f, out.size_bytes);
                          }
                        });
  if (!st) co_return drovik::unexpected(DrovikError::serialization(st.error().message));
  co_return out;
}

// Uploads first and mints the handle id afterwards, so a failed upload leaves no index entry. It
// takes no shared reference of its own although it touches index_ after the await; put, which
// awaits it, holds one.
rt::Task<LlmResult<ContentHandle>> AnthropicFilesStore::upload_and_register(std::string bytes, ContentKind kind,
                                                                            std::optional<std::string> mime,
                                                                            std::optional<std::string> known_name,
                                                                            std::optional<std::uint64_t> hint_size) {
  auto awaited2 = upload(std::move(bytes), file_name_or_default(known_name), mime);
  auto up = co_await std::move(awaited2);
  if (!up) co_return drovik::unexpected(std::move(up).error());
  std::string id = mint_content_id();
  index_insert(id, up->id);
  // For type and size the service's answer wins over the caller's: with a hint of 10 bytes and a
  // reply of 12, the handle says 12. The display name goes the other way, and the reply's file
  // name is used when the caller gave none.
  co_return ContentHandle{std::move(id), kind, up->mime_type ? up->mime_type : mime,
                          up->size_bytes ? up->size_bytes : hint_size, known_name ? known_name : up->filename};
}

rt::Task<LlmResult<ContentHandle>> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  // A kind hint skips detection altogether, so the MIME type is then the hinted one or none, and
  // upload fills in a default for the request. Without a kind hint the bytes are examined, and a
  // hinted MIME type still takes precedence over the detected one.
  auto kind_and_mime = [&](std::string_view data) {
    if (hint.kind_hint) return std::pair(*hint.kind_hint, hint.mime_type);
    DetectedContent d = detect_content_kind_from_bytes(data, hint.mime_type, hint.display_name);
    return std::pair(d.kind, hint.mime_type ? hint.mime_type : d.mime_type);
  };
  if (auto* b = std::get_if<ContentBody::Bytes>(&body.v)) {
    // Has to run before the data is moved into the upload, since detection looks at the bytes
    // through a view.
    auto [kind, mime] = kind_and_mime(b->data);
    auto awaited3 = upload_and_register(std::move(b->data), kind, mime, hint.display_name, hint.byte_size);
    co_return co_await std::move(awaited3);
  }
  if (auto* s = std::get_if<ContentBody::Stream>(&body.v)) {
    // The stream is gathered completely before the upload starts, so its whole content is held in
    // memory.
    auto awaited4 = collect_stream(std::move(s->stream), s->size_hint);
    auto collected = co_await std::move(awaited4);
    if (!collected) co_return drovik::unexpected(std::move(collected).error());
    auto [kind, mime] = kind_and_mime(*collected);
    auto registering = upload_and_register(std::move(collected).value(), kind, mime, hint.display_name, hint.byte_size);
    co_return co_await std::move(registering);
  }
  if (auto* lp = std::get_if<ContentBody::LocalPath>(&body.v)) {
    std::filesystem::path path = lp->path;
    auto awaited5 = read_local_body("AnthropicFilesStore", path);
    auto data = co_await std::move(awaited5);
    if (!data) co_return drovik::unexpected(std::move(data).error());
    // Here the kind comes from the path, not from the bytes. Detection runs even with a kind hint,
    // so a missing MIME type can still be filled in, unlike in the two branches above.
    DetectedContent d = detect_content_kind_from_path(path);
    ContentKind kind = hint.kind_hint.value_or(d.kind);
    std::optional<std::string> mime = hint.mime_type ? hint.mime_type : d.mime_type;
    auto registering = upload_and_register(std::move(*data), kind, mime, display_name_or_path_name_lossy(hint.display_name, path),
                                           hint.byte_size);
    co_return co_await std::move(registering);
  }
  if (std::holds_alternative<ContentBody::Url>(body.v)) {
    co_return drovik::unexpected(DrovikError::unsupported(
        "AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
        "put(ContentBody::Bytes(..)) instead."));
  }
  // Url was answered above, so ProviderFile is the alternative left. std::get throws
  // std::bad_variant_access if a new body type reaches this line without a branch of its own.
  auto& pf = std::get<ContentBody::ProviderFile>(body.v);
  if (pf.provider != ProviderId::Anthropic) {
    co_return drovik::unexpected(DrovikError::unsupported(
        "AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got " +
        std::string(variant_name(pf.provider)) +
        ". Re-upload via the matching provider's store, or fetch the bytes and pass them directly."));
  }
  // Sends no request: the file id is taken as given, and a wrong one shows up when the handle is
  // used. The size and type in the handle are just what the hint says.
  std::string id = mint_content_id();
  index_insert(id, pf.id);
  co_return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), hint.mime_type, hint.byte_size,
                          hint.display_name};
}

// Works from the index alone. The result carries the remote file id, not the handle id, which
// means nothing to the service.
rt::Task<LlmResult<ImageSource>> AnthropicFilesStore::resolve(const ContentHandle& handle) {
  auto f = index_lookup(handle.id);
  if (!f) co_return drovik::unexpected(std::move(f).error());
  co_return ImageSource::provider_file(ProviderId::Anthropic, std::move(*f));
}

rt::Task<LlmResult<std::string>> AnthropicFilesStore::fetch_bytes(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto f = index_lookup(handle.id);
  if (!f) co_return drovik::unexpected(std::move(f).error());
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(*f) + "/content");
  HttpRequest req = HttpRequest::get(url);
  add_headers(req);
  auto awaited6 = client_->send(std::move(req));
  auto r = co_await std::move(awaited6);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  if (!success(r->status)) co_return drovik::unexpected(provider_http_error("anthropic_files", url, *r));
  co_return std::move(r->body);
}

rt::Task<LlmResult<ByteStreamPtr>> AnthropicFilesStore::fetch_stream(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto f = index_lookup(handle.id);
  if (!f) co_return drovik::unexpected(std::move(f).error());
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(*f) + "/content");
  HttpRequest req = HttpRequest::get(url);
  add_headers(req);
  auto awaited7 = client_->send_streaming(std::move(req));
  auto r = co_await std::move(awaited7);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // The error is built from status and headers, since the body is still an unread stream at this
  // point; fetch_bytes can pass the whole reply instead.
  if (!success(r->status))
    co_return drovik::unexpected(provider_http_error_streaming("anthropic_files", url, r->status, r->headers));
  // Failures after this point reach the reader through the stream, as stream errors, and no longer
  // through this task's result.
  co_return wrap_http_stream(std::move(r->body), [](std::string text) { return DrovikError::stream(std::move(text)); });
}

rt::Task<LlmResult<void>> AnthropicFilesStore::remove(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto f = index_lookup(handle.id);
  // A handle without an entry counts as removed already, so removing the same handle twice
  // succeeds.
  if (!f) co_return LlmResult<void>{};
  const std::string url = join_url(base_url_, "/files/" + encode_path_segment(*f));
  HttpRequest req{HttpMethod::Delete, url, {}, std::nullopt, {}};
  add_headers(req);
  auto awaited8 = client_->send(std::move(req));
  auto r = co_await std::move(awaited8);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // A 404 means that the file is gone, which is the wanted outcome, so the entry is dropped as
  // after a 2xx. With another status, such as 500, the entry stays and a later remove can try
  // again. handle is read after the await here, so the caller's object must live until the task
  // ends.
  if (r->status == 404 || success(r->status)) {
    index_remove(handle.id);
    co_return LlmResult<void>{};
  }
  co_return drovik::unexpected(provider_http_error("anthropic_files", url, *r));
}

}  // namespace drovik::llm
