# Code layout of the extension module. A run of a workflow is short and, between runs, the caller's own Python
# code and other processes push the module's code out of the instruction caches and the TLB, so a run mostly pays
# for fetching the code it executes. The module build therefore
# - compiles every function and data object into a section of its own (-ffunction-sections -fdata-sections), so
#   that the linker drops what nothing references (--gc-sections) and can place functions one by one;
# - calls functions of other libraries (the interpreter, libstdc++) through their GOT entry instead of a
#   PLT stub (-fno-plt);
# - links with gold, which puts the sections named in cmake/module_hot.order (the functions every run executes,
#   hottest first; written by scripts/hot_order.py) together, in that order, in one block of the text (the
#   per-run code spans some 440 KiB there instead of about 310 pages spread over 10 MB). A name in the order that matches no section is ignored: a stale order costs speed, never the build.
# The sanitizer build keeps its own flags: none of this applies there.
option(DROVIK_CODE_LAYOUT "Function sections and the hot-function link order for the module" OFF)
set(DROVIK_HOT_ORDER "${PROJECT_SOURCE_DIR}/cmake/module_hot.order" CACHE FILEPATH
    "Section order for the module's link (empty: none)")

if(DROVIK_CODE_LAYOUT AND NOT DROVIK_SANITIZE)
  add_compile_options(-ffunction-sections -fdata-sections -fno-plt)
endif()

# drovik_code_layout(<target>): links the target with the hot-function order when gold is there.
function(drovik_code_layout target)
  if(NOT DROVIK_CODE_LAYOUT OR DROVIK_SANITIZE)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" DROVIK_HAVE_GOLD)
  if(NOT DROVIK_HAVE_GOLD)
    message(STATUS "gold not found: the module is linked without the hot-function order")
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=gold)
  if(DROVIK_HOT_ORDER AND EXISTS "${DROVIK_HOT_ORDER}")
    set(order "${DROVIK_HOT_ORDER}")
    if(DROVIK_PGO_ACTIVE)
      # With profile feedback GCC puts the functions the training run executed in .text.hot.<symbol>: the
      # order names each function under both names.
      file(STRINGS "${DROVIK_HOT_ORDER}" sections)
      set(both)
      foreach(s IN LISTS sections)
        string(REGEX REPLACE "^\\.text\\." ".text.hot." hot "${s}")
        string(APPEND both "${s}\n${hot}\n")
      endforeach()
      set(order "${CMAKE_CURRENT_BINARY_DIR}/module_hot.order")
      drovik_write_if_changed("${order}" "${both}")  # the module's link depends on it
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DROVIK_HOT_ORDER}")
    endif()
    target_link_options(${target} PRIVATE "-Wl,--section-ordering-file=${order}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${order}")
  endif()
endfunction()
