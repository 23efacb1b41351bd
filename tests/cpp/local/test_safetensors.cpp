/*
 * Writes small safetensors files by hand and checks what the reader accepts. Each file is an
 * 8-byte header length, the JSON header and zeroed data, and each of the three can be made to
 * disagree with the others. The refusals come back as error text, of which the tests compare a
 * telling part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/tensor/safetensors.hpp"

namespace drovik::local::tensor {
namespace {

namespace fs = std::filesystem;

// A file of the header `json` (its length as given, or the real one) followed by `data_bytes` bytes.
fs::path write_file(const std::string& json, std::size_t data_bytes, std::optional<std::uint64_t> length = {}) {
  static int counter = 0;
  // The process id and the counter keep the names apart between processes and between calls.
  fs::path p = fs::temp_directory_path() / ("drovik_st_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::ofstream out(p, std::ios::binary);
  std::uint64_t n = length.value_or(json.size());
  // The format stores the length little-endian, lowest byte first, whatever the machine's own
  // order.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
  out << json << std::string(data_bytes, '\0');
  return p;
}

TEST(SafeTensors, ReadsEntriesWithinTheDataSection) {
  auto p = write_file(R"({"__metadata__":{"a":"b"},"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                      R"("e":{"dtype":"I64","shape":[0],"data_offsets":[24,24]}})",
                      24);
  auto f = SafeTensorsFile::open(p);
  ASSERT_TRUE(f) << f.error();
  const SafeTensor* w = (*f)->find("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->shape, (std::vector<std::int64_t>{2, 3}));
  // 2 * 3 elements of 4 bytes fill the range from 0 to 24.
  EXPECT_EQ(w->size, 24u);
  // An empty tensor may start right at the end of the data section.
  EXPECT_EQ((*f)->find("e")->size, 0u);
  // The metadata key shares the header with the tensors but is not listed as one.
  EXPECT_EQ((*f)->find("__metadata__"), nullptr);
  fs::remove(p);
}

TEST(SafeTensors, RefusesHeadersThatDoNotFitTheFile) {
  struct Case {
    std::string json;
    std::size_t data;
    std::optional<std::uint64_t> length;
    std::string error;
  };
  const std::string ok = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // A length of ok.size() + 9 is the smallest that cannot fit, as header and data together have
  // ok.size() + 8 bytes. The shape 4294967296 * 4294967296 is 2^64, which would wrap to 0 in 64
  // bits, so it must be caught while multiplying.
  std::vector<Case> cases = {
      {ok, 8, 1ULL << 40, "header size"},
      {ok, 8, ok.size() + 9, "header size"},
      {"[1,2]", 0, {}, "not a JSON object"},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, {}, "outside the data section"},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8, {}, "outside the data section"},
      {R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, {}, "does not match its shape"},
      {R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8, {}, "invalid shape"},
      {R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8, {}, "overflows"},
      {R"({"w":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}})", 8, {}, "unknown dtype"},
      {R"({"w":{"dtype":"F32","shape":[2]}})", 8, {}, "malformed entry"},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,18446744073709551615]}})", 8, {}, "outside"},
  };
  for (const Case& c : cases) {
    auto p = write_file(c.json, c.data, c.length);
    auto f = SafeTensorsFile::open(p);
    ASSERT_FALSE(f) << c.json;
    EXPECT_NE(f.error().find(c.error), std::string::npos) << c.json << " -> " << f.error();
    fs::remove(p);
  }
  // A directory is refused with an error as well.
  EXPECT_FALSE(SafeTensorsFile::open(fs::temp_directory_path()));
}

}  // namespace
}  // namespace drovik::local::tensor
