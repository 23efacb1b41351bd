// Python classes beside the model layer's HTTP transport: the HttpClient base class (a transport written in
// Python), HttpClientConfig (transport settings), RetryHttpClient (a captured retry setting) and HttpClientHandle
// (an opaque handle on a provider's own transport).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/http/http.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct PyHttpClientHandle {
  std::shared_ptr<llm::HttpClient> client;
};
template <>
struct ClassInfo<PyHttpClientHandle> : ClassInfoDefaults {
  static constexpr const char* name = "HttpClientHandle";
};

// A new HttpClientHandle over `client` (interpreter lock held).
nb::object make_http_client_handle(std::shared_ptr<llm::HttpClient> client);

}  // namespace drovik::py
