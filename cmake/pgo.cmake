# Profile feedback for the module's per-run code (GCC).
#
# A workflow run executes a long, branchy path through the engine, the run time and the binding, each part
# once: the time goes into instruction fetch and branch prediction more than into any loop. With
# DROVIK_PGO the module build first builds an instrumented copy of the module in a sub-build
# (<build>/pgo-train: the targets in DROVIK_PGO_TARGETS with -fprofile-generate, linked with the archives of
# everything else, which the profile does not describe, as this build compiled them before it), runs
# scripts/pgo_train.py against it, and compiles those targets with
# -fprofile-use: the compiler then lays out each function's executed blocks together, moves the rest out of
# the way (.text.unlikely), inlines and unrolls where the training run spent its time, and leaves code the
# training run never reached optimised as without a profile (-fprofile-partial-training). Those targets are
# compiled for link-time optimisation as well (-flto), in both builds.
#
# The profile only steers optimisation: results are the same with or without it. The training run repeats
# whenever the instrumented module changes; an object compiled against an older profile stays as it is (valid,
# at most a little slower) until its own inputs change. -DDROVIK_PGO=OFF builds without a profile.
option(DROVIK_PGO "Optimise the module's hot targets with profile feedback from a training run (GCC)" OFF)
# Set by the top-level build for its instrumented sub-build.
set(DROVIK_PGO_STAGE "" CACHE STRING "internal: 'generate' in the instrumented sub-build")
set(DROVIK_PGO_DIR "" CACHE PATH "internal: where the instrumented module writes its profile")
set(DROVIK_PGO_REUSE_DIR "" CACHE PATH "internal: the module build whose other libraries the sub-build links")
mark_as_advanced(DROVIK_PGO_STAGE DROVIK_PGO_DIR DROVIK_PGO_REUSE_DIR)
# The targets on the per-run path of a workflow run.
set(DROVIK_PGO_TARGETS drovik_runtime drovik_core drovik nanobind-static)

set(DROVIK_PGO_ACTIVE OFF)
if(DROVIK_PGO AND DROVIK_BUILD_PYTHON AND NOT DROVIK_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(DROVIK_PGO_ACTIVE ON)
  else()
    message(STATUS "DROVIK_PGO needs GCC: the module is built without a profile")
  endif()
endif()

# A static library's objects need not wait for the libraries it links (only the module's link does), so that
# the libraries the profile does not cover compile at once, side by side, for the sub-build to link.
if(DROVIK_PGO_ACTIVE AND NOT DROVIK_PGO_STAGE STREQUAL "generate")
  set(CMAKE_OPTIMIZE_DEPENDENCIES ON)
endif()

# The profile files are named after the object's path below the build tree, so that the sub-build's
# objects and the module build's own find the same file.
function(_drovik_pgo_flags out)
  set(flags -fprofile-prefix-path=${CMAKE_BINARY_DIR} ${ARGN})
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# drovik_pgo(): called once every target is defined.
function(drovik_pgo)
  if(NOT DROVIK_PGO_ACTIVE)
    return()
  endif()
  get_property(areas GLOBAL PROPERTY DROVIK_AREAS)
  set(hot)
  set(other)
  foreach(t IN LISTS areas DROVIK_PGO_TARGETS)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(t IN_LIST DROVIK_PGO_TARGETS)
      list(APPEND hot ${t})
    elseif(type STREQUAL "STATIC_LIBRARY")
      list(APPEND other ${t})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES hot)

  # The hot targets are also optimised across their translation units at the module's link (the engine, the run
  # time and the binding call each other on every run), in both builds: compiled for it, an object carries the
  # compiler's intermediate code only, and machine code is generated once, at the link, in parallel parts, for
  # what the module reaches (the instrumented copy builds in about a third of the time it takes without).
  foreach(t IN LISTS hot)
    target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-flto=auto>)
  endforeach()
  target_link_options(drovik PRIVATE -flto=auto)

  if(DROVIK_PGO_STAGE STREQUAL "generate")
    # -fprofile-update=atomic: the run time's worker threads run engine code beside the loop's thread.
    _drovik_pgo_flags(gen -fprofile-generate=${DROVIK_PGO_DIR} -fprofile-update=atomic)
    foreach(t IN LISTS hot)
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${gen}>)
    endforeach()
    target_link_options(drovik PRIVATE -fprofile-generate)
    # The rest, which the profile does not describe, is not compiled again: each library links the archive that
    # the module build compiled already (it built them before starting this build). The gRPC transport, which
    # the training run does not open, is left empty.
    drovik_write_if_changed("${CMAKE_BINARY_DIR}/pgo_reused.cpp"
                            "// this library's code is the module build's archive\n")
    foreach(t IN LISTS other)
      get_target_property(bin ${t} BINARY_DIR)
      file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${bin}")
      get_target_property(name ${t} OUTPUT_NAME)
      if(NOT name)
        set(name ${t})
      endif()
      set(archive "${DROVIK_PGO_REUSE_DIR}/${rel}/${CMAKE_STATIC_LIBRARY_PREFIX}${name}${CMAKE_STATIC_LIBRARY_SUFFIX}")
      set_property(TARGET ${t} PROPERTY UNITY_BUILD OFF)
      set_property(TARGET ${t} PROPERTY SOURCES "${CMAKE_BINARY_DIR}/pgo_reused.cpp")
      # Before the libraries it links, so that the link finds what it needs of them after it.
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
      if(NOT deps)
        set(deps)
      endif()
      set_property(TARGET ${t} PROPERTY INTERFACE_LINK_LIBRARIES "${archive};${deps}")
    endforeach()
    if(TARGET drovik_grpc)
      drovik_write_if_changed("${CMAKE_BINARY_DIR}/pgo_empty.cpp"
                              "// the training run does not open the gRPC transport\n")
      set_property(TARGET drovik_grpc PROPERTY SOURCES "${CMAKE_BINARY_DIR}/pgo_empty.cpp")
    endif()
    return()
  endif()

  # The instrumented sub-build, configured like this build.
  include(ExternalProject)
  set(train_dir "${CMAKE_BINARY_DIR}/pgo-train")
  set(profile_dir "${CMAKE_BINARY_DIR}/pgo-profile")
  set(forward)
  foreach(v CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_COMPILER_LAUNCHER
            CMAKE_CXX_COMPILER_LAUNCHER CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_MAKE_PROGRAM CMAKE_PREFIX_PATH
            CMAKE_MODULE_PATH Python_EXECUTABLE Python_ROOT_DIR Python_INCLUDE_DIR Python_FIND_REGISTRY
            Python3_EXECUTABLE Python3_ROOT_DIR Python3_INCLUDE_DIR SKBUILD_SOABI DROVIK_CODE_LAYOUT DROVIK_HOT_ORDER
            DROVIK_UNITY DROVIK_UNITY_BATCH DROVIK_MINSIZE DROVIK_LLAMA_DIR DROVIK_ONNXRUNTIME_DIR DROVIK_TIKTOKEN_DIR
            DROVIK_UCD_DIR)
    if(DEFINED ${v})
      string(REPLACE ";" "|" value "${${v}}")
      list(APPEND forward "-D${v}=${value}")
    endif()
  endforeach()
  get_target_property(module_name drovik OUTPUT_NAME)
  set(train_module "${train_dir}/src/py/drovik/${module_name}${CMAKE_SHARED_MODULE_SUFFIX}")
  if(DEFINED SKBUILD_SOABI)
    set(train_module "${train_dir}/src/py/drovik/${module_name}.${SKBUILD_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
  endif()
  ExternalProject_Add(drovik_pgo_instrumented
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${train_dir}"
    CMAKE_GENERATOR "${CMAKE_GENERATOR}"
    LIST_SEPARATOR "|"
    CMAKE_ARGS ${forward} -DDROVIK_BUILD_PYTHON=ON -DDROVIK_BUILD_TESTS=OFF -DDROVIK_BUILD_EXAMPLES=OFF
               -DDROVIK_BUILD_BENCH=OFF -DDROVIK_GENERATE_STUB=OFF -DDROVIK_PY_KEEP_SYMBOLS=ON -DDROVIK_PGO=ON
               -DDROVIK_PGO_STAGE=generate -DDROVIK_PGO_DIR=${profile_dir} -DDROVIK_PGO_REUSE_DIR=${CMAKE_BINARY_DIR}
    DEPENDS ${other}
    BUILD_COMMAND "${CMAKE_COMMAND}" --build "${train_dir}" --target drovik
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${train_module}"
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  # The training run, whenever the instrumented module changed. The hot targets' objects depend on the
  # marker file `ready`, which the training run writes once and then leaves as it is: an object is compiled
  # after the first training run, and again only when its own inputs change, with the profile of the time.
  set(ready "${CMAKE_BINARY_DIR}/pgo-profile.ready")
  drovik_write_if_changed("${CMAKE_BINARY_DIR}/pgo-profile.marker"
                          "the profile in pgo-profile/ is written\n")
  add_custom_command(
    OUTPUT "${ready}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${profile_dir}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${profile_dir}"
    COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${train_dir}/src/py"
            "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/pgo_train.py"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${CMAKE_BINARY_DIR}/pgo-profile.marker" "${ready}"
    DEPENDS "${train_module}" drovik_pgo_instrumented "${PROJECT_SOURCE_DIR}/scripts/pgo_train.py"
            "${PROJECT_SOURCE_DIR}/bench/workflow_peer_bench.py" "${PROJECT_SOURCE_DIR}/tests/python/private_helpers.py"
    COMMENT "Training run of the instrumented module"
    VERBATIM)
  add_custom_target(drovik_pgo_profile DEPENDS "${ready}")

  _drovik_pgo_flags(use -fprofile-use=${profile_dir} -fprofile-partial-training -Wno-missing-profile
                   -Wno-error=coverage-mismatch)
  foreach(t IN LISTS hot)
    target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${use}>)
    # The objects wait for the marker file (a target-level dependency would hold back every library that
    # links this one). In a unity build the objects are compiled from the batch files.
    get_target_property(srcs ${t} SOURCES)
    get_target_property(bin ${t} BINARY_DIR)
    get_target_property(unity ${t} UNITY_BUILD)
    set(objs)
    if(unity)
      list(FILTER srcs INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH srcs n)
      get_target_property(batch ${t} UNITY_BUILD_BATCH_SIZE)
      if(NOT batch OR batch EQUAL 0)
        set(batches 1)
      else()
        # One more than the count, in case a source is compiled on its own: a name no batch has is ignored.
        math(EXPR batches "(${n} + ${batch} - 1) / ${batch} + 1")
      endif()
      math(EXPR last "${batches} - 1")
      foreach(i RANGE ${last})
        list(APPEND objs "${bin}/CMakeFiles/${t}.dir/Unity/unity_${i}_cxx.cxx")
      endforeach()
    endif()
    set_property(SOURCE ${srcs} ${objs} TARGET_DIRECTORY ${t} APPEND PROPERTY OBJECT_DEPENDS "${ready}")
  endforeach()
endfunction()
