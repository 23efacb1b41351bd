#include "local/ggml_library.hpp"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "runtime/log.hpp"

namespace drovik::local {

// The library is chatty at every level below error (loading, tensor shapes); only errors say
// something a user needs.
void library_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR) return;
  std::string line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) DROVIK_ERROR("drovik::local", line);
}

void prepare_ggml_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_log_set(&library_log, nullptr);
    // One backend library per instruction set sits beside ggml; the best one is picked at run time.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) != 0 && info.dli_fname) {
      const std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
      ggml_backend_load_all_from_path(dir.c_str());
    } else {
      ggml_backend_load_all();
    }
  });
}

}  // namespace drovik::local
