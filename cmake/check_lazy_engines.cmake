# cmake -DMODULE=<file> -DOBJDUMP=<objdump> -DNM=<nm> -P check_lazy_engines.cmake
# Fails when the module needs an engine library, the gRPC stack (gRPC, protobuf, abseil) or libcurl at load
# time: as a needed library, or through a symbol of theirs left for the dynamic linker (a call that bypasses the
# function tables of local/ggml_api.hpp and llm/http/curl_client.cpp or the transport of rpc/transport.hpp).
execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${MODULE}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
list(FILTER needed INCLUDE REGEX "llama|ggml|onnxruntime|grpc|protobuf|absl|upb|drovik_grpc|curl")
execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}" OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${MODULE}")
endif()
string(REGEX MATCHALL "[^ \n]*(llama_|ggml_|gguf_|OrtGetApiBase|grpc|protobuf|absl|drovik_grpc_transport|curl_)[^ \n]*" symbols
             "${undefined}")
if(needed OR symbols)
  message(FATAL_ERROR "${MODULE} would load an engine library, the gRPC stack or libcurl with itself: ${needed} ${symbols}")
endif()
