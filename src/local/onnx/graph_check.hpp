// A check of an ONNX graph file before ONNX Runtime opens it: every tensor whose data lives in an external file
// must name a relative path that stays inside the graph file's own directory (after links are resolved).
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace drovik::local::onnx {

// Walks the protobuf of the model (graphs, nodes, attributes and nested graphs, bounded in depth). A malformed
// file, or a location that is absolute, climbs out with "..", or resolves outside the directory, fails with why.
Result<void, std::string> check_external_data(const std::filesystem::path& graph_file);

}  // namespace drovik::local::onnx
