/*
 * Holds what the provider stores share: turning a content body into bytes, sending an upload that
 * cleans up after a caller who left, and passing streamed replies on. send_upload spawns
 * run_upload as a separate task and waits on a one-shot channel. The UploadOutcome in that channel
 * carries the reply together with a delete request, which its destructor sends unless the receiver
 * disarmed it. Local files are read by a blocking loop that read_local_body hands to the blocking
 * pool.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "llm/content/detect.hpp"
#include "llm/content/stores/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "runtime/oneshot.hpp"

#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

// Adapts an HTTP body to ByteStream. After the end or an error body_ is null, so an error is
// delivered once and later calls to next report the end.
class HttpBodyStream final : public ByteStream {
 public:
  HttpBodyStream(HttpByteStreamPtr body, std::function<DrovikError(std::string)> map)
      : body_(std::move(body)), map_(std::move(map)) {}
  rt::Task<std::optional<ByteItem>> next() override {
    if (!body_) co_return std::nullopt;
    auto awaited1 = body_->next();
    auto item = co_await std::move(awaited1);
    if (!item) {
      body_.reset();
      co_return std::nullopt;
    }
    if (!*item) {
      body_.reset();
      co_return ByteItem(drovik::unexpected(map_(std::move(item->error().message))));
    }
    co_return ByteItem(std::move(**item));
  }

 private:
  HttpByteStreamPtr body_;
  std::function<DrovikError(std::string)> map_;
};

// The outcome of an upload on its way to the caller. Dropped before the caller took it (the caller was cancelled,
// or gone before the reply came), it deletes the file the reply names.
struct UploadOutcome {
  LlmResult<HttpResponse> reply;
  HttpClientHandle client;
  // The pending delete, set only for a 2xx reply that names a file. While it is set, destroying
  // the object deletes that file.
  std::optional<HttpRequest> undo;

  UploadOutcome(LlmResult<HttpResponse> r, HttpClientHandle c) : reply(std::move(r)), client(std::move(c)) {}
  // Moving an optional leaves the source engaged, so exchange empties it. Otherwise the destructor
  // of the moved-from object would delete a file that is still wanted.
  UploadOutcome(UploadOutcome&& o) noexcept
      : reply(std::move(o.reply)), client(std::move(o.client)), undo(std::exchange(o.undo, std::nullopt)) {}
  UploadOutcome& operator=(UploadOutcome&& o) noexcept {
    if (this != &o) {
      // The outcome about to be overwritten may still owe a delete, which would be lost with it.
      undo_now();
      reply = std::move(o.reply);
      client = std::move(o.client);
      undo = std::exchange(o.undo, std::nullopt);
    }
    return *this;
  }
  ~UploadOutcome() { undo_now(); }

  void undo_now() noexcept {
    if (!undo || !client) return;
    try {
      // A destructor cannot wait, so the delete runs as a task of its own, with its own copy of
      // the client handle. Its result is ignored.
      rt::Runtime::shared().spawn(discard_reply(client, std::move(*undo)));
    } catch (...) {
      // No memory for the task: the file stays on the service.
    }
    undo.reset();
  }

  static rt::Task<void> discard_reply(HttpClientHandle client, HttpRequest request) {
    auto sending = client->send(std::move(request));
    (void)co_await std::move(sending);
  }
};

rt::Task<void> run_upload(HttpClientHandle client, HttpRequest request, UploadUndo delete_for,
                          rt::OneShotSender<UploadOutcome> tx) {
  auto sending = client->send(std::move(request));
  UploadOutcome out(co_await std::move(sending), client);
  // The delete has to be in place before the outcome enters the channel. A transport error or a
  // status such as 400 leaves it empty, as no file was reported.
  if (out.reply && out.reply->status >= 200 && out.reply->status < 300) out.undo = delete_for(*out.reply);
  // Refused when the caller is gone: the outcome is dropped here, and the file with it.
  tx.send(std::move(out));
}

}  // namespace

rt::Task<LlmResult<HttpResponse>> send_upload(HttpClientHandle client, HttpRequest request, UploadUndo delete_for) {
  auto [tx, rx] = rt::oneshot_channel<UploadOutcome>();
  rt::Runtime::shared().spawn(run_upload(client, std::move(request), std::move(delete_for), std::move(tx)));
  // A cancelled receive leaves the outcome in the channel, which drops it with the receiver.
  auto receiving = rx.recv();
  std::optional<UploadOutcome> got = co_await std::move(receiving);
  // No value means that the sender went away without sending an outcome.
  if (!got) co_return drovik::unexpected(internal_store_error("the upload ended without a reply"));
  got->undo.reset();  // the caller has the reply, and with it the file
  co_return std::move(got->reply);
}

// A member of another type counts as absent: {"id":7} gives none for "id".
std::optional<std::string> reply_string_field(const HttpResponse& reply, std::string_view key) {
  auto node = parse_json_text_library_bounded(reply.body);
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(std::string(key));
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HttpClientHandle content_store_http_client() { return DefaultHttpClient::with_default_config(); }

ByteStreamPtr wrap_http_stream(HttpByteStreamPtr body, std::function<DrovikError(std::string)> map_error) {
  return std::make_unique<HttpBodyStream>(std::move(body), std::move(map_error));
}

drovik::Result<std::string, std::string> read_local_file(const std::filesystem::path& path) {
  if (path_has_nul(path)) return drovik::unexpected(std::string(kNulInPath));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return drovik::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string out;
  char buf[65536];
  for (;;) {
    // A read may return less than asked, so only 0 ends the loop. A file of 70000 bytes typically
    // arrives as 65536, then 4464, then 0; a call interrupted by a signal is repeated.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return drovik::unexpected(std::error_code(err, std::generic_category()).message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

rt::Task<LlmResult<std::string>> read_local_body(std::string_view store, std::filesystem::path path) {
  // Copied because the view's text might not outlive the suspension below.
  std::string who(store);
  auto awaited2 = rt::Runtime::shared().spawn_blocking([path] { return read_local_file(path); });
  auto data = co_await std::move(awaited2);
  if (!data) co_return drovik::unexpected(DrovikError::request(who + ": failed to read '" + path.string() + "': " + data.error()));
  co_return std::move(*data);
}

rt::Task<LlmResult<std::optional<std::string>>> uploadable_bytes(std::string_view store, ContentBody body,
                                                                 ContentHint& hint) {
  using Out = std::optional<std::string>;
  // An empty Bytes body still gives an engaged optional holding an empty string, which differs
  // from the "no bytes" result at the end.
  if (auto* b = std::get_if<ContentBody::Bytes>(&body.v)) co_return Out(std::move(b->data));
  if (auto* lp = std::get_if<ContentBody::LocalPath>(&body.v)) {
    std::filesystem::path path = lp->path;
    auto reading = read_local_body(store, path);
    auto data = co_await std::move(reading);
    if (!data) co_return drovik::unexpected(std::move(data).error());
    // Set only after a successful read, so a failure leaves the hint unchanged.
    if (!hint.display_name) hint.display_name = display_name_or_path_name(std::nullopt, path);
    co_return Out(std::move(*data));
  }
  if (auto* s = std::get_if<ContentBody::Stream>(&body.v)) {
    auto collecting = collect_stream(std::move(s->stream), s->size_hint);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return drovik::unexpected(std::move(collected).error());
    co_return Out(std::move(*collected));
  }
  co_return Out();
}

// "a//" becomes "a", and a string of slashes alone becomes empty.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace drovik::llm
