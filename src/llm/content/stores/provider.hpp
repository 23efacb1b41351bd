// The stores backed by a provider's file service: fal.ai storage, Gemini Files, OpenAI Files and
// Anthropic Files. None of them retries; transport failures pass through unchanged.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "llm/content/store.hpp"
#include "llm/http/http.hpp"

namespace drovik::llm {

inline constexpr std::string_view kFalStorageDefaultBase = "https://rest.alpha.fal.ai";
inline constexpr std::string_view kGeminiFilesDefaultBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kOpenAiFilesDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicFilesDefaultBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicFilesBeta = "files-api-2025-04-14";

// The client the store factories use: 60 s request and 10 s connect time-out, no user agent.
HttpClientHandle content_store_http_client();

// Uploads to fal.ai object storage (initiate, then PUT to the pre-signed URL); the public file URL
// is the handle id. It fetches only URLs on the hosts of the URLs it handed out itself (the file
// hosts its uploads were given, the hosts of URLs put into it) and https URLs on fal.ai's storage
// hosts, never a URL elsewhere that was placed into a handle.
class FalStorageStore final : public ContentStore {
 public:
  FalStorageStore(HttpClientHandle client, std::string api_key, std::optional<std::string> base_url);

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

  rt::Task<LlmResult<std::string>> upload(std::string bytes, std::string file_name, std::string content_type);
  // Whether fetch may GET this handle id.
  bool may_fetch(const std::string& id) const;
  // How many origins the store has handed out URLs on.
  std::size_t issued_origin_count() const;

 private:
  rt::Task<LlmResult<ContentHandle>> put_bytes(std::string data, ContentHint hint, std::optional<std::string> name);
  void remember(const std::string& url);

  HttpClientHandle client_;
  std::string api_key_;
  std::string base_url_;
  mutable std::mutex mu_;
  // The origins ("scheme://host:port") of the URLs handed out: one entry per host, not per file, so that a
  // long-lived store does not grow with every upload.
  std::unordered_set<std::string> issued_origins_;
};

class GeminiFilesStore final : public ContentStore {
 public:
  GeminiFilesStore(std::string api_key, std::optional<std::string> base_url, HttpClientHandle client);

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

  rt::Task<LlmResult<ContentHandle>> upload(std::string bytes, ContentHint hint);

 private:
  std::string api_key_;
  std::string base_url_;  // without trailing "/"
  HttpClientHandle client_;
};

class OpenAiFilesStore final : public ContentStore {
 public:
  OpenAiFilesStore(std::string api_key, std::optional<std::string> base_url, std::string purpose,
                   HttpClientHandle client);

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

  rt::Task<LlmResult<ContentHandle>> upload(std::string bytes, ContentHint hint);

 private:
  HttpRequest authed(HttpMethod m, std::string url) const;
  std::string api_key_;
  std::string base_url_;
  std::string purpose_;
  HttpClientHandle client_;
};

class AnthropicFilesStore final : public ContentStore {
 public:
  AnthropicFilesStore(std::string api_key, std::optional<std::string> base_url, std::string beta_header,
                      HttpClientHandle client);

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

 private:
  struct UploadResponse {
    std::string id;
    std::optional<std::string> filename;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> size_bytes;
  };
  rt::Task<LlmResult<UploadResponse>> upload(std::string bytes, std::string file_name, std::optional<std::string> mime);
  rt::Task<LlmResult<ContentHandle>> upload_and_register(std::string bytes, ContentKind kind,
                                                         std::optional<std::string> mime,
                                                         std::optional<std::string> known_name,
                                                         std::optional<std::uint64_t> hint_size);
  void add_headers(HttpRequest& r) const;
  LlmResult<std::string> index_lookup(const std::string& id) const;
  void index_insert(std::string id, std::string file_id);
  void index_remove(const std::string& id);

  std::string api_key_;
  std::string base_url_;
  std::string beta_header_;
  HttpClientHandle client_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> index_;
};

// The system ends a path at its first NUL byte: a path holding one would name another file than the one given.
inline bool path_has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
// Reads a whole local file (on the calling thread); the error is the operating system's text (a path holding a
// NUL byte is refused, reading nothing).
drovik::Result<std::string, std::string> read_local_file(const std::filesystem::path& path);
// The same on the run time's blocking pool; the error is "<store>: failed to read '<path>': <text>".
rt::Task<LlmResult<std::string>> read_local_body(std::string_view store, std::filesystem::path path);
std::string trim_trailing_slashes(std::string s);
// The bytes to upload for a Bytes, LocalPath or Stream body, none for a Url or ProviderFile body. A LocalPath
// body gives the hint the file's name when the hint has none.
rt::Task<LlmResult<std::optional<std::string>>> uploadable_bytes(std::string_view store, ContentBody body,
                                                                 ContentHint& hint);
// Sends the upload `request` on a task of its own, so that a caller cancelled while the request is in flight
// neither abandons an exchange whose body may have reached the service nor loses the reply that names the file it
// made: the request then runs to its end (bounded by the client's time-outs), and the file goes again through the
// request that `delete_for` builds from the 2xx reply (none: the reply names nothing to delete). The caller's own
// cancellation completes at once; the task ends once that delete has been answered.
using UploadUndo = std::function<std::optional<HttpRequest>(const HttpResponse&)>;
rt::Task<LlmResult<HttpResponse>> send_upload(HttpClientHandle client, HttpRequest request, UploadUndo delete_for);
// The string member `key` of a reply's top-level JSON object; none when the body is no such object.
std::optional<std::string> reply_string_field(const HttpResponse& reply, std::string_view key);

// The body of a streamed reply as a ByteStream; `map_error` turns a transport error's text into the
// store's error item.
ByteStreamPtr wrap_http_stream(HttpByteStreamPtr body, std::function<DrovikError(std::string)> map_error);

}  // namespace drovik::llm
