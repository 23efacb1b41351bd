#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/util.hpp"

namespace drovik::rt {
namespace {

// Every edge of the well-formed forms, and the sequences just beyond them, each alone and with the bytes after it
// (ASCII that the word-at-a-time skip takes, and a sequence cut short by the end of the text).
TEST(Utf8, DecodesEdgesAndRejectsWhatLiesBeyond) {
  struct Case {
    const char* bytes;
    std::uint32_t code_point;  // 0 with length 0: not well-formed
    std::size_t length;
  };
  const Case cases[] = {
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xC0\x80", 0, 0},          // overlong forms
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},      // surrogates
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3\x28", 0, 0},          // a continuation byte missing
      {"\xE2\x82\x28", 0, 0},
      {"\xF0\x9F\x8E\x28", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string s = c.bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const utf8::Sequence seq = utf8::decode(p, p + s.size());
    EXPECT_EQ(seq.length, c.length) << s;
    if (c.length != 0) EXPECT_EQ(seq.code_point, c.code_point) << s;
    // The same bytes after ASCII, before ASCII, and once more with the last byte outside the text.
    EXPECT_EQ(utf8::valid("abcdefg" + s + "hijklmnop"), c.length != 0) << s;
    EXPECT_EQ(is_valid_utf8(s + "xyz"), c.length != 0) << s;
    if (s.size() > 1) EXPECT_EQ(utf8::decode(p, p + s.size() - 1).length, 0u) << s;
  }
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_TRUE(utf8::valid("plain ascii text, longer than a word"));
}

}  // namespace
}  // namespace drovik::rt
