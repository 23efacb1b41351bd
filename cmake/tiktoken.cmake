# BPE rank tables for the exact token counter.
#
# The tables are the encoders/*.json files of the pinned npm package
# tiktoken@1.0.22, which scripts/setup.sh installs into .deps/npm. At build time
# tools/tiktoken_pack.cpp packs them into one binary blob and a generated source
# embeds that blob into the library; nothing generated is committed.
#
# The splitter's Unicode general categories are those of the Unicode version that the reference
# tokenizer's splitter uses, spelt out as ranges generated from PyPI unicodedata2 of that version
# (pinned in requirements-build.txt; DROVIK_UNICODE_VERSION and DROVIK_UNICODE_PYTHON, cmake/drovik.cmake) by
# tools/gen_unicode_classes.py.
#
# drovik_bpe_tables(<target>): adds the embedded tables, the Unicode classes and PCRE2 to <target>.

set(DROVIK_TIKTOKEN_DIR "${PROJECT_SOURCE_DIR}/.deps/npm/node_modules/tiktoken/encoders"
    CACHE PATH "Directory holding the encoders/*.json rank tables of npm tiktoken@1.0.22")

set(DROVIK_BPE_ENCODINGS gpt2 r50k_base p50k_base p50k_edit cl100k_base o200k_base)

find_package(PkgConfig REQUIRED)
pkg_check_modules(DROVIK_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

function(drovik_bpe_tables target)
  set(inputs "")
  foreach(name IN LISTS DROVIK_BPE_ENCODINGS)
    set(file "${DROVIK_TIKTOKEN_DIR}/${name}.json")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR
        "BPE rank table ${file} not found. Run scripts/setup.sh (it installs npm "
        "tiktoken@1.0.22 into .deps/npm) or set DROVIK_TIKTOKEN_DIR.")
    endif()
    list(APPEND inputs "${file}")
  endforeach()

  if(NOT TARGET drovik_tiktoken_pack)
    add_executable(drovik_tiktoken_pack ${PROJECT_SOURCE_DIR}/tools/tiktoken_pack.cpp)
    target_link_libraries(drovik_tiktoken_pack PRIVATE nlohmann_json::nlohmann_json)
  endif()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/bpe_tables")
  set(out_bin "${out_dir}/bpe_tables.bin")
  set(out_cpp "${out_dir}/bpe_tables.cpp")
  add_custom_command(
    OUTPUT "${out_bin}" "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND drovik_tiktoken_pack "${out_bin}" "${out_cpp}" "${DROVIK_TIKTOKEN_DIR}" ${DROVIK_BPE_ENCODINGS}
    DEPENDS drovik_tiktoken_pack ${inputs}
    COMMENT "Packing BPE rank tables"
    VERBATIM)
  set_source_files_properties("${out_cpp}" PROPERTIES OBJECT_DEPENDS "${out_bin}")
  # The blob is a library of its own, which links nothing: <target>'s objects then wait for nothing but their
  # generated header (drovik_generated_headers), not for the libraries <target> links.
  add_library(${target}_bpe_tables STATIC "${out_cpp}")

  set(classes "${out_dir}/unicode_classes.inc")
  add_custom_command(
    OUTPUT "${classes}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND "${DROVIK_UNICODE_PYTHON}" "${PROJECT_SOURCE_DIR}/tools/gen_unicode_classes.py" "${classes}"
            ${DROVIK_UNICODE_VERSION}
    DEPENDS "${PROJECT_SOURCE_DIR}/tools/gen_unicode_classes.py" "${PROJECT_SOURCE_DIR}/tools/generated_file.py"
    COMMENT "Generating the Unicode ${DROVIK_UNICODE_VERSION} classes of the BPE splitter"
    VERBATIM)
  drovik_generated_headers(${target} "${classes}")
  target_link_libraries(${target} PRIVATE ${target}_bpe_tables PkgConfig::DROVIK_PCRE2)
endfunction()
