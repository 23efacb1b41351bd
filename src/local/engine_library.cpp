/*
 * Makes one attempt to open a shared library and resolve its functions, then answers later calls
 * from the stored outcome.
 */
#include "local/engine_library.hpp"

#include <dlfcn.h>

namespace drovik::local {

Result<void, std::string> EngineLibrary::load(const std::function<std::string(void* handle)>& resolve) {
  std::call_once(once_, [&] {
    void* lib = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror() clears the message it returns and may return null, so it is read once.
      const char* why = dlerror();
      error_ = std::string("cannot load the ") + title_ + " library: " + (why ? why : soname_);
      return;
    }
    if (std::string missing = resolve(lib); !missing.empty())
      error_ = std::string("the ") + title_ + " library " + soname_ + " lacks " + missing;
  });
  if (!error_.empty()) return unexpected(error_);
  return {};
}

}  // namespace drovik::local
