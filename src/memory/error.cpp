/*
 * Renders a MemoryError as display text: a fixed prefix for its kind followed by the payload,
 * except that NoEmbedder gives a constant message and ignores the payload.
 */
#include "memory/error.hpp"

namespace drovik::memory {

std::string MemoryError::to_string() const {
  switch (kind) {
    case Kind::NoEmbedder:
      return "no embedding model configured \u2014 use Memory::new() instead of Memory::local()";
    case Kind::Elid: return "ELID error: " + payload;
    case Kind::Embedding: return "embedding model error: " + payload;
    case Kind::Serialization: return "serialization error: " + payload;
    case Kind::Io: return "I/O error: " + payload;
    case Kind::Backend: return "backend error: " + payload;
  }
  // Reached only if kind holds a value outside its enumerators.
  return payload;
}

}  // namespace drovik::memory
