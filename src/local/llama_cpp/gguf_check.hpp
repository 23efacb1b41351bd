// A structural check of a GGUF model file, run before the file is handed to llama.cpp: the library
// trusts parts of the file (tensor extents, the vocabulary) and asserts on some malformed ones,
// which would take the whole process down. Reads the header and metadata only, never the weights.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace drovik::local::llama_cpp {

struct GgufProblem {
  bool not_gguf = false;  // missing, not a regular file, unreadable or without the GGUF magic
  std::string what;
};

// None when the file is sound as far as the check goes.
std::optional<GgufProblem> check_gguf_file(const std::filesystem::path& path);

}  // namespace drovik::local::llama_cpp
