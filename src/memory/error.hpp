// The one error enumeration of the memory store; every variant renders a fixed display text.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/result.hpp"

namespace drovik::memory {

struct MemoryError {
  enum class Kind : std::uint8_t { NoEmbedder, Elid, Embedding, Serialization, Io, Backend };
  Kind kind = Kind::Backend;
  std::string payload;
  // A write that failed after it went out (its reply lost): the server may have carried it out. Not shown in the
  // text; a retrying backend reads it.
  bool maybe_applied = false;

  static MemoryError no_embedder() { return {Kind::NoEmbedder, {}}; }
  static MemoryError elid(std::string t) { return {Kind::Elid, std::move(t)}; }
  static MemoryError embedding(std::string t) { return {Kind::Embedding, std::move(t)}; }
  static MemoryError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static MemoryError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static MemoryError backend(std::string t) { return {Kind::Backend, std::move(t)}; }

  std::string to_string() const;
  bool operator==(const MemoryError&) const = default;
};

template <class T>
using MemResult = drovik::Result<T, MemoryError>;

}  // namespace drovik::memory
