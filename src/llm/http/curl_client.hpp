// The built-in HTTP transport: libcurl's multi interface driven by the shared run time. Sockets and
// the multi handle's timer are watched with Asio (curl_multi_socket_action); every curl call of one
// client runs on one strand, so no thread ever blocks on the network. Connections are pooled per
// client (HTTP/2 multiplexing where the server offers it), TLS certificates and host names are
// verified, and a streamed body that its reader does not pull pauses the transfer once a bounded
// amount is buffered.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "llm/http/http.hpp"

namespace drovik::llm {

namespace detail {
class CurlEngine;
}

class DefaultHttpClient final : public HttpClient {
 public:
  // Fails with DrovikError::Validation when the user agent is not a valid header value; the
  // timeouts of a client are never silently dropped.
  static LlmResult<std::shared_ptr<DefaultHttpClient>> with_config(HttpClientConfig config);
  // The configuration every provider uses: 60 s request timeout, 10 s connect timeout.
  static std::shared_ptr<DefaultHttpClient> with_default_config();
  // A client that verifies server certificates against the certificate authorities in the PEM
  // file `ca_file` in place of the system bundle (a private authority; the HTTP/2 test's local
  // server). Verification itself stays on.
  static LlmResult<std::shared_ptr<DefaultHttpClient>> with_ca_file(HttpClientConfig config, std::string ca_file);

  std::string debug() const override;
  rt::Task<LlmResult<HttpResponse>> send(HttpRequest request) override;
  rt::Task<LlmResult<HttpStreamResponse>> send_streaming(HttpRequest request) override;
  const HttpClientConfig& config() const override { return config_; }

  // Bytes a streamed body buffers for a reader that does not pull before the transfer pauses; the
  // next read takes all of them and resumes the transfer.
  static constexpr std::size_t kStreamHighWater = 256 * 1024;

  DefaultHttpClient(std::shared_ptr<detail::CurlEngine> engine, HttpClientConfig config);

 private:
  std::shared_ptr<detail::CurlEngine> engine_;
  HttpClientConfig config_;
  std::string ca_file_;  // empty: the system bundle
};

}  // namespace drovik::llm
