// A read-only view of a safetensors file: the JSON header checked against the file (header size, every tensor's
// dtype, shape and offsets inside the data section, sizes that match the shapes), the data memory-mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::local::tensor {

struct SafeTensor {
  std::string dtype;  // "F32", "F16", "BF16", "I64", ...
  std::vector<std::int64_t> shape;
  const std::byte* data = nullptr;
  std::size_t size = 0;  // bytes
};

class SafeTensorsFile {
 public:
  static Result<std::shared_ptr<SafeTensorsFile>, std::string> open(const std::filesystem::path& path);
  ~SafeTensorsFile();
  SafeTensorsFile(const SafeTensorsFile&) = delete;
  SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

  const SafeTensor* find(const std::string& name) const;
  const std::map<std::string, SafeTensor>& tensors() const { return tensors_; }

  SafeTensorsFile() = default;

 private:
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::map<std::string, SafeTensor> tensors_;
};

}  // namespace drovik::local::tensor
