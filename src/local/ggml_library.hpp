// The tensor library is shared by the llama.cpp engine and the tensor-library engines: its CPU
// backends are loaded and its log is routed once per process, whichever engine comes first.
#pragma once

#include <ggml.h>

namespace drovik::local {

// Routes the library's messages (errors only, to the log target drovik::local) and loads its CPU
// backends from the directory of the ggml library this process linked. Safe to call from any thread.
void prepare_ggml_once();

// The log callback the set-up installs; llama.cpp's own log is pointed at it too.
void library_log(ggml_log_level level, const char* text, void* user_data);

}  // namespace drovik::local
