// The peer envelope records, their compact binary encoding and the peer error.
//
// The encoding writes a record's fields in declaration order with no tags: unsigned integers, lengths and
// counts as LEB128 varints, bool as one byte, strings and byte strings length-prefixed, optional values
// behind a 0/1 tag byte, sequences and maps behind their element count, UUIDs as a 16-byte byte string.
// Readers stop after the record's last field and ignore what follows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/util.hpp"

namespace drovik::peer {

using rt::Uuid;

inline constexpr std::uint32_t ENVELOPE_VERSION = 1;
// The largest request message a serving node takes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

inline constexpr std::string_view kEncodingName = "envelope";
inline constexpr std::string_view kTransportName = "grpc";

enum class EncodingFailure : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  Deserialize,
  BufferFull,
  LengthUnknown,
};
std::string_view encoding_failure_text(EncodingFailure f);

class PeerError {
 public:
  struct Encoding { EncodingFailure failure; };
  struct Transport { std::string text; };
  struct EnvelopeVersion { std::uint32_t received; std::uint32_t supported; };
  struct Workflow { std::string text; };
  struct TlsConfig { std::string text; };
  struct UnknownStep { std::string step_id; };
  using Variant = std::variant<Encoding, Transport, EnvelopeVersion, Workflow, TlsConfig, UnknownStep>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PeerError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(implicit)

  static PeerError transport(std::string text) { return Transport{std::move(text)}; }
  static PeerError tls(std::string text) { return TlsConfig{std::move(text)}; }

  const Variant& variant() const { return v_; }
  std::string display() const;

 private:
  Variant v_;
};

template <class T>
using PeerResult = Result<T, PeerError>;
template <class T>
using Decoded = Result<T, EncodingFailure>;

struct SubWorkflowRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string workflow_name;
  std::vector<std::string> step_ids;
  std::string input_json;
  std::optional<std::uint64_t> timeout_secs;
};

struct PeerRemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  bool operator==(const PeerRemoteRefDescriptor&) const = default;
};

struct SubWorkflowResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::map<std::string, std::string> state_json;
  std::optional<std::string> result_json;
  std::map<Uuid, PeerRemoteRefDescriptor> remote_refs;
  std::optional<std::string> error;
};

// DerefRequest and ReleaseRequest share this shape.
struct RefRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  Uuid ref_uuid;
};
using DerefRequest = RefRequest;
using ReleaseRequest = RefRequest;

struct DerefResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string payload;
};

struct ReleaseResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  bool released = false;
};

std::string encode(const SubWorkflowRequest& r);
std::string encode(const SubWorkflowResponse& r);
std::string encode(const RefRequest& r);
std::string encode(const DerefResponse& r);
std::string encode(const ReleaseResponse& r);

Decoded<SubWorkflowRequest> decode_sub_workflow_request(std::string_view bytes);
Decoded<SubWorkflowResponse> decode_sub_workflow_response(std::string_view bytes);
Decoded<RefRequest> decode_ref_request(std::string_view bytes);
Decoded<DerefResponse> decode_deref_response(std::string_view bytes);
Decoded<ReleaseResponse> decode_release_response(std::string_view bytes);

}  // namespace drovik::peer
