// A check of a GGUF model file, run before the file is handed to llama.cpp or to the tensor library: both
// trust parts of the file (tensor extents and types, the vocabulary, hyper-parameters) and assert on some
// malformed ones, which would take the whole process down. Reads the header, metadata and tensor directory,
// never the weights, and asks no library: it holds its own table of the tensor types.
//
// What it refuses, beyond a sound GGUF structure:
// - a vocabulary whose token texts, read as the libraries read them (up to the first NUL byte), repeat; score
//   or type arrays of another length or element type than the tokens; a SentencePiece vocabulary without
//   its 256 byte tokens;
// - hyper-parameters of the file's architecture outside what the libraries accept: block count, head
//   counts that do not divide, expert counts, non-positive or non-finite normalisation epsilons and rope
//   bases;
// - tensor types that no kernel reads for the tensor's role (norm weights and biases are F32; matrices are
//   float or one of the storage quantizations), and tensors whose bytes do not fill their extent in the data
//   section exactly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace drovik::local::llama_cpp {

struct GgufProblem {
  bool not_gguf = false;  // missing, not a regular file, unreadable or without the GGUF magic
  // A sound GGUF file whose model (hyper-parameters, tensor types) the engines cannot run; false for a
  // damaged structure or vocabulary.
  bool model = false;
  std::string what;
};

// None when the file is sound as far as the check goes.
std::optional<GgufProblem> check_gguf_file(const std::filesystem::path& path);

}  // namespace drovik::local::llama_cpp
