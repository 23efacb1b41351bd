// The model cache's error: four kinds, each shown as a fixed prefix and its detail.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace drovik::model_cache {

struct CacheError {
  enum class Kind : std::uint8_t { Download, CacheDir, Io, Unsupported };
  Kind kind = Kind::Download;
  std::string detail;  // Io: the I/O error's own text

  static CacheError download(std::string d) { return {Kind::Download, std::move(d)}; }
  static CacheError cache_dir(std::string d) { return {Kind::CacheDir, std::move(d)}; }
  static CacheError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static CacheError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }

  // "failed to download model: …", "cache directory error: …", "IO error: …" or
  // "model cache operation not supported on this target: …".
  std::string to_string() const;
};

}  // namespace drovik::model_cache
