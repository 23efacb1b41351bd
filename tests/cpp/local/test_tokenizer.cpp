#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "local/tokenizer/tokenizer.hpp"
#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::local::tok {
namespace {

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A byte-level BPE file whose vocabulary is the 256 byte stand-ins and nothing else.
Tokenizer byte_level() {
  drovik::Json vocab = drovik::Json::object();
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    std::string s;
    put_utf8(s, printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++));
    vocab[s] = b;
  }
  drovik::Json spec = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", drovik::Json::array()}}},
                         {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
                         {"decoder", {{"type", "ByteLevel"}}}};
  auto t = Tokenizer::from_json(spec.dump());
  EXPECT_TRUE(t.has_value());
  return std::move(t).value();
}

TEST(TokenizerJson, IllFormedUtf8BecomesReplacementCharacters) {
  // Bytes no Python text can carry: a surrogate, an overlong form, a stray continuation and lead byte.
  const Tokenizer t = byte_level();
  const std::string text = "\xED\xA0\x80" "abc" "\xC0\xAF" "\x80\xFF" "\xE6\x97\xA5";
  const std::vector<std::uint32_t> ids = t.encode_plain(text).value();
  std::string want;
  for (int k = 0; k < 3; ++k) want += "\xEF\xBF\xBD";
  want += "abc";
  for (int k = 0; k < 4; ++k) want += "\xEF\xBF\xBD";
  want += "\xE6\x97\xA5";
  EXPECT_EQ(t.decode(ids), want);
  // A cut inside a character decodes to one replacement character for the cut sequence.
  const std::vector<std::uint32_t> cut(ids.end() - 3, ids.end() - 1);
  EXPECT_EQ(t.decode(cut), "\xEF\xBF\xBD");
}

TEST(TokenizerJson, DamagedNormalizationMapsStayInsideThemselves) {
  // Random tries and replacement texts behind a well-formed size field: every lookup stays in bounds (the
  // sanitizers watch) and the ids stay in the vocabulary.
  std::mt19937 rng(7);
  const std::string text = "naïve café ｆｕｌｌ ① 日本 😀 e\xCC\x81 abc";
  using J = drovik::Json;
  const J vocab = J::array({J::array({"<unk>", 0.0}), J::array({"\xE2\x96\x81", -1.0}), J::array({"a", -2.0}),
                            J::array({"b", -2.0}), J::array({"c", -2.0})});
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t units = 1 + rng() % 64;
    std::string map;
    const std::uint32_t size = units * 4;
    for (int k = 0; k < 4; ++k) map.push_back(static_cast<char>((size >> (8 * k)) & 0xFF));
    for (std::uint32_t k = 0; k < size; ++k) map.push_back(static_cast<char>(rng() & 0xFF));
    const std::uint32_t tail = rng() % 16;
    for (std::uint32_t k = 0; k < tail; ++k) map.push_back(static_cast<char>(rng() % 3 == 0 ? 0 : 'a' + rng() % 26));
    drovik::Json spec = {
        {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", rt::base64_encode(map)}}},
        {"pre_tokenizer", {{"type", "Metaspace"}}},
        {"model",
         {{"type", "Unigram"},
          {"unk_id", 0},
          {"vocab", vocab}}}};
    auto t = Tokenizer::from_json(spec.dump());
    ASSERT_TRUE(t.has_value()) << t.error().message;
    const std::vector<std::uint32_t> ids = t->encode_plain(text).value();
    for (std::uint32_t id : ids) EXPECT_LT(id, 5u);
  }
}

}  // namespace
}  // namespace drovik::local::tok
