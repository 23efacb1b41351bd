# Unity builds: the sources of a library, test binary or the module are compiled in
# batches of DROVIK_UNITY_BATCH files, one translation unit per batch. Most of the
# compile time goes into code generation for the templates the sources share (Asio
# coroutine frames, JSON, nanobind), which a batch emits once instead of once per file.
#
# Rule for sources: a name declared at namespace scope in a .cpp (anonymous namespaces,
# `static` functions, namespace aliases, `using` aliases, test helpers and fixtures) must
# be unique within its target, and a .cpp must not rely on what a `using namespace` at
# file scope of another source would bring in. Give file-local helpers a name that says
# where they belong (kOpenAiTarget, not kTarget; state_bytes_object, not bytes_object), and
# put a helper that several files need into a header once (tests: run() comes from
# runtime/rt_test_util.hpp). Registration macros number their records with __COUNTER__.
#
# When a merge breaks this, the build fails loudly in a Unity/unity_N_cxx.cxx file with
# "redefinition of", "conflicts with a previous declaration", "is ambiguous" or an
# overload that no longer matches. Fix it by renaming the name in the newer file. Batches
# are cut in file-name order, so a new source can bring two old files together; to see
# every clash of a target at once, configure a scratch build with -DDROVIK_UNITY_BATCH=0
# (one translation unit per target). Last resort: the source property
# SKIP_UNITY_BUILD_INCLUSION for one file, NO_UNITY in drovik_area / drovik_tests, or the
# target name (drovik_<area>, test_<area>) in DROVIK_NO_UNITY_TARGETS. -DDROVIK_UNITY=OFF
# compiles everything file by file.
option(DROVIK_UNITY "Compile sources in unity batches" ON)
set(DROVIK_UNITY_BATCH 16 CACHE STRING "Sources per unity batch (0: one per target)")
# Targets compiled file by file (none today).
set(DROVIK_NO_UNITY_TARGETS)

function(drovik_unity target)
  if(DROVIK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DROVIK_UNITY_BATCH})
    # Types from anonymous namespaces of a source are, in a batch, no longer in the
    # main file; GCC's warning about that says nothing about the code.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The interpreter that runs the build-time generators under tools/: the project virtualenv's when it
# exists (scripts/setup.sh installs the generators' PyPI inputs there), else the system's.
if(EXISTS "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  set(DROVIK_TOOL_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python")
else()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(DROVIK_TOOL_PYTHON "${Python3_EXECUTABLE}")
endif()

# The Unicode version of the token counter's splitter classes and of the characters that the quoted form of texts
# escapes: their tables are generated at build time from PyPI unicodedata2 of that version (requirements-build.txt).
set(DROVIK_UNICODE_VERSION 16.0.0)
set(DROVIK_UNICODE_PYTHON "${DROVIK_TOOL_PYTHON}"
    CACHE FILEPATH "Python interpreter with PyPI unicodedata2==${DROVIK_UNICODE_VERSION} installed")

# drovik_area(<name> [NO_UNITY] [DEPS <targets>...])
# Builds every .cpp of the calling source directory into the static library
# drovik_<name>; headers are included as "<area>/<file>.hpp" from src/.
# NO_UNITY: compile each source on its own (an area whose sources clash in a batch).
function(drovik_area name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(drovik_${name} STATIC ${srcs})
    if(NOT ARG_NO_UNITY AND NOT drovik_${name} IN_LIST DROVIK_NO_UNITY_TARGETS)
      drovik_unity(drovik_${name})
    endif()
    target_include_directories(drovik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(drovik_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(drovik_${name} INTERFACE)
    target_include_directories(drovik_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(drovik_${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY DROVIK_AREAS drovik_${name})
endfunction()

# drovik_generated_headers(<target> <header>...): <target>'s sources include these headers, which custom commands
# of the calling directory generate. They are made by a target of their own that <target> depends on, not listed
# among <target>'s sources: with generated sources, a library's custom commands wait for every library it links,
# and every library that links it waits for it (CMAKE_OPTIMIZE_DEPENDENCIES keeps both), so that the libraries
# above the run time could not compile before it was built (in the module build: before its profile).
function(drovik_generated_headers target)
  add_custom_target(${target}_headers DEPENDS ${ARGN})
  add_dependencies(${target} ${target}_headers)
  foreach(header IN LISTS ARGN)
    get_filename_component(dir "${header}" DIRECTORY)
    target_include_directories(${target} PRIVATE "${dir}")
  endforeach()
endfunction()

# drovik_write_if_changed(<path> <text>)
# Writes a file that the build reads (a source, a link input) only when its text changes: the configure step runs
# again at every pip install, and a file rewritten there would make everything that depends on it build again.
function(drovik_write_if_changed path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

# drovik_tests(<area> [NO_UNITY] [DEPS <targets>...])
# One GoogleTest binary per tests/cpp/<area> directory, compiled in unity batches unless
# NO_UNITY is given.
function(drovik_tests area)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  # Test sources follow the same rule as library sources (see the top of this file).
  if(NOT ARG_NO_UNITY AND NOT test_${area} IN_LIST DROVIK_NO_UNITY_TARGETS)
    drovik_unity(test_${area})
  endif()
  target_link_libraries(test_${area} PRIVATE drovik_${area} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(DROVIK_SANITIZE)
    separate_arguments(test_flags UNIX_COMMAND "${DROVIK_SANITIZE_TEST_FLAGS}")
    target_compile_options(test_${area} PRIVATE ${test_flags})
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
