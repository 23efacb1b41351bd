#include "local/ggml_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include "local/engine_library.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::local {

GgmlApi g_ggml_api;

Result<void, std::string> load_ggml_libraries() {
  static EngineLibrary library(DROVIK_LLAMA_SONAME, "llama.cpp");
  return library.load([](void* lib) -> std::string {
    GgmlApi api;
    // The handle reaches the ggml libraries too: llama.cpp depends on them.
#define DROVIK_GGML_RESOLVE(name)                                        \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
    if (!api.name) return "the function " #name;
    DROVIK_GGML_FUNCTIONS(DROVIK_GGML_RESOLVE)
#undef DROVIK_GGML_RESOLVE
    g_ggml_api = api;
    return {};
  });
}

// The library is chatty at every level below error (loading, tensor shapes); only errors say
// something a user needs.
Result<void, std::string> compute_graph(ggml_backend_t backend, ggml_cgraph* graph, AbortSetter set_abort,
                                        const std::function<bool()>& given_up) {
  const bool watched = set_abort && given_up;
  if (watched) set_abort(backend, &GivenUpCheck::abort_callback, const_cast<std::function<bool()>*>(&given_up));
  const ggml_status status = ggml_backend_graph_compute(backend, graph);
  if (watched) set_abort(backend, &GivenUpCheck::abort_callback, nullptr);
  if (status == GGML_STATUS_ABORTED)
    return unexpected(std::string(GgmlWork::stopping() ? GgmlWork::kRefused : "the pass was given up"));
  if (status != GGML_STATUS_SUCCESS) return unexpected(std::string("graph computation failed"));
  return {};
}

void library_log(ggml_log_level level, const char* text, void*) {
  // A decode that the process's exit or its caller stops reports its abort as an error: nothing a user needs to
  // read.
  if (level != GGML_LOG_LEVEL_ERROR || GgmlWork::stopping() || GivenUpCheck::given_up_here()) return;
  std::string line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) DROVIK_ERROR("drovik::local", line);
}

Result<void, std::string> prepare_ggml_once() {
  if (auto loaded = load_ggml_libraries(); !loaded) return loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_log_set(&library_log, nullptr);
    // One backend library per instruction set sits beside ggml; the best one is picked at run time.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(g_ggml_api.ggml_backend_load_all_from_path), &info) != 0 && info.dli_fname) {
      const std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
      ggml_backend_load_all_from_path(dir.c_str());
    } else {
      ggml_backend_load_all();
    }
  });
  return {};
}

int compute_threads(std::uint64_t params) {
  constexpr std::uint64_t kSmallModelParams = 20'000'000;
  if (params < kSmallModelParams) return 1;
  return static_cast<int>(std::clamp<unsigned>(rt::available_processors() - 1, 1U, GGML_DEFAULT_N_THREADS));
}

}  // namespace drovik::local
