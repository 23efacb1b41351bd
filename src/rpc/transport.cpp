/*
 * Loads the gRPC transport library at run time, asks its C entry point for the transport, and
 * keeps that pointer or the failure text in statics for later callers.
 */
#include "rpc/transport.hpp"

#include <dlfcn.h>

#include <mutex>

namespace drovik::rpc {

Result<Transport*, std::string> transport() {
  static std::once_flag once;
  static Transport* loaded = nullptr;
  static std::string error;
  // An early return still completes the once, so a failed load is never retried.
  std::call_once(once, [] {
    // A program that links the library (the C++ tests) finds it already loaded under its soname.
    void* lib = dlopen(kTransportSoname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror() clears its message when read, so one call's result is kept and tested.
      const char* why = dlerror();
      error = std::string("cannot load the gRPC transport library: ") + (why ? why : kTransportSoname);
      return;
    }
    auto entry = reinterpret_cast<Transport* (*)(int)>(dlsym(lib, "drovik_grpc_transport"));
    if (!entry) {
      error = std::string("the gRPC transport library ") + kTransportSoname + " lacks drovik_grpc_transport";
      return;
    }
    loaded = entry(kTransportVersion);
    if (!loaded) error = std::string("the gRPC transport library ") + kTransportSoname + " is of another version";
  });
  if (!loaded) return unexpected(error);
  return loaded;
}

}  // namespace drovik::rpc
