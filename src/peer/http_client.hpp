// The HTTP/JSON peer client: each operation is one POST with the JSON form of its envelope record.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "llm/record_reader.hpp"
#include "peer/envelope.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::llm {
class HttpClient;
}

namespace drovik::peer {

inline constexpr std::string_view kHttpInvokePath = "/v1/peer/invoke_sub_workflow";
inline constexpr std::string_view kHttpDerefPath = "/v1/peer/deref_session_ref";
inline constexpr std::string_view kHttpReleasePath = "/v1/peer/release_session_ref";

// JSON forms of the request records (compact, keys in declaration order) and readers of the response records.
std::string request_json(const SubWorkflowRequest& r);
std::string request_json(const RefRequest& r);
llm::Decoded<SubWorkflowResponse> read_sub_workflow_response(std::string_view text);
llm::Decoded<DerefResponse> read_deref_response(std::string_view text);
llm::Decoded<ReleaseResponse> read_release_response(std::string_view text);
// The `error` text of an error reply, when the body has that form.
std::optional<std::string> read_error_body(std::string_view text);

// `base_url` without its trailing slashes, then `path`.
std::string join_url(std::string_view base_url, std::string_view path);
// Whether the base URL talks to a host off this machine without TLS.
bool plain_off_loopback(std::string_view base_url);

class HttpPeerClient {
 public:
  // `node_id` must hold no control characters (the caller checks).
  HttpPeerClient(std::string base_url, std::string node_id, std::optional<std::string> token);

  rt::Task<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  rt::Task<PeerResult<DerefResponse>> deref_session_ref(RefRequest request);
  rt::Task<PeerResult<ReleaseResponse>> release_session_ref(RefRequest request);

 private:
  rt::Task<PeerResult<std::string>> post(std::string_view path, std::string body);

  std::string base_url_;
  std::string node_id_;
  std::optional<std::string> token_;
  std::shared_ptr<llm::HttpClient> http_;
  rt::Semaphore mutex_{1};
};

}  // namespace drovik::peer
