// A library an engine opens on first use instead of the program loading it with itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "runtime/result.hpp"

namespace drovik::local {

class EngineLibrary {
 public:
  // `soname` is looked up through the search path of the module (which holds the libraries beside it) or of
  // the program; `title` names the library in errors ("llama.cpp").
  EngineLibrary(const char* soname, const char* title) : soname_(soname), title_(title) {}

  // Opens the library and hands its handle to `resolve`, which returns what it found missing (empty when
  // nothing); once per process, the outcome kept for every later call. The error names the library.
  // Thread-safe.
  Result<void, std::string> load(const std::function<std::string(void* handle)>& resolve);

 private:
  const char* soname_;
  const char* title_;
  std::once_flag once_;
  std::string error_;
};

}  // namespace drovik::local
