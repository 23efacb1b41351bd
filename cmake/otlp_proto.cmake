# OTLP trace-export messages and the TraceService client, generated at build time.
#
# The definitions are the serialized file descriptors carried by PyPI opentelemetry-proto (pinned in
# requirements-build.txt): tools/otlp_descriptors.py writes them as one FileDescriptorSet, which Debian's
# protoc and gRPC plugin turn into C++. Nothing generated is committed.
#
# drovik_otlp_proto(<target>): adds the generated sources, their include directory and gRPC/protobuf.

find_package(PkgConfig REQUIRED)
pkg_check_modules(DROVIK_GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)
find_program(DROVIK_PROTOC protoc REQUIRED)
find_program(DROVIK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(DROVIK_OTLP_PYTHON "${DROVIK_TOOL_PYTHON}"
    CACHE FILEPATH "Python interpreter with PyPI opentelemetry-proto installed")

function(drovik_otlp_proto target)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/otlp_proto")
  set(desc "${out_dir}/otlp_trace.desc")
  set(protos
      opentelemetry/proto/common/v1/common
      opentelemetry/proto/resource/v1/resource
      opentelemetry/proto/trace/v1/trace
      opentelemetry/proto/collector/trace/v1/trace_service)
  set(proto_files "")
  set(outputs "")
  foreach(p IN LISTS protos)
    list(APPEND proto_files "${p}.proto")
    list(APPEND outputs "${out_dir}/${p}.pb.cc" "${out_dir}/${p}.pb.h")
  endforeach()
  set(service opentelemetry/proto/collector/trace/v1/trace_service)
  list(APPEND outputs "${out_dir}/${service}.grpc.pb.cc" "${out_dir}/${service}.grpc.pb.h")

  add_custom_command(
    OUTPUT "${desc}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND "${DROVIK_OTLP_PYTHON}" "${PROJECT_SOURCE_DIR}/tools/otlp_descriptors.py" "${desc}"
    DEPENDS "${PROJECT_SOURCE_DIR}/tools/otlp_descriptors.py"
    COMMENT "Writing the OTLP trace descriptors"
    VERBATIM)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${DROVIK_PROTOC}" "--descriptor_set_in=${desc}" "--cpp_out=${out_dir}" ${proto_files}
    COMMAND "${DROVIK_PROTOC}" "--descriptor_set_in=${desc}" "--grpc_out=${out_dir}"
            "--plugin=protoc-gen-grpc=${DROVIK_GRPC_CPP_PLUGIN}" "${service}.proto"
    DEPENDS "${desc}"
    COMMENT "Generating the OTLP trace messages and client"
    VERBATIM)

  set(sources "")
  foreach(f IN LISTS outputs)
    if(f MATCHES "\\.cc$")
      list(APPEND sources "${f}")
    endif()
  endforeach()
  # Generated code: built without the project's warnings, and its classes exported, so that a program
  # linking the library (the OTLP tests' collector) uses these messages instead of registering them twice.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w;-fvisibility=default")
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC PkgConfig::DROVIK_GRPCPP)
endfunction()
