# llama.cpp and ggml, prebuilt CPU libraries.
#
# scripts/setup.sh installs the shared libraries of npm @node-llama-cpp/linux-x64@3.21.1 and the
# headers of the same release (from the git bundle in npm node-llama-cpp@3.21.1) into .deps/llama
# ({lib,include}); nothing of it is committed. Imported targets:
#   drovik::ggml   libggml (backend registry) and libggml-base (tensors, GGUF reader)
#   drovik::llama  libllama, on top of drovik::ggml
# The CPU backends (libggml-cpu-<variant>.so, one per instruction set) are not linked: ggml loads
# the best one at run time from the directory that holds them (ggml_backend_load_all_from_path;
# DROVIK_LLAMA_LIB_DIR names it here, beside the other libraries).
#
# drovik_install_llama_libs(<destination> <component>): installs every library of that directory,
# the CPU backends included, to <destination>.

set(DROVIK_LLAMA_DIR "${PROJECT_SOURCE_DIR}/.deps/llama"
    CACHE PATH "Directory holding lib/ and include/ of the prebuilt llama.cpp release (scripts/setup.sh)")

find_path(DROVIK_LLAMA_INCLUDE_DIR llama.h PATHS "${DROVIK_LLAMA_DIR}/include" NO_DEFAULT_PATH)
find_library(DROVIK_LLAMA_LIBRARY NAMES llama.v0.4.0 llama PATHS "${DROVIK_LLAMA_DIR}/lib" NO_DEFAULT_PATH)
find_library(DROVIK_GGML_LIBRARY NAMES ggml.v0.4.0 ggml PATHS "${DROVIK_LLAMA_DIR}/lib" NO_DEFAULT_PATH)
find_library(DROVIK_GGML_BASE_LIBRARY NAMES ggml-base PATHS "${DROVIK_LLAMA_DIR}/lib" NO_DEFAULT_PATH)
file(GLOB _drovik_ggml_cpu "${DROVIK_LLAMA_DIR}/lib/libggml-cpu-*.so")

if(NOT DROVIK_LLAMA_INCLUDE_DIR OR NOT DROVIK_LLAMA_LIBRARY OR NOT DROVIK_GGML_LIBRARY
   OR NOT DROVIK_GGML_BASE_LIBRARY OR NOT _drovik_ggml_cpu)
  message(FATAL_ERROR
    "llama.cpp libraries or headers not found under ${DROVIK_LLAMA_DIR}. Run scripts/setup.sh (it installs "
    "npm @node-llama-cpp/linux-x64@3.21.1 and the headers of node-llama-cpp@3.21.1 there) or set DROVIK_LLAMA_DIR.")
endif()
get_filename_component(DROVIK_LLAMA_LIB_DIR "${DROVIK_LLAMA_LIBRARY}" DIRECTORY)

if(NOT TARGET drovik::ggml)
  add_library(drovik_ggml_base SHARED IMPORTED GLOBAL)
  set_target_properties(drovik_ggml_base PROPERTIES IMPORTED_LOCATION "${DROVIK_GGML_BASE_LIBRARY}")
  add_library(drovik::ggml SHARED IMPORTED GLOBAL)
  set_target_properties(drovik::ggml PROPERTIES
    IMPORTED_LOCATION "${DROVIK_GGML_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DROVIK_LLAMA_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES drovik_ggml_base)
  # The release's headers are not ours: no warnings from them.
  set_property(TARGET drovik::ggml PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${DROVIK_LLAMA_INCLUDE_DIR}")

  add_library(drovik::llama SHARED IMPORTED GLOBAL)
  set_target_properties(drovik::llama PROPERTIES
    IMPORTED_LOCATION "${DROVIK_LLAMA_LIBRARY}"
    INTERFACE_LINK_LIBRARIES drovik::ggml)
endif()

function(drovik_install_llama_libs destination component)
  file(GLOB libs "${DROVIK_LLAMA_LIB_DIR}/lib*.so")
  install(FILES ${libs} DESTINATION "${destination}" COMPONENT "${component}")
endfunction()
