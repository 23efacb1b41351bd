// The tensor library is shared by the llama.cpp engine and the tensor-library engines: it is opened, its
// CPU backends are loaded and its log is routed once per process, whichever engine comes first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "local/ggml_api.hpp"
#include "local/ggml_work.hpp"
#include "runtime/result.hpp"

namespace drovik::local {

// Opens the libraries (the error names the one that cannot be loaded), routes their messages (errors only,
// to the log target drovik::local) and loads the CPU backends from the directory of the ggml library.
// Safe to call from any thread; every engine calls it before any other function of these libraries.
Result<void, std::string> prepare_ggml_once();

// The log callback the set-up installs; llama.cpp's own log is pointed at it too.
void library_log(ggml_log_level level, const char* text, void* user_data);

// The threads a model of `params` parameters computes on, in both engines: the library's default of four, and
// fewer than the processors this process may run on, so that one is left for the threads that take the tokens
// (the compute threads wait for each other by spinning: one that loses its processor holds up the others until it
// gets it back); one for a model below 20M parameters, whose operations are too short to split (the threads meet
// after every one of them).
int compute_threads(std::uint64_t params);

// A backend's setter of its abort callback (ggml_backend_set_abort_callback), null where the backend has none.
using AbortSetter = void (*)(ggml_backend_t, ggml_abort_callback, void*);

// Computes `graph` on `backend`. The pass stops at its next operation once `given_up` (may be empty) answers true,
// or the process is exiting (the backend's callback was set with no check at load): it then fails with
// GgmlWork::kRefused while the process exits, else "the pass was given up"; any other failure is "graph
// computation failed". The callback forgets `given_up` after the pass.
Result<void, std::string> compute_graph(ggml_backend_t backend, ggml_cgraph* graph, AbortSetter set_abort,
                                        const std::function<bool()>& given_up);

}  // namespace drovik::local
