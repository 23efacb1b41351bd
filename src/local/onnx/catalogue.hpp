// The fixed catalogue of ONNX sentence-embedding models: which model-hub repository holds a model, which file
// is its graph, which files belong next to it, how wide its vectors are and how token vectors are pooled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace drovik::local::onnx {

enum class Pooling : std::uint8_t { Mean, Cls };

struct ModelSpec {
  std::string_view name;
  std::string_view repo_id;
  std::string_view onnx_file;
  std::span<const std::string_view> extra_files;
  std::size_t dimensions;
  Pooling pooling;
};

inline constexpr std::string_view kDefaultModel = "BGESmallENV15";

std::span<const ModelSpec> catalogue() noexcept;

// The first row whose name equals `name` with ASCII letters folded to lower case; nullptr when none does.
const ModelSpec* find_model(std::string_view name) noexcept;

}  // namespace drovik::local::onnx
