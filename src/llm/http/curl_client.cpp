/*
 * Runs HTTP requests through libcurl's multi interface on an asio reactor, with one strand per
 * engine in place of locks. A send builds an easy handle in make_transfer and adds it to the
 * engine on the strand; curl then asks for socket and timer events through callbacks, and their
 * handlers drive curl again and collect finished transfers. Reply data enters through header_cb
 * and write_cb. A buffered request completes once at its end, while a streamed one completes at
 * its head and then hands out bytes through CurlByteStream reads. Operations must be registered
 * before the step that may complete them.
 */
#include "llm/http/curl_client.hpp"

// The calls go through a table (g_curl_api) filled when the first HTTP client is made, not through the
// typed wrapper macros of the header.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "llm/redact.hpp"

namespace drovik::llm {
namespace detail {

namespace {

// libcurl (with the TLS, HTTP/2, LDAP, Kerberos and SSH libraries it brings) is opened by the first HTTP
// client, not with the program.
#define DROVIK_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_init) \
  X(curl_easy_pause) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_global_init) \
  X(curl_multi_add_handle) \
  X(curl_multi_cleanup) \
  X(curl_multi_info_read) \
  X(curl_multi_init) \
  X(curl_multi_remove_handle) \
  X(curl_multi_setopt) \
  X(curl_multi_socket_action) \
  X(curl_multi_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_set) \
  X(curl_url_strerror)

// One pointer per name in the list above. decltype only looks at the declaration in curl.h, so the
// signatures match the header while the program needs no link-time reference to libcurl.
struct CurlApi {
#define DROVIK_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  DROVIK_CURL_FUNCTIONS(DROVIK_CURL_MEMBER)
#undef DROVIK_CURL_MEMBER
};

CurlApi g_curl_api;  // set once load_curl() has succeeded, and only then called

// Opens libcurl once per process and fills in the table; the error names the library or the function it
// lacks. Thread-safe.
const std::string& load_curl() {
  // Both statics last for the whole process. A failed load returns normally from call_once, so it
  // counts as done: it is not tried again, and later callers get the same error text.
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    // RTLD_NOW resolves the library's undefined symbols here, so an unusable library fails at load
    // and not in the middle of a request. The handle is never closed, because the table keeps
    // pointing into it.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      error = std::string("cannot load the libcurl library: ") + (why ? why : "libcurl.so.4");
      return;
    }
    // Filled locally first: if one function is missing, the early return leaves g_curl_api
    // untouched.
    CurlApi api;
#define DROVIK_CURL_RESOLVE(name)                                                     \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                  \
  if (!api.name) {                                                                    \
    error = "the libcurl library libcurl.so.4 lacks " #name;                          \
    return;                                                                           \
  }
    DROVIK_CURL_FUNCTIONS(DROVIK_CURL_RESOLVE)
#undef DROVIK_CURL_RESOLVE
    api.curl_global_init(CURL_GLOBAL_DEFAULT);
    // Published last, after each name was found and curl_global_init was called. call_once makes
    // this write visible to other threads that return from load_curl.
    g_curl_api = api;
  });
  return error;
}
#undef DROVIK_CURL_FUNCTIONS

using Strand = asio::strand<asio::any_io_executor>;

// One asynchronous operation completed on the strand. `complete` and the cancellation both run on
// the strand; whichever comes first claims the operation.
template <class R>
struct OpState {
  std::optional<R> value;
  // A plain bool is enough because completion and cancellation both run on the strand.
  bool claimed = false;
  rt::detail::ErasedHandler<std::error_code> handler;

  // Returns false and drops the value when a cancellation came first. The value is stored before
  // the handler is posted, since the resumed coroutine reads it straight away.
  bool complete(R v) {
    if (claimed) return false;
    claimed = true;
    value.emplace(std::move(v));
    handler.post(std::error_code{});
    return true;
  }
};

// Runs `start(op)` on the strand and waits until `op->complete` is called there. Cancelling the
// awaiting coroutine runs `cancel()` on the strand (unless the operation completed first) and ends
// the await with operation_aborted.
template <class R, class Start, class Cancel>
rt::Task<R> strand_call(Strand strand, Start start, Cancel cancel) {
  auto op = std::make_shared<OpState<R>>();
  auto init = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot holds the operation weakly: the operation owns the handler, and the slot belongs
      // to that handler's cancellation state, so a strong reference could keep a finished
      // operation alive.
      slot.assign([strand, w = std::weak_ptr<OpState<R>>(op), cancel](asio::cancellation_type_t type) mutable {
        if (type == asio::cancellation_type::none) return;
        // A cancellation signal may fire on any thread, so the check of claimed has to move to the
        // strand.
        asio::post(strand, [w, cancel]() mutable {
          auto o = w.lock();
          if (!o || o->claimed) return;
          o->claimed = true;
          // Detaches the transfer state before the waiting coroutine is told, so curl no longer
          // works for an operation that has ended.
          cancel();
          o->handler.post(asio::error::operation_aborted);
        });
      });
    }
    // The handler must be in place before start is posted, because start can complete the
    // operation at once on another thread.
    op->handler = rt::detail::ErasedHandler<std::error_code>(std::move(handler));
    asio::post(strand, [op, start = std::move(start)]() mutable { start(op); });
  };
  // With use_awaitable an error code is thrown as an exception, so a cancelled call never reaches
  // the next line, where value would be empty.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(init, asio::use_awaitable);
  co_return std::move(*op->value);
}

// Prefers the detailed text curl left in the error buffer and falls back to the generic text for
// the code. URLs are redacted because curl's messages can quote them.
std::string curl_message(CURLcode code, const char* errbuf) {
  std::string msg = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(g_curl_api.curl_easy_strerror(code));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return redact_urls_in_text(msg);
}

// Compares without regard to case. The casts matter: std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

class CurlByteStream;

// One request and the state of its reply. It holds the engine strongly, so the engine outlives its
// transfers, and curl holds its raw address for callbacks, so it lives on the heap and is never
// moved.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<CurlEngine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  // Kept here for the life of the handle because CURLOPT_POSTFIELDS stores only a pointer to the
  // bytes.
  std::optional<std::string> body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  // True while the easy handle is in the multi handle. abandon and unpause do nothing once it is
  // false, which makes them harmless after completion.
  bool in_multi = false;

  // Reply head: the header lines of the response being read (a new status line starts over).
  std::uint16_t status = 0;
  HeaderPairs raw_headers;
  // Once set, further header lines are taken as trailers and ignored.
  bool head_done = false;

  // Buffered reply, and its size limit.
  std::string buffered;
  std::size_t max_body = 0;
  bool too_large = false;
  // Exactly one of done_op and head_op is set for a started request, depending on streaming;
  // data_op below exists only while a read is waiting.
  std::shared_ptr<OpState<LlmResult<HttpResponse>>> done_op;

  // Streamed reply.
  std::shared_ptr<OpState<LlmResult<HttpStreamResponse>>> head_op;
  std::shared_ptr<OpState<std::optional<HttpByteItem>>> data_op;
  // Bytes received and not yet handed to the reader: one buffer, handed over whole, so that a body
  // that arrives in many small pieces costs one hand-over per read, not one per piece.
  std::string pending;
  // Set when write_cb refused data; curl then delivers nothing more until a read empties pending.
  bool paused = false;
  bool finished = false;
  std::optional<std::string> error;

  // The easy handle refers to the header list, so it goes first. By then it must be out of the
  // multi handle, which check_done and abandon take care of.
  ~Transfer() {
    if (easy) g_curl_api.curl_easy_cleanup(easy);
    if (header_list) g_curl_api.curl_slist_free_all(header_list);
  }

  void deliver_head();
  void try_feed_reader();
};

// One multi handle with its sockets, timer and running transfers. curl keeps the raw address of
// the engine for its callbacks; handlers waiting in asio hold weak references and do nothing once
// the engine is gone.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  explicit CurlEngine(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {
    // Without libcurl the engine stays empty: every transfer then fails in make_transfer.
    if (!load_curl().empty()) return;
    multi_ = g_curl_api.curl_multi_init();
    g_curl_api.curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::socket_cb);
    g_curl_api.curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    g_curl_api.curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::timer_cb);
    g_curl_api.curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    g_curl_api.curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~CurlEngine() {
    // No transfer is left (each holds the engine). Stop watching sockets without closing them:
    // curl closes the sockets of its cached connections itself, through close_cb.
    std::error_code ec;
    timer_.cancel();
    for (auto& [fd, st] : sockets_) {
      st->desc.cancel(ec);
      st->desc.release();
    }
    sockets_.clear();
    // Set before the cleanup, which calls close_cb for cached connections: their descriptors only
    // need closing then, as nothing is watched any more.
    dying_ = true;
    if (multi_) g_curl_api.curl_multi_cleanup(multi_);
  }

  Strand& strand() { return strand_; }

  // ---- on the strand ----

  void add(Transfer& t) {
    // Registered first so that the transfer can be found when it ends. Adding a handle moves no
    // data yet: curl asks for a short timeout through timer_cb, and the first action starts the
    // work.
    transfers_[t.easy] = &t;
    t.in_multi = true;
    CURLMcode rc = g_curl_api.curl_multi_add_handle(multi_, t.easy);
    if (rc != CURLM_OK) {
      transfers_.erase(t.easy);
      t.in_multi = false;
      finish(t, CURLE_FAILED_INIT, g_curl_api.curl_multi_strerror(rc));
    }
  }

  // Takes a transfer out without completing anything; the caller drops the pending operation
  // itself. Calling it twice, or after the transfer has finished, has no effect.
  void abandon(Transfer& t) {
    if (!t.in_multi) return;
    t.in_multi = false;
    transfers_.erase(t.easy);
    g_curl_api.curl_multi_remove_handle(multi_, t.easy);
  }

  void unpause(Transfer& t) {
    if (t.in_multi) g_curl_api.curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }

  static int close_cb(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<CurlEngine*>(clientp);
    // The watch must go before the close: the system can give the same descriptor number to the
    // next socket at once.
    if (!self->dying_) self->forget_socket(fd);
    return ::close(fd);
  }

 private:
  struct SocketState {
    explicit SocketState(Strand& s, int fd) : desc(s, fd) {}
    asio::posix::stream_descriptor desc;
    int want = 0;
    // With write_pending, keeps at most one wait per direction in flight, however often arm is
    // called.
    bool read_pending = false;
    bool write_pending = false;
    bool poke_pending = false;
    // Tells apart two sockets that had the same number. If descriptor 12 is closed and opened
    // again, its id goes from, say, 3 to 4, and a late handler that carries 3 is ignored.
    std::uint64_t id = 0;
  };

  // Runs inside a curl call, so it only changes what is watched and never calls back into curl.
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlEngine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget_socket(fd);
    } else {
      self->watch_socket(fd, what);
    }
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlEngine*>(userp);
    // A negative timeout means that curl wants no timer. Zero means at once, but still goes
    // through async_wait, because driving curl from inside its own callback would re-enter it.
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error code and
    // returns.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(asio::bind_executor(self->strand_, [w = self->weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto e = w.lock()) e->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  void watch_socket(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
      auto st = std::make_unique<SocketState>(strand_, fd);
      st->id = ++next_socket_id_;
      it = sockets_.emplace(fd, std::move(st)).first;
    }
    // A known socket keeps its state and pending waits; only the wanted directions change.
    it->second->want = what;
    arm(fd);
  }

  void forget_socket(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    // An unknown descriptor is normal: curl may first ask to stop watching and then close the same
    // socket. release gives the descriptor up without closing it, as curl owns it.
    if (it == sockets_.end()) return;
    std::error_code ec;
    it->second->desc.cancel(ec);
    it->second->desc.release();
    sockets_.erase(it);
  }

  // Waits for the readiness curl asked for. The reactor reports edges; a socket that is ready
  // already (curl left data unread) is served at once through a posted action instead.
  void arm(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    SocketState& st = *it->second;
    const std::uint64_t id = st.id;
    auto w = weak_from_this();
    if ((st.want & CURL_POLL_IN) && !st.read_pending) {
      st.read_pending = true;
      st.desc.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(strand_, [w, fd, id](std::error_code ec) {
                           if (auto e = w.lock()) e->on_ready(fd, id, ec, true);
                         }));
    }
    if ((st.want & CURL_POLL_OUT) && !st.write_pending) {
      st.write_pending = true;
      st.desc.async_wait(asio::posix::descriptor_base::wait_write,
                         asio::bind_executor(strand_, [w, fd, id](std::error_code ec) {
                           if (auto e = w.lock()) e->on_ready(fd, id, ec, false);
                         }));
    }
    if (st.poke_pending) return;
    pollfd p{fd, 0, 0};
    if (st.want & CURL_POLL_IN) p.events |= POLLIN;
    if (st.want & CURL_POLL_OUT) p.events |= POLLOUT;
    // The zero timeout makes this a check that never blocks the strand.
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
    st.poke_pending = true;
    // Posted and not done inline because arm can be running inside socket_cb, where curl must not
    // be called.
    asio::post(strand_, [w, fd, id] {
      auto e = w.lock();
      if (!e) return;
      auto it2 = e->sockets_.find(fd);
      if (it2 == e->sockets_.end() || it2->second->id != id) return;
      it2->second->poke_pending = false;
      // Checked again, since another handler may have drained the socket or curl may have changed
      // its wishes while this one was queued.
      pollfd q{fd, 0, 0};
      const int want = it2->second->want;
      if (want & CURL_POLL_IN) q.events |= POLLIN;
      if (want & CURL_POLL_OUT) q.events |= POLLOUT;
      if (q.events == 0 || ::poll(&q, 1, 0) <= 0) return e->arm(fd);
      int bits = 0;
      // A hang-up counts as readable so that curl reads on and finds the end of the data.
      if (q.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
      if (q.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
      if (q.revents & POLLERR) bits |= CURL_CSELECT_ERR;
      e->action(fd, bits);
      // The action may have closed this socket; arm looks the descriptor up again and returns if
      // it is gone.
      e->arm(fd);
    });
  }

  void on_ready(curl_socket_t fd, std::uint64_t id, std::error_code ec, bool read) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->id != id) return;
    (read ? it->second->read_pending : it->second->write_pending) = false;
    // A cancelled wait is not armed again. Other errors go to curl as CURL_CSELECT_ERR, so that
    // the transfer fails through its normal path.
    if (ec == asio::error::operation_aborted) return;
    action(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    arm(fd);
  }

  // Must run on the strand and outside curl callbacks. curl reports finished transfers only
  // through its message queue, so that queue is emptied after each drive.
  void action(curl_socket_t fd, int bits) {
    int running = 0;
    g_curl_api.curl_multi_socket_action(multi_, fd, bits, &running);
    check_done();
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = g_curl_api.curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first, because removing the handle invalidates the
      // message.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      g_curl_api.curl_multi_remove_handle(multi_, easy);
      if (it == transfers_.end()) continue;
      Transfer& t = *it->second;
      // The transfer is fully detached before finish completes it, so a later abandon from its
      // owner finds nothing left to do.
      transfers_.erase(it);
      t.in_multi = false;
      finish(t, code, nullptr);
    }
  }

  void finish(Transfer& t, CURLcode code, const char* override_text);

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketState>> sockets_;
  // Pointers without ownership: a strong reference here would form a cycle, since each transfer
  // holds the engine.
  std::unordered_map<CURL*, Transfer*> transfers_;
  std::uint64_t next_socket_id_ = 0;
  bool dying_ = false;
};

// Keeps a transfer alive and makes sure it is abandoned and destroyed on its engine's strand.
class TransferRef {
 public:
  explicit TransferRef(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  TransferRef(TransferRef&&) = default;
  TransferRef& operator=(TransferRef&&) = delete;
  ~TransferRef() {
    // A moved-from reference is empty and posts nothing.
    if (!t_) return;
    // Copied before t_ is moved into the handler. The handler then drops its reference on the
    // strand, where curl may also be using the handle.
    auto engine = t_->engine;
    asio::post(engine->strand(), [t = std::move(t_), abandon = abandon_]() mutable {
      if (abandon) t->engine->abandon(*t);
      t.reset();
    });
  }
  // Another owner (the body stream) has taken over: drop this reference without ending the transfer.
  void disarm() { abandon_ = false; }
  Transfer& operator*() const { return *t_; }
  Transfer* operator->() const { return t_.get(); }
  const std::shared_ptr<Transfer>& ptr() const { return t_; }

 private:
  std::shared_ptr<Transfer> t_;
  bool abandon_ = true;
};

// The body of a streamed reply. Destroying it early abandons the transfer through its TransferRef,
// which ends the download.
class CurlByteStream final : public HttpByteStream {
 public:
  explicit CurlByteStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

  rt::Task<std::optional<HttpByteItem>> next() override {
    auto t = t_.ptr();
    std::weak_ptr<Transfer> w = t;
    auto start = [t](std::shared_ptr<OpState<std::optional<HttpByteItem>>> op) {
      // There is one slot for a waiting read, so a new read may start only after the previous one
      // has ended. Bytes or an end already on hand complete it at once; otherwise write_cb or
      // finish will.
      t->data_op = std::move(op);
      t->try_feed_reader();
    };
    auto cancel = [w] {
      if (auto t2 = w.lock()) t2->data_op.reset();  // nothing is consumed by a cancelled read
    };
    auto item = co_await strand_call<std::optional<HttpByteItem>>(t->engine->strand(), std::move(start), std::move(cancel));
    co_return item;
  }

 private:
  TransferRef t_;
};

void Transfer::deliver_head() {
  head_done = true;
  if (!streaming || !head_op) return;
  // The stream gets its own reference to the transfer, and from here its lifetime decides how long
  // the transfer runs.
  HttpStreamResponse r{status, response_header_pairs(raw_headers), std::make_unique<CurlByteStream>(shared_from_this())};
  auto op = std::move(head_op);
  op->complete(LlmResult<HttpStreamResponse>(std::move(r)));
}

// Serves one waiting read in a fixed order: received bytes first, then the error, then the end. A
// connection that breaks after some data thus still delivers that data before the error.
void Transfer::try_feed_reader() {
  if (!data_op) return;
  if (!pending.empty()) {
    std::string chunk;
    // Empties pending before curl is unpaused, since the write callback may append to it during
    // that call.
    chunk.swap(pending);
    auto op = std::move(data_op);
    op->complete(std::optional<HttpByteItem>(HttpByteItem(std::move(chunk))));
    if (paused) {
      // Cleared before the call, so that a new pause set by write_cb within it is not lost.
      paused = false;
      engine->unpause(*this);  // may call the write callback again right here
    }
    return;
  }
  if (!finished) return;
  auto op = std::move(data_op);
  if (error) {
    std::string e = std::move(*error);
    // The error is reported once; a read after it gets the empty item that marks the end.
    error.reset();
    op->complete(std::optional<HttpByteItem>(HttpByteItem(drovik::unexpected(HttpStreamError{std::move(e)}))));
  } else {
    op->complete(std::optional<HttpByteItem>());
  }
}

void CurlEngine::finish(Transfer& t, CURLcode code, const char* override_text) {
  std::optional<std::string> failure;
  if (code != CURLE_OK) failure = override_text ? std::string(override_text) : curl_message(code, t.errbuf);
  if (!t.streaming) {
    // A cancelled request has already dropped its operation, so nobody is left to tell.
    if (!t.done_op) return;
    auto op = std::move(t.done_op);
    // Checked before the general failure: refusing the data makes curl report a write error, which
    // would hide the real cause.
    if (t.too_large) {
      op->complete(drovik::unexpected(DrovikError::invalid_response(
          "the reply body is larger than the limit of " + std::to_string(t.max_body) + " bytes")));
    } else if (failure) {
      op->complete(drovik::unexpected(DrovikError::request(*failure)));
    } else {
      op->complete(HttpResponse{t.status, response_header_pairs(t.raw_headers), std::move(t.buffered)});
    }
    return;
  }
  t.finished = true;
  t.error = failure;
  // A failure before the head goes to the waiting send, not to a reader. A success without a head
  // occurs for a redirect with an empty body, whose head header_cb held back.
  if (!t.head_done) {
    if (failure) {
      t.head_done = true;
      t.error.reset();
      if (auto op = std::move(t.head_op)) op->complete(drovik::unexpected(DrovikError::request(*failure)));
      return;
    }
    t.deliver_head();
  }
  t.try_feed_reader();
}

namespace {

// Gets one header line at a time, not NUL-terminated. It returns the full length even for lines it
// ignores, because any other count makes curl abort the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (t.head_done) return len;  // trailers
  std::string_view line(data, len);
  // A status line starts a new head, so headers of an earlier 100 response are dropped. From
  // "HTTP/1.1 200 OK" the digits after the first space give 200.
  if (line.rfind("HTTP/", 0) == 0) {
    t.raw_headers.clear();
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
      t.status = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line ends a head. After an informational status the real one is still to come; a
  // redirect with a location waits for its first body bytes or the end of the transfer.
  if (line.empty()) {
    const bool informational = t.status < 200;
    const bool redirect = (t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 ||
                           t.status == 308) &&
                          find_header(t.raw_headers, "location") != nullptr;
    if (!informational && !redirect) t.deliver_head();
    return len;
  }
  // A folded line continues the previous value: "a: one" followed by "  two" gives "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !t.raw_headers.empty()) {
    auto& v = t.raw_headers.back().second;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    v += ' ';
    v += line;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.raw_headers.emplace_back(std::string(name), std::string(value));
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (!t.streaming) {
    // Written as a subtraction so that the sum cannot overflow; buffered never exceeds max_body,
    // so it cannot wrap either. With a limit of 100 and 90 bytes held, 10 more are accepted and 11
    // are refused.
    if (len > t.max_body - t.buffered.size()) {
      t.too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t.buffered.append(data, len);
    return len;
  }
  // Reached for a redirect whose head was held back: its body has begun, so the head must go out
  // first.
  if (!t.head_done) t.deliver_head();
  // Checked before appending, so pending can pass the mark by up to one piece.
  if (t.pending.size() >= DefaultHttpClient::kStreamHighWater) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps this data and gives it again once unpaused
  }
  t.pending.append(data, len);
  if (t.data_op) t.try_feed_reader();
  return len;
}

}  // namespace

// Builds the easy handle of a request; fails without any network traffic.
LlmResult<std::shared_ptr<Transfer>> make_transfer(const std::shared_ptr<CurlEngine>& engine,
                                                   const HttpClientConfig& config, HttpRequest req,
                                                   bool streaming, const std::string& ca_file) {
  // An engine made without libcurl has no multi handle; failing here keeps such a request from
  // ever reaching add.
  if (const std::string& missing = load_curl(); !missing.empty())
    return drovik::unexpected(DrovikError::request(missing));
  auto t = std::make_shared<Transfer>();
  t->engine = engine;
  t->streaming = streaming;
  t->max_body = config.max_response_bytes;
  t->url = append_query(req.url, req.query);
  // A server may quote the request line, query included, in an error reply or a log line of ours.
  remember_url_secrets(t->url);
  {
    // curl reads the URL up to its first NUL byte: one holding a NUL would send the request somewhere else.
    CURLUcode rc = CURLUE_MALFORMED_INPUT;
    if (t->url.find('\0') == std::string::npos) {
      CURLU* u = g_curl_api.curl_url();
      // Parsed only to check the URL, and the result is thrown away. Without flags curl demands a
      // scheme, so "example.com/x" is refused.
      rc = g_curl_api.curl_url_set(u, CURLUPART_URL, t->url.c_str(), 0);
      g_curl_api.curl_url_cleanup(u);
    }
    if (rc != CURLUE_OK)
      return drovik::unexpected(DrovikError::request(std::string("builder error: invalid URL: ") + g_curl_api.curl_url_strerror(rc)));
  }
  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name))
      return drovik::unexpected(DrovikError::request("builder error: invalid HTTP header name"));
    if (!valid_header_value(value))
      return drovik::unexpected(
          DrovikError::request("builder error: invalid HTTP header value for header `" + name + "`"));
    has_content_type |= iequals(name, "content-type");
    has_expect |= iequals(name, "expect");
    // curl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the line, so the local string may go. The list belongs to the transfer from the
    // first entry, so an early return frees it.
    t->header_list = g_curl_api.curl_slist_append(t->header_list, line.c_str());
  }
  // A name with nothing after the colon removes curl's own header: here the form content type it
  // adds to a POST, and below the Expect header that would make it wait for a 100 reply.
  if (!has_content_type) t->header_list = g_curl_api.curl_slist_append(t->header_list, "Content-Type:");
  if (!has_expect) t->header_list = g_curl_api.curl_slist_append(t->header_list, "Expect:");

  CURL* e = t->easy = g_curl_api.curl_easy_init();
  if (!e) return drovik::unexpected(DrovikError::request("builder error: cannot create a transfer"));
  g_curl_api.curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  g_curl_api.curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  g_curl_api.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps curl from using signals for timeouts, which would not work in a program with several
  // threads.
  g_curl_api.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  g_curl_api.curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  g_curl_api.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  g_curl_api.curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  g_curl_api.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  g_curl_api.curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  g_curl_api.curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::close_cb);
  // Gets the engine and not the transfer, because a cached connection can be closed long after the
  // transfer that opened it.
  g_curl_api.curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine.get());
  g_curl_api.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  g_curl_api.curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: the key headers of a request (x-api-key, api-key, ...) would go along to
  // whatever host a 3xx names. The caller sees the 3xx response instead.
  g_curl_api.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  g_curl_api.curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS a request may wait for a connection being made that could carry it beside others (HTTP/2); over plain
  // HTTP no connection can, and waiting would hold every request to a host behind the first one's reply.
  if (iequals(std::string_view(t->url).substr(0, 8), "https://"))
    g_curl_api.curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  g_curl_api.curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  g_curl_api.curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) g_curl_api.curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  g_curl_api.curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // curl sends a request again only when the connection it reused dies before a reply: on a new one it never does.
  if (req.fresh_connection) g_curl_api.curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // This limit covers the whole transfer, including a streamed body. Raising it to at least 1 ms
  // matters because curl takes 0 as no limit, and as its default for the connect timeout below.
  if (config.request_timeout)
    g_curl_api.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, config.request_timeout->count())));
  if (config.connect_timeout)
    g_curl_api.curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, config.connect_timeout->count())));
  if (config.user_agent) g_curl_api.curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent->c_str());

  // Moved to its final place before curl is given a pointer to the bytes.
  t->body = std::move(req.body);
  const auto method = method_token(req.method);
  switch (req.method) {
    case HttpMethod::Get:
      // Setting post fields below turns the request into a POST; the custom token keeps GET on the
      // request line.
      if (t->body) g_curl_api.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
      else g_curl_api.curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      g_curl_api.curl_easy_setopt(e, CURLOPT_POST, 1L);
      // An empty body is set explicitly, as curl would otherwise try to read the POST data from
      // its read callback.
      if (!t->body) t->body.emplace();
      break;
    default:
      g_curl_api.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
      break;
  }
  if (t->body) {
    // The explicit size lets a body contain NUL bytes, where curl would otherwise measure it as a
    // C string.
    g_curl_api.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    g_curl_api.curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
  }
  return t;
}

}  // namespace detail

DefaultHttpClient::DefaultHttpClient(std::shared_ptr<detail::CurlEngine> engine, HttpClientConfig config)
    : engine_(std::move(engine)), config_(std::move(config)) {}

LlmResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::with_config(HttpClientConfig config) {
  if (config.user_agent && !valid_header_value(*config.user_agent))
    return drovik::unexpected(DrovikError::validation(
        "user_agent is not a valid HTTP header value (control characters are not allowed)", "user_agent"));
  // This succeeds even when libcurl cannot be loaded; the error then comes from each request.
  auto engine = std::make_shared<detail::CurlEngine>(rt::Runtime::shared().executor());
  return std::make_shared<DefaultHttpClient>(std::move(engine), std::move(config));
}

LlmResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::with_ca_file(HttpClientConfig config,
                                                                             std::string ca_file) {
  auto client = with_config(std::move(config));
  if (client) (*client)->ca_file_ = std::move(ca_file);
  return client;
}

std::shared_ptr<DefaultHttpClient> DefaultHttpClient::with_default_config() {
  return std::move(with_config(HttpClientConfig{})).value();
}

std::string DefaultHttpClient::debug() const {
  return "DefaultHttpClient { client: CurlMulti { http2: true, tls_verify: true }, config: " + config_.debug() + " }";
}

rt::Task<LlmResult<HttpResponse>> DefaultHttpClient::send(HttpRequest request) {
  auto made = detail::make_transfer(engine_, config_, std::move(request), false, ca_file_);
  if (!made) co_return drovik::unexpected(std::move(made).error());
  detail::TransferRef ref(std::move(made).value());
  auto t = ref.ptr();
  std::weak_ptr<detail::Transfer> w = t;
  auto start = [t](std::shared_ptr<detail::OpState<LlmResult<HttpResponse>>> op) {
    // Set before add, which can finish the transfer at once when curl refuses the handle.
    t->done_op = std::move(op);
    t->engine->add(*t);
  };
  auto cancel = [w] {
    if (auto t2 = w.lock()) {
      // Dropped before the transfer is abandoned; strand_call has already claimed the operation
      // and reports the cancellation itself.
      t2->done_op.reset();
      t2->engine->abandon(*t2);
    }
  };
  auto result = co_await detail::strand_call<LlmResult<HttpResponse>>(engine_->strand(), std::move(start), std::move(cancel));
  co_return result;
}

rt::Task<LlmResult<HttpStreamResponse>> DefaultHttpClient::send_streaming(HttpRequest request) {
  auto made = detail::make_transfer(engine_, config_, std::move(request), true, ca_file_);
  if (!made) co_return drovik::unexpected(std::move(made).error());
  detail::TransferRef ref(std::move(made).value());
  auto t = ref.ptr();
  std::weak_ptr<detail::Transfer> w = t;
  auto start = [t](std::shared_ptr<detail::OpState<LlmResult<HttpStreamResponse>>> op) {
    t->head_op = std::move(op);
    t->engine->add(*t);
  };
  auto cancel = [w] {
    if (auto t2 = w.lock()) {
      t2->head_op.reset();
      t2->engine->abandon(*t2);
    }
  };
  auto result = co_await detail::strand_call<LlmResult<HttpStreamResponse>>(engine_->strand(), std::move(start), std::move(cancel));
  // On success the body stream owns the transfer, and abandoning it here would cut off the body.
  // On an error or a cancellation this reference still ends it.
  if (result) ref.disarm();
  co_return result;
}

}  // namespace drovik::llm
