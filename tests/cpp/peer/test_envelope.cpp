// The envelope encoding: the worked byte forms, and what a reader refuses or tolerates.
#include <gtest/gtest.h>

#include <string>

#include "peer/envelope.hpp"

namespace drovik::peer {
namespace {

// The loop variable is unsigned because plain char may be signed: 0xFF would then be -1 and c >> 4
// a negative index into digits.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Appends byte by byte, so zero bytes stay in the string, where a plain C literal would end at the
// first one.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

Uuid key_a1() { return *rt::parse_uuid("a1b2c3d4-e5f6-4a7b-8c9d-aebfc0d1e2f3"); }

TEST(Envelope, WorkedExamplesHaveTheirExactBytes) {
  // The sub-workflow row reads: version 01, 03 and the three bytes of sub, 01 step id of length
  // 01, 02 and the two bytes of {}, then 01 for a timeout that is present and 1e for 30. The
  // failed row sets nothing but the error, so its first 01 is the default version, and the three
  // zeros are the empty state, result and refs.
  SubWorkflowRequest sub{1, "sub", {"a"}, "{}", 30};
  SubWorkflowResponse failed;
  failed.error = "x";
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"deref request", encode(RefRequest{1, key_a1()}), "01 10 a1 b2 c3 d4 e5 f6 4a 7b 8c 9d ae bf c0 d1 e2 f3"},
      {"sub-workflow request", encode(sub), "01 03 73 75 62 01 01 61 02 7b 7d 01 1e"},
      {"release response", encode(ReleaseResponse{1, true}), "01 01"},
      {"deref response", encode(DerefResponse{1, "abc"}), "01 03 61 62 63"},
      {"failed run", encode(failed), "01 00 00 00 01 01 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.want) << c.what;
}

TEST(Envelope, RecordsReadBackWhatWasWritten) {
  SubWorkflowResponse r;
  r.envelope_version = 3;
  r.state_json = {{"k", "[1]"}};
  r.result_json = "42";
  // The time needs more than 32 bits, so a field cut to that width would not read back equal.
  r.remote_refs[key_a1()] = {"node-a", "tag", 1700000000000};
  auto back = decode_sub_workflow_response(encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->envelope_version, 3u);
  EXPECT_EQ(back->state_json, r.state_json);
  EXPECT_EQ(back->result_json, "42");
  EXPECT_EQ(back->remote_refs, r.remote_refs);
  EXPECT_FALSE(back->error);

  SubWorkflowRequest no_timeout{1, "wf", {}, "", std::nullopt};
  auto req = decode_sub_workflow_request(encode(no_timeout));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->timeout_secs);
  EXPECT_TRUE(req->step_ids.empty());
}

TEST(Envelope, ReadersRefuseMalformedInput) {
  const std::string deref = encode(RefRequest{1, key_a1()});
  // Both strings hold as many bytes as their prefix says, so they are refused for a length other
  // than 16 and not for missing input.
  std::string uuid15 = bytes_of({1, 15}) + std::string(15, 'a');
  std::string uuid17 = bytes_of({1, 17}) + std::string(17, 'a');
  struct Case {
    const char* what;
    // The lambdas capture nothing and return just the error, so one pointer type fits all four
    // decoders. error() is taken unchecked: a row must hold input that its decoder refuses.
    EncodingFailure (*decode)(const std::string&);
    std::string input;
    EncodingFailure want;
  };
  auto ref = [](const std::string& s) { return decode_ref_request(s).error(); };
  auto rel = [](const std::string& s) { return decode_release_response(s).error(); };
  auto sub = [](const std::string& s) { return decode_sub_workflow_request(s).error(); };
  auto resp = [](const std::string& s) { return decode_sub_workflow_response(s).error(); };
  // Four groups of seven bits fill 28 bits of a u32, so a fifth byte of 0x10 would be bit 32; nine
  // groups fill 63 bits of a u64, so a tenth byte may be at most 1. In the option row, zeros for
  // name, steps and state put the 2 where the timeout's tag belongs.
  Case cases[] = {
      {"empty payload", +ref, "", EncodingFailure::UnexpectedEnd},
      {"truncated uuid", +ref, deref.substr(0, 10), EncodingFailure::UnexpectedEnd},
      {"uuid of 15 bytes", +ref, uuid15, EncodingFailure::Deserialize},
      {"uuid of 17 bytes", +ref, uuid17, EncodingFailure::Deserialize},
      {"u32 fifth byte 0x10", +ref, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), EncodingFailure::BadVarint},
      {"released byte 2", +rel, bytes_of({1, 2}), EncodingFailure::BadBool},
      {"option tag 2", +sub, bytes_of({1, 0, 0, 0, 2}), EncodingFailure::BadOption},
      {"invalid utf-8 name", +sub, bytes_of({1, 1, 0xFF}), EncodingFailure::BadUtf8},
      {"count beyond the input", +sub, bytes_of({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), EncodingFailure::UnexpectedEnd},
      {"u64 tenth byte 2", +resp, bytes_of({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       EncodingFailure::BadVarint},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.want) << c.what;
}

TEST(Envelope, ReadersAcceptLongFormsTrailingBytesAndRepeatedKeys) {
  auto max = decode_ref_request(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 16}) + std::string(16, '\0'));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->envelope_version, 4294967295u);

  // 0x81 carries 1 and 0x80 carries 0, both with the continue bit; 0x00 ends the number, and the
  // last byte is the released flag.
  auto longer = decode_release_response(bytes_of({0x81, 0x80, 0x00, 1}));  // 1 in three bytes
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->envelope_version, 1u);

  auto trailing = decode_ref_request(encode(RefRequest{1, key_a1()}) + "garbage");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->ref_uuid, key_a1());

  // Two entries under one key: the later descriptor is kept.
  std::string k(reinterpret_cast<const char*>(key_a1().bytes.data()), 16);
  std::string entry1 = bytes_of({16}) + k + bytes_of({1, 'a', 1, 't', 5});
  std::string entry2 = bytes_of({16}) + k + bytes_of({1, 'b', 1, 't', 6});
  // The prefix is version 1, no state, an empty result and a count of 2; the closing zero is the
  // absent error.
  auto dup = decode_sub_workflow_response(bytes_of({1, 0, 0, 2}) + entry1 + entry2 + bytes_of({0}));
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->remote_refs.size(), 1u);
  EXPECT_EQ(dup->remote_refs.begin()->second.origin_node_id, "b");
  EXPECT_EQ(dup->remote_refs.begin()->second.created_at_epoch_ms, 6u);
}

TEST(Envelope, PeerErrorTexts) {
  EXPECT_EQ(PeerError(PeerError::EnvelopeVersion{2, 1}).display(), "envelope version 2 is newer than supported 1");
  EXPECT_EQ(PeerError(PeerError::UnknownStep{"s"}).display(), "unknown step id `s`");
  EXPECT_EQ(PeerError::tls("x").display(), "TLS configuration error: x");
  EXPECT_EQ(PeerError(PeerError::Workflow{"w"}).display(), "drovik workflow error: w");
  EXPECT_EQ(PeerError(PeerError::Encoding{EncodingFailure::BadBool}).display(),
            "envelope encoding failed: Found a bool that wasn't 0 or 1");
  EXPECT_EQ(PeerError::transport("t").display(), "grpc transport error: t");
}

}  // namespace
}  // namespace drovik::peer
