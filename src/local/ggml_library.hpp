// The tensor library is shared by the llama.cpp engine and the tensor-library engines: it is opened, its
// CPU backends are loaded and its log is routed once per process, whichever engine comes first.
#pragma once

#include <string>

#include "local/ggml_api.hpp"
#include "runtime/result.hpp"

namespace drovik::local {

// Opens the libraries (the error names the one that cannot be loaded), routes their messages (errors only,
// to the log target drovik::local) and loads the CPU backends from the directory of the ggml library.
// Safe to call from any thread; every engine calls it before any other function of these libraries.
Result<void, std::string> prepare_ggml_once();

// The log callback the set-up installs; llama.cpp's own log is pointed at it too.
void library_log(ggml_log_level level, const char* text, void* user_data);

}  // namespace drovik::local
