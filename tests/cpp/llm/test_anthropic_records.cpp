/*
 * Checks how Anthropic stream records decode: the tags that pick a variant, and the payloads of
 * message_start and message_delta. The event tag is read from raw text; the tag or payload inside
 * an event is read afterwards from the parsed tree, which second_step imitates. Enumerator values
 * are compared with positions in the name arrays, so the order of those arrays matters. Error
 * texts are compared whole, including the column.
 */
#include <gtest/gtest.h>

#include "llm/anthropic/records.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// Reads `member` of the event text the way the provider's second step does: the event parsed
// once, the member's value read from the tree.
template <class T, class F>
Decoded<T> second_step(std::string_view event_text, std::string_view member, F&& reader) {
  auto node = parse_json_text(event_text);
  if (!node) return drovik::unexpected(std::move(node).error());
  // The first member with a matching key is used. The reader works on the parsed node, so columns
  // in its errors count from the start of the whole event.
  for (const auto& m : node->members)
    if (m.key == member) return reader(ValueRef(m.value));
  // This message has no line or column, so it cannot pass for one of the decode errors the tests
  // expect.
  return drovik::unexpected(DecodeError{"no member"});
}

}  // namespace

// Ties wire names to enumerators by number: entry i of each array must decode to the variant whose
// value is i. Reordering an array or an enum alone breaks the match.
TEST(AnthropicRecords, EveryTagDecodesToItsVariant) {
  const char* events[] = {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
                          "message_delta", "message_stop",        "ping",                "error"};
  // The bound is written by hand, so a name added to `events` is checked only once this number
  // grows too.
  for (std::size_t i = 0; i < 8; ++i) {
    auto t = read_stream_event_tag(R"({"type":")" + std::string(events[i]) + R"(","index":0})");
    ASSERT_TRUE(t) << events[i] << ": " << t.error().message;
    EXPECT_EQ(static_cast<std::size_t>(*t), i);
    EXPECT_EQ(wire_name(*t), events[i]);
  }
  const char* blocks[] = {"text", "tool_use", "thinking", "redacted_thinking"};
  const char* deltas[] = {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"};
  // One index serves both arrays, so `blocks` and `deltas` must keep the same length.
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = read_content_block_tag(drovik::Json{{"type", blocks[i]}, {"text", ""}});
    ASSERT_TRUE(b) << blocks[i];
    EXPECT_EQ(static_cast<std::size_t>(*b), i);
    auto s = read_content_block_start_tag(drovik::Json{{"type", blocks[i]}});
    ASSERT_TRUE(s) << blocks[i];
    EXPECT_EQ(static_cast<std::size_t>(*s), i);
    auto d = read_content_block_delta_tag(drovik::Json{{"type", deltas[i]}});
    ASSERT_TRUE(d) << deltas[i];
    EXPECT_EQ(static_cast<std::size_t>(*d), i);
    EXPECT_EQ(wire_name(*d), deltas[i]);
    // The second-step tags also take the variant number.
    auto n = read_content_block_delta_tag(drovik::Json{{"type", i}});
    ASSERT_TRUE(n);
    EXPECT_EQ(static_cast<std::size_t>(*n), i);
    auto ns = read_content_block_start_tag(drovik::Json{{"type", i}});
    ASSERT_TRUE(ns);
    EXPECT_EQ(static_cast<std::size_t>(*ns), i);
  }
  // Number 2 selects the third delta name, thinking_delta, so numeric tags also work when the
  // value comes from a parsed event.
  EXPECT_EQ(*second_step<AnthropicDeltaType>(R"({"type":"content_block_delta","delta":{"type":2,"thinking":"t"}})",
                                             "delta", read_content_block_delta_tag),
            AnthropicDeltaType::ThinkingDelta);
}

// Pins what is refused and where the error points: a bad value is reported at its last character,
// a missing field at the closing brace, and a duplicate at the end of the second key.
TEST(AnthropicRecords, ForeignTagsFail) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first text the key, colon and brace take 8 characters and the
  // quoted name 15, which gives column 23.
  const Case events[] = {
      {R"({"type":"message_begin"})",
       "unknown variant `message_begin`, expected one of `message_start`, `content_block_start`, "
       "`content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, `ping`, `error` at line 1 column 23"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"index":0})", "missing field `type` at line 1 column 11"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum StreamEvent at line 1 column 6"},
  };
  for (const auto& c : events) {
    auto r = read_stream_event_tag(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }

  // A block type that differs only in letter case is outside the set.
  auto block = read_json_text<AnthropicBlockType>(R"({"type":"Text","text":"x"})", read_content_block_tag);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message,
            "unknown variant `Text`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 14");
  // The first-step tag of a reply's block takes no number.
  EXPECT_FALSE(read_content_block_tag(drovik::Json{{"type", 0}}));

  // Here 46 characters of the event come before the 4, hence column 47. Numbers 0 to 3 are variant
  // indexes; 4 is an index out of range, while -1 is not taken as an index at all and gets the
  // invalid type message.
  const Case deltas[] = {
      {R"({"type":"content_block_delta","delta":{"type":4}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 47"},
      {R"({"type":"content_block_delta","delta":{"type":"citations_delta"}})",
       "unknown variant `citations_delta`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, "
       "`signature_delta` at line 1 column 63"},
      {R"({"type":"content_block_delta","delta":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 48"},
      {R"({"type":"content_block_delta","delta":null})",
       "invalid type: null, expected internally tagged enum ContentBlockDeltaPayload at line 1 column 42"},
  };
  for (const auto& c : deltas) {
    auto r = second_step<AnthropicDeltaType>(c.text, "delta", read_content_block_delta_tag);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  auto start = second_step<AnthropicBlockType>(R"({"type":"content_block_start","content_block":{"type":"image"}})",
                                               "content_block", read_content_block_start_tag);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message,
            "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 61");
}

TEST(AnthropicRecords, MessageStartAndDeltaPayloads) {
  auto start = [](std::string_view event) {
    return second_step<MessageStartPayload>(event, "message", MessageStartPayload::deserialize);
  };
  auto delta = [](std::string_view event) {
    return second_step<MessageDeltaPayload>(event, "delta", MessageDeltaPayload::deserialize);
  };
  // Members outside the compared payload, such as `id`, `role` and the cache count, are skipped
  // without an error.
  auto full = start(R"({"type":"message_start","message":{"id":"m1","model":"claude-x","role":"assistant",
                        "usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":0}}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (MessageStartPayload{"claude-x", AnthropicUsage{25, 1}}));
  // A null usage and an absent model are both accepted and leave the payload equal to a
  // default-built one.
  auto bare = start(R"({"type":"message_start","message":{"usage":null}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, MessageStartPayload{});

  auto stop = delta(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null}})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->stop_reason, "end_turn");
  auto null_stop = delta(R"({"type":"message_delta","delta":{"stop_reason":null}})");
  ASSERT_TRUE(null_stop);
  EXPECT_FALSE(null_stop->stop_reason);
  // The usage of a message_delta event carries only the output count.
  EXPECT_EQ(*read_anthropic_usage(drovik::Json{{"output_tokens", 15}}), (AnthropicUsage{0, 15}));

  struct Case {
    std::string text;
    std::string error;
  };
  // The -1 fails as a value that does not fit u32, the 3 as a wrong type. A null payload is
  // refused, unlike the null usage accepted above.
  const Case refused[] = {
      {R"({"type":"message_start","message":{"model":"a","model":"b"}})",
       "duplicate field `model` at line 1 column 54"},
      {R"({"type":"message_start","message":{"model":3}})",
       "invalid type: integer `3`, expected a string at line 1 column 44"},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 61"},
      {R"({"type":"message_start","message":null})",
       "invalid type: null, expected struct MessageStartPayload at line 1 column 38"},
  };
  for (const auto& c : refused) {
    auto r = start(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // The second key is refused as soon as it is read, at column 64, so its null cannot clear the
  // first value.
  auto dup = delta(R"({"type":"message_delta","delta":{"stop_reason":"a","stop_reason":null}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `stop_reason` at line 1 column 64");
}
