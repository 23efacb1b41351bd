/*
 * Writes the peer envelope records to bytes, reads them back and words the peer errors. Each
 * encode function fills one string through a Writer; the matching decoder walks the bytes with a
 * Reader, whose position only moves forward, and returns at the first failure. Nothing in the
 * bytes names a field, so the order of calls is the format itself: a change to an encoder needs
 * the same change in its decoder.
 */
#include "peer/envelope.hpp"

#include <algorithm>

namespace drovik::peer {

// The switch covers each enumerator; the empty text is left for a value outside the enum.
std::string_view encoding_failure_text(EncodingFailure f) {
  switch (f) {
    case EncodingFailure::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case EncodingFailure::BadVarint: return "Found a varint that did not terminate within its length limit";
    case EncodingFailure::BadBool: return "Found a bool that wasn't 0 or 1";
    case EncodingFailure::BadUtf8: return "Tried to parse invalid utf-8";
    case EncodingFailure::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case EncodingFailure::Deserialize: return "Deserialization failed: the value has the wrong shape";
    case EncodingFailure::BufferFull: return "The serialize buffer is full";
    case EncodingFailure::LengthUnknown: return "The length of a sequence must be known";
  }
  return "";
}

// std::visit needs an overload for each alternative of the variant, so a new kind of error does
// not compile until it has its text here.
std::string PeerError::display() const {
  struct V {
    std::string operator()(const Encoding& e) const {
      return std::string(kEncodingName) + " encoding failed: " + std::string(encoding_failure_text(e.failure));
    }
    std::string operator()(const Transport& e) const { return std::string(kTransportName) + " transport error: " + e.text; }
    std::string operator()(const EnvelopeVersion& e) const {
      return "envelope version " + std::to_string(e.received) + " is newer than supported " + std::to_string(e.supported);
    }
    std::string operator()(const Workflow& e) const { return "drovik workflow error: " + e.text; }
    std::string operator()(const TlsConfig& e) const { return "TLS configuration error: " + e.text; }
    std::string operator()(const UnknownStep& e) const { return "unknown step id `" + e.step_id + "`"; }
  };
  return std::visit(V{}, v_);
}

namespace {

// ---- writer ---------------------------------------------------------------------------------------------

class Writer {
 public:
  // Seven bits go out at a time, lowest first, with the high bit set on all but the last byte: 300
  // becomes 0xAC 0x02. Zero still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void boolean(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void bytes(std::string_view b) {
    varint(b.size());
    out_.append(b);
  }
  // The length goes in front although it is fixed, so an id takes 17 bytes: 0x10 and then its 16.
  void uuid(const Uuid& u) {
    varint(16);
    out_.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
  }
  // `f` writes the value and runs only when there is one; an absent value is the single byte 0.
  template <class T, class F>
  void optional(const std::optional<T>& o, F&& f) {
    boolean(o.has_value());
    if (o) f(*o);
  }
  // Moves the buffer out, so it must be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// ---- reader ---------------------------------------------------------------------------------------------

// Counts never make a reader reserve more than this ahead.
constexpr std::size_t kMaxReserve = 1024 * 1024;

// Holds a view, so the input must outlive the reader; the strings it returns are copies. `pos_`
// never passes the end of the input, which keeps the subtraction `in_.size() - pos_` from wrapping
// round.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // `max_bytes` limits the length and `last_max` the value of the last byte allowed, so that the
  // result cannot overflow the target type.
  Decoded<std::uint64_t> varint(unsigned max_bytes, unsigned last_max) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= in_.size()) return unexpected(EncodingFailure::UnexpectedEnd);
      auto b = static_cast<unsigned char>(in_[pos_++]);
      if (i == max_bytes - 1) {
        // This also refuses a set continuation bit, since both limits in use are below 0x80.
        if (b > last_max) return unexpected(EncodingFailure::BadVarint);
        v |= static_cast<std::uint64_t>(b) << (7 * i);
        return v;
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return unexpected(EncodingFailure::BadVarint);
  }
  // Four bytes carry 28 bits, which leaves 4 for the fifth, hence 0x0F. The largest value is FF FF
  // FF FF 0F.
  Decoded<std::uint32_t> u32() {
    auto v = varint(5, 0x0F);
    if (!v) return unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  // Nine bytes carry 63 bits, so the tenth may add just one.
  Decoded<std::uint64_t> u64() { return varint(10, 0x01); }
  Decoded<bool> boolean() {
    if (pos_ >= in_.size()) return unexpected(EncodingFailure::UnexpectedEnd);
    char c = in_[pos_++];
    if (c == 0) return false;
    if (c == 1) return true;
    return unexpected(EncodingFailure::BadBool);
  }
  // Reads the same byte values as `boolean`, but reports a bad one as a broken optional.
  Decoded<bool> tag() {
    if (pos_ >= in_.size()) return unexpected(EncodingFailure::UnexpectedEnd);
    char c = in_[pos_++];
    if (c == 0) return false;
    if (c == 1) return true;
    return unexpected(EncodingFailure::BadOption);
  }
  Decoded<std::string> bytes() {
    auto n = u64();
    if (!n) return unexpected(n.error());
    // Compared with what is left before anything is allocated, so a huge length in a short input
    // fails here. Adding it to `pos_` instead could overflow.
    if (*n > in_.size() - pos_) return unexpected(EncodingFailure::UnexpectedEnd);
    std::string out(in_.substr(pos_, static_cast<std::size_t>(*n)));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }
  // Text fields are checked for UTF-8 on reading only; the writer puts out whatever bytes it is
  // given.
  Decoded<std::string> string() {
    auto s = bytes();
    if (s && !rt::is_valid_utf8(*s)) return unexpected(EncodingFailure::BadUtf8);
    return s;
  }
  Decoded<Uuid> uuid() {
    auto n = u64();
    if (!n) return unexpected(n.error());
    // A wrong length is a wrong shape, reported apart from an input that ends too early.
    if (*n != 16) return unexpected(EncodingFailure::Deserialize);
    if (in_.size() - pos_ < 16) return unexpected(EncodingFailure::UnexpectedEnd);
    Uuid u;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(in_.data() + pos_), 16, u.bytes.begin());
    pos_ += 16;
    return u;
  }
  Decoded<std::uint64_t> count() { return u64(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Returns the error from the enclosing function, or declares `var` with the value. It expands to
// several statements and also declares `var_r`, so it needs a braced block and a name not yet used
// in that scope.
#define DROVIK_TRY(var, expr)                        \
  auto var##_r = (expr);                             \
  if (!var##_r) return unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

std::string encode(const SubWorkflowRequest& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.bytes(r.workflow_name);
  w.varint(r.step_ids.size());
  // The count written before is what tells the reader where the list ends.
  for (const auto& s : r.step_ids) w.bytes(s);
  w.bytes(r.input_json);
  w.optional(r.timeout_secs, [&](std::uint64_t t) { w.varint(t); });
  return w.take();
}

std::string encode(const SubWorkflowResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.varint(r.state_json.size());
  // std::map iterates in key order, so equal responses give equal bytes.
  for (const auto& [k, v] : r.state_json) {
    w.bytes(k);
    w.bytes(v);
  }
  w.optional(r.result_json, [&](const std::string& s) { w.bytes(s); });
  w.varint(r.remote_refs.size());
  for (const auto& [k, d] : r.remote_refs) {
    w.uuid(k);
    w.bytes(d.origin_node_id);
    w.bytes(d.type_tag);
    w.varint(d.created_at_epoch_ms);
  }
  w.optional(r.error, [&](const std::string& s) { w.bytes(s); });
  return w.take();
}

std::string encode(const RefRequest& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.uuid(r.ref_uuid);
  return w.take();
}

std::string encode(const DerefResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.bytes(r.payload);
  return w.take();
}

std::string encode(const ReleaseResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.boolean(r.released);
  return w.take();
}

// The version is stored as received and not compared here; the fields after it are read the same
// way whatever it says.
Decoded<SubWorkflowRequest> decode_sub_workflow_request(std::string_view bytes) {
  Reader rd(bytes);
  SubWorkflowRequest r;
  DROVIK_TRY(version, rd.u32());
  r.envelope_version = version;
  DROVIK_TRY(name, rd.string());
  r.workflow_name = std::move(name);
  DROVIK_TRY(n, rd.count());
  // The count comes from the input, so it is capped before memory is set aside; a longer list
  // still grows as its elements arrive.
  r.step_ids.reserve(std::min<std::uint64_t>(n, kMaxReserve / sizeof(std::string)));
  // A count larger than the input can hold ends in UnexpectedEnd, because each element takes at
  // least its length byte.
  for (std::uint64_t i = 0; i < n; ++i) {
    DROVIK_TRY(id, rd.string());
    r.step_ids.push_back(std::move(id));
  }
  DROVIK_TRY(input, rd.bytes());
  r.input_json = std::move(input);
  DROVIK_TRY(has_timeout, rd.tag());
  if (has_timeout) {
    DROVIK_TRY(t, rd.u64());
    r.timeout_secs = t;
  }
  return r;
}

Decoded<SubWorkflowResponse> decode_sub_workflow_response(std::string_view bytes) {
  Reader rd(bytes);
  SubWorkflowResponse r;
  DROVIK_TRY(version, rd.u32());
  r.envelope_version = version;
  DROVIK_TRY(n_state, rd.count());
  for (std::uint64_t i = 0; i < n_state; ++i) {
    DROVIK_TRY(k, rd.string());
    DROVIK_TRY(v, rd.bytes());
    // When a key comes twice, the later value replaces the earlier one.
    r.state_json.insert_or_assign(std::move(k), std::move(v));
  }
  DROVIK_TRY(has_result, rd.tag());
  if (has_result) {
    DROVIK_TRY(res, rd.bytes());
    r.result_json = std::move(res);
  }
  DROVIK_TRY(n_refs, rd.count());
  // Nothing is reserved for the map, so a large count costs no memory until its entries are read.
  for (std::uint64_t i = 0; i < n_refs; ++i) {
    DROVIK_TRY(key, rd.uuid());
    PeerRemoteRefDescriptor d;
    DROVIK_TRY(origin, rd.string());
    DROVIK_TRY(tag, rd.string());
    DROVIK_TRY(ms, rd.u64());
    d.origin_node_id = std::move(origin);
    d.type_tag = std::move(tag);
    d.created_at_epoch_ms = ms;
    r.remote_refs.insert_or_assign(key, std::move(d));
  }
  DROVIK_TRY(has_error, rd.tag());
  if (has_error) {
    DROVIK_TRY(err, rd.string());
    r.error = std::move(err);
  }
  return r;
}

// The bytes do not say whether a dereference or a release is meant; the caller has to know from
// the method called.
Decoded<RefRequest> decode_ref_request(std::string_view bytes) {
  Reader rd(bytes);
  RefRequest r;
  DROVIK_TRY(version, rd.u32());
  DROVIK_TRY(key, rd.uuid());
  r.envelope_version = version;
  r.ref_uuid = key;
  return r;
}

Decoded<DerefResponse> decode_deref_response(std::string_view bytes) {
  Reader rd(bytes);
  DerefResponse r;
  DROVIK_TRY(version, rd.u32());
  // The payload is taken as raw bytes, with no UTF-8 check.
  DROVIK_TRY(payload, rd.bytes());
  r.envelope_version = version;
  r.payload = std::move(payload);
  return r;
}

Decoded<ReleaseResponse> decode_release_response(std::string_view bytes) {
  Reader rd(bytes);
  ReleaseResponse r;
  DROVIK_TRY(version, rd.u32());
  // A plain field and not an optional's tag, so a bad byte gives BadBool.
  DROVIK_TRY(released, rd.boolean());
  r.envelope_version = version;
  r.released = released;
  return r;
}

}  // namespace drovik::peer
