// Costs of the HTTP side of the model layer.
//
//   http_bench [--chunks N] [--net-chunk BYTES] [--requests R] [--repeat K]
//
// 1. Stream reading: N chat-completion SSE chunks, fed from memory in network pieces of BYTES
//    bytes, through the OpenAI-format stream reader; prints chunks per second.
// 2. Request path: R sequential chat calls through the OpenAI provider (body building, transport,
//    status rule, reply decoding and mapping) and R plain libcurl POSTs of the same body on one
//    reused easy handle, both against the same local keep-alive server in the same run; prints the mean
//    time per request of each, the provider's added cost per request and the ratio.
// 3. The same comparison for the Anthropic and the Gemini providers, each against its own server
//    answering in its service's format.
// 4. Streamed body in one-byte HTTP chunks: the same SSE body sent by a local server with chunked
//    transfer coding, one byte per chunk, read through the transport and the stream reader, and read by
//    a plain blocking socket reader that undoes the chunk framing and counts the events, in the same run;
//    prints the time of each and the ratio (transport path over plain reader).
//
// Prints one JSON line for measurements 1, 2 and 4, then one per provider of measurement 3; best of K runs for every
// figure.

#include <asio.hpp>
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <iostream>
#include <string>

#include "llm/anthropic/provider.hpp"
#include "llm/gemini/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/provider.hpp"
#include "llm/openai/sse.hpp"
#include "llm/sse_events.hpp"
#include "runtime/runtime.hpp"

using namespace drovik::llm;

namespace {

template <class T>
T run(drovik::rt::Task<T> t) {
  return drovik::rt::Runtime::shared().block_on(std::move(t));
}

template <class F>
double best_seconds(int repeat, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

// A body already in memory, handed out in fixed-size pieces.
class MemoryStream final : public HttpByteStream {
 public:
  MemoryStream(const std::string& bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  drovik::rt::Task<std::optional<HttpByteItem>> next() override {
    if (pos_ >= bytes_.size()) co_return std::nullopt;
    const std::size_t n = std::min(piece_, bytes_.size() - pos_);
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    co_return HttpByteItem(std::move(out));
  }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

std::string sse_body(std::size_t chunks) {
  std::string out;
  out.reserve(chunks * 120);
  for (std::size_t i = 0; i < chunks; ++i) {
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-4.1","choices":[{"index":0,"delta":{"content":"tok)";
    out += std::to_string(i % 1000);
    out += " \"},\"finish_reason\":null}]}\n\n";
  }
  out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  out += R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})" "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

drovik::rt::Task<std::size_t> drain(ChunkStreamPtr s) {
  std::size_t n = 0;
  while (auto item = co_await s->next()) {
    if (!*item) throw std::runtime_error(item->error().to_string());
    ++n;
  }
  co_return n;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(size * n, '\0');
  return size * n;
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with one canned JSON reply,
// written in one piece with Nagle's algorithm off, so that neither client waits on delayed
// acknowledgements (the tests' mock server writes head and body separately).
class BenchServer {
 public:
  explicit BenchServer(std::string body)
      : BenchServer(0, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body) {}
  // A server that answers every request with `raw_reply`, head included.
  BenchServer(int, std::string raw_reply)
      : reply_(std::move(raw_reply)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~BenchServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lk(mu_);
    std::error_code ec;
    for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    for (auto& t : workers_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
      std::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      sock->set_option(asio::ip::tcp::no_delay(true), ec);
      std::lock_guard lk(mu_);
      sockets_.push_back(sock);
      workers_.emplace_back([this, sock] { serve(*sock); });
    }
  }
  void serve(asio::ip::tcp::socket& sock) {
    std::string buf;
    std::error_code ec;
    char tmp[16384];
    while (!ec) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = sock.read_some(asio::buffer(tmp), ec);
        if (ec) return;
        buf.append(tmp, n);
      }
      std::size_t length = 0;
      std::string head = buf.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
      while (buf.size() < head_end + 4 + length) {
        const std::size_t n = sock.read_some(asio::buffer(tmp), ec);
        if (ec) return;
        buf.append(tmp, n);
      }
      buf.erase(0, head_end + 4 + length);
      asio::write(sock, asio::buffer(reply_), ec);
    }
  }

  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};


drovik::rt::Task<std::size_t> model_loop(CompletionModelHandle m, std::size_t requests) {
  std::size_t ok = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    CompletionRequest req;
    req.messages = {ChatMessage::user("Say hello")};
    auto t = m->complete(std::move(req));
    auto r = co_await std::move(t);
    if (!r) throw std::runtime_error(r.error().to_string());
    ok += r->content ? 1 : 0;
  }
  co_return ok;
}

// The body in chunked transfer coding, one byte per chunk.
std::string one_byte_chunked_reply(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  out.reserve(out.size() + body.size() * 6 + 5);
  for (char c : body) {
    out += "1\r\n";
    out += c;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

drovik::rt::Task<std::size_t> stream_once(std::shared_ptr<DefaultHttpClient> client, std::string url) {
  auto r = co_await client->send_streaming(HttpRequest::get(url));
  if (!r) throw std::runtime_error(r.error().to_string());
  co_return co_await drain(std::make_unique<SseChunkStream>(std::move(r->body)));
}

// A plain blocking reader of the same reply: reads the socket in 64 KiB pieces, undoes the chunk
// framing and counts the events (blank lines) of the body.
std::size_t plain_socket_read(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  sock.set_option(asio::ip::tcp::no_delay(true));
  const std::string req = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::vector<char> buf(64 * 1024);
  std::string in;
  std::size_t pos = 0, events = 0;
  bool head = true, done = false;
  char prev = 0;
  while (!done) {
    const std::size_t n = sock.read_some(asio::buffer(buf));
    in.append(buf.data(), n);
    if (head) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      pos = end + 4;
      head = false;
    }
    while (true) {
      const auto crlf = in.find("\r\n", pos);
      if (crlf == std::string::npos) break;
      const std::size_t size = std::strtoul(in.c_str() + pos, nullptr, 16);
      if (in.size() < crlf + 2 + size + 2) break;
      if (size == 0) {
        done = true;
        break;
      }
      for (std::size_t i = 0; i < size; ++i) {
        const char c = in[crlf + 2 + i];
        if (c == '\n' && prev == '\n') ++events;
        prev = c;
      }
      pos = crlf + 2 + size + 2;
    }
    in.erase(0, pos);
    pos = 0;
  }
  return events;
}

// Seconds for `requests` bare libcurl POSTs of `body` with `header_lines` on one reused handle.
double bare_curl_seconds(const std::string& url, const std::string& body, const std::vector<std::string>& header_lines,
                         std::size_t requests, int repeat) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string sink;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto loop = [&] {
    for (std::size_t i = 0; i < requests; ++i) {
      sink.clear();
      if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("bare request failed");
    }
  };
  for (int i = 0; i < 2; ++i) {
    sink.clear();
    curl_easy_perform(easy);
  }
  const double s = best_seconds(repeat, loop);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return s;
}

struct ProviderPath {
  std::string name;
  std::string reply;                      // the canned answer in the service's format
  std::string base_path;                  // the provider's base URL path on the server
  std::string endpoint_path;              // where the provider posts
  std::string body;                       // the body the provider sends
  std::vector<std::string> header_lines;  // its authentication headers
  std::function<CompletionModelHandle(std::string base_url)> make;
};

void compare_provider_path(const ProviderPath& p, std::size_t requests, int repeat) {
  BenchServer server(p.reply);
  CompletionModelHandle model = p.make(server.url(p.base_path));
  run(model_loop(model, 2));
  const double provider_s = best_seconds(repeat, [&] { run(model_loop(model, requests)); });
  const double bare_s = bare_curl_seconds(server.url(p.endpoint_path), p.body, p.header_lines, requests, repeat);
  const double provider_us = provider_s / static_cast<double>(requests) * 1e6;
  const double bare_us = bare_s / static_cast<double>(requests) * 1e6;
  std::printf(
      "{\"provider\": \"%s\", \"requests\": %zu, \"provider_us_per_request\": %.1f, "
      "\"bare_curl_us_per_request\": %.1f, \"provider_added_us_per_request\": %.1f, "
      "\"provider_to_bare_ratio\": %.3f}\n",
      p.name.c_str(), requests, provider_us, bare_us, provider_us - bare_us, provider_us / bare_us);
}

// The shared data-line reader with a subclass that only counts payload bytes.
class CountingEvents final : public SseEventStream {
 public:
  using SseEventStream::SseEventStream;
  std::size_t bytes = 0;

 protected:
  std::optional<LlmResult<StreamChunk>> on_payload(std::string_view payload) override {
    bytes += payload.size();
    return LlmResult<StreamChunk>(StreamChunk{});
  }
  // The counting reader has no end marker of its own: whatever body it is given is a whole reply.
  bool reply_complete() const override { return true; }
};

// One long data line (a large tool-call argument or inline image) read through the shared data-line reader
// in `piece`-byte network chunks; returns the payload bytes seen.
std::size_t read_long_line(const std::string& body, std::size_t piece) {
  CountingEvents events(std::make_unique<MemoryStream>(body, piece));
  return run([](CountingEvents& e) -> drovik::rt::Task<std::size_t> {
    while (auto item = co_await e.next()) {
    }
    co_return e.bytes;
  }(events));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t chunks = 20000, net_chunk = 4096, requests = 400, byte_chunk_events = 2000;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--chunks") chunks = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--net-chunk") net_chunk = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--requests") requests = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (net_chunk == 0 || requests == 0 || repeat <= 0) {
    std::cerr << "--net-chunk, --requests and --repeat must be positive\n";
    return 2;
  }

  // 1. Stream reading.
  const std::string body = sse_body(chunks);
  std::size_t yielded = 0;
  const double sse_s = best_seconds(repeat, [&] {
    auto s = std::make_unique<SseChunkStream>(std::make_unique<MemoryStream>(body, net_chunk));
    yielded = run(drain(std::move(s)));
  });

  // 2. Request path against one local mock server.
  const std::string reply =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4.1","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}})";
  BenchServer server(reply);
  auto provider = OpenAiProvider::create("sk-bench", server.url("/v1"), "gpt-4.1", DefaultHttpClient::with_default_config());
  run(model_loop(provider, 2));  // warm up: connection and first-use set-up
  const double provider_s = best_seconds(repeat, [&] { run(model_loop(provider, requests)); });

  // The same request body the provider sends.
  CompletionRequest sample;
  sample.messages = {ChatMessage::user("Say hello")};
  const std::string request_body = build_openai_chat_body("gpt-4.1", sample, false).dump();
  const std::string url = server.url("/v1/chat/completions");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const double bare_s = bare_curl_seconds(url, request_body, {"Authorization: Bearer sk-bench"}, requests, repeat);

  // 4. One-byte HTTP chunks through the transport and the stream reader, against a plain socket reader.
  const std::string small_body = sse_body(byte_chunk_events);
  BenchServer sse_server(0, one_byte_chunked_reply(small_body));
  auto stream_client = DefaultHttpClient::with_default_config();
  std::size_t streamed = run(stream_once(stream_client, sse_server.url("/sse")));
  const double stream_s = best_seconds(repeat, [&] { streamed = run(stream_once(stream_client, sse_server.url("/sse"))); });
  std::size_t plain_events = 0;
  const double plain_read_s = best_seconds(repeat, [&] { plain_events = plain_socket_read(sse_server.port()); });

  const double provider_us = provider_s / static_cast<double>(requests) * 1e6;
  const double bare_us = bare_s / static_cast<double>(requests) * 1e6;
  std::printf(
      "{\"sse_chunks\": %zu, \"sse_net_chunk_bytes\": %zu, \"sse_seconds\": %.6f, \"sse_chunks_per_s\": %.0f, "
      "\"requests\": %zu, \"provider_us_per_request\": %.1f, \"bare_curl_us_per_request\": %.1f, "
      "\"provider_added_us_per_request\": %.1f, \"provider_to_bare_ratio\": %.3f, "
      "\"byte_chunk_body_bytes\": %zu, \"byte_chunk_chunks\": %zu, \"byte_chunk_plain_events\": %zu, "
      "\"byte_chunk_transport_seconds\": %.6f, \"byte_chunk_plain_socket_seconds\": %.6f, "
      "\"byte_chunk_transport_to_plain_ratio\": %.3f}\n",
      yielded, net_chunk, sse_s, static_cast<double>(yielded) / sse_s, requests, provider_us, bare_us,
      provider_us - bare_us, provider_us / bare_us, small_body.size(), streamed, plain_events, stream_s, plain_read_s,
      stream_s / plain_read_s);

  // 3. The Anthropic and Gemini request paths.
  CompletionRequest hello;
  hello.messages = {ChatMessage::user("Say hello")};
  const ProviderPath paths[] = {
      {"anthropic",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",)"
       R"("content":[{"type":"text","text":"Hello! How can I help you today?"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":9,"output_tokens":9}})",
       "/v1", "/v1/messages", build_anthropic_messages_body(kAnthropicDefaultModel, hello, false).dump(),
       {"x-api-key: sk-bench", "anthropic-version: 2023-06-01"},
       [](std::string base) -> CompletionModelHandle {
         return AnthropicProvider::create(
             {"sk-bench", std::move(base), std::string(kAnthropicDefaultModel), DefaultHttpClient::with_default_config()});
       }},
      {"gemini",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello! How can I help you today?"}]},)"
       R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":9,"totalTokenCount":18},)"
       R"("modelVersion":"gemini-2.5-flash"})",
       "/v1beta", "/v1beta/models/gemini-2.5-flash:generateContent", build_gemini_body(hello).dump(),
       {"x-goog-api-key: sk-bench"},
       [](std::string base) -> CompletionModelHandle {
         return GeminiProvider::create(
             {"sk-bench", std::move(base), std::string(kGeminiDefaultModel), DefaultHttpClient::with_default_config()});
       }},
  };
  for (const auto& p : paths) compare_provider_path(p, requests, repeat);

  // 5. A 2 MiB data line in 512-byte network chunks against the same line in one chunk: a reader that rescans
  // the partial line on every chunk grows with the square of the line's length.
  const std::string long_body = "data: {\"text\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}\n\n";
  std::size_t long_bytes = 0;
  const double pieces_s = best_seconds(repeat, [&] { long_bytes = read_long_line(long_body, 512); });
  const double whole_s = best_seconds(repeat, [&] { long_bytes = read_long_line(long_body, long_body.size()); });
  std::printf(
      "{\"long_line_bytes\": %zu, \"long_line_piece_bytes\": 512, \"long_line_pieces_seconds\": %.6f, "
      "\"long_line_whole_seconds\": %.6f, \"long_line_pieces_to_whole_ratio\": %.3f}\n",
      long_bytes, pieces_s, whole_s, pieces_s / whole_s);
  return 0;
}
