// Private helpers for the tests: the conversions between model records and Python values that no public
// method exposes directly, and the error mapping driven by real model-layer errors.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/helper_module.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

[[noreturn]] void decode_failed(const llm::DecodeError& e) {
  PyErr_SetString(PyExc_ValueError, e.message.c_str());
  throw nb::python_error();
}

llm::DrovikError make_error(const std::string& kind, const std::string& message, const std::string& provider,
                            std::optional<int> status, std::optional<std::uint64_t> ms) {
  using E = llm::DrovikError;
  if (kind == "auth") return E::auth(message);
  if (kind == "rate_limit") return E::rate_limit(ms);
  if (kind == "timeout") return E::timeout(ms.value_or(0));
  if (kind == "provider") {
    std::optional<std::uint16_t> st;
    if (status) st = static_cast<std::uint16_t>(*status);
    return E::provider(provider, message, st);
  }
  if (kind == "provider_http") {
    llm::ProviderHttpDetails d;
    d.provider = provider;
    d.status = static_cast<std::uint16_t>(status.value_or(500));
    d.endpoint = "https://user:secret@api.example.com/v1/chat?api_key=k1&x=1";
    d.detail = message.empty() ? std::nullopt : std::optional<std::string>(message);
    d.raw_body = "{\"error\":\"boom\"}";
    d.request_id = "req-1";
    d.retry_after_ms = ms;
    return E::provider_http(std::move(d));
  }
  if (kind == "validation") return E::validation(message, "field");
  if (kind == "content_policy") return E::content_policy(message);
  if (kind == "unsupported") return E::unsupported(message);
  if (kind == "serialization") return E::serialization(message);
  if (kind == "request") return E::request(message);
  if (kind == "no_content") return E::no_content();
  if (kind == "model_not_found") return E::model_not_found(message);
  if (kind == "job_failed") return E::job_failed(message);
  if (kind == "media_invalid") return E::media_invalid(message);
  if (kind == "tool") return E::tool(message);
  PyErr_SetString(PyExc_ValueError, ("unknown error kind: " + kind).c_str());
  throw nb::python_error();
}

void helper_raise_model_error(const std::string& kind, const std::string& message, const std::string& provider,
                              std::optional<int> status, std::optional<std::uint64_t> ms, bool bridge) {
  llm::DrovikError e = make_error(kind, message, provider, status, ms);
  if (bridge) throw_py_err(binding_error_to_py_err(into_bridge_error(e)));
  throw_llm_error(e);
}

nb::list helper_read_messages(nb::handle messages) { return chat_messages_to_py(chat_messages_from_py(messages)); }

nb::object helper_completion_from_py(nb::handle obj) {
  return completion_response_to_py(completion_response_from_py(obj));
}

nb::object helper_embedding_from_py(nb::handle obj) {
  if (auto r = embedding_response_from_py(obj)) return embedding_response_to_py(std::move(*r));
  auto r = embedding_response_from_mapping(obj);
  if (!r) decode_failed(r.error());
  return embedding_response_to_py(std::move(r).value());
}

nb::object helper_usage_from_py(nb::handle obj) {
  auto r = token_usage_from_py(obj);
  if (!r) decode_failed(r.error());
  if (!*r) return nb::none();
  return token_usage_to_py_dict(**r);
}

nb::object helper_timing_from_py(nb::handle obj) {
  auto r = optional_request_timing_from_py(obj);
  if (!r) decode_failed(r.error());
  if (!*r) return nb::none();
  return request_timing_to_py_dict(**r);
}

nb::object helper_tool_defs(nb::handle obj) {
  auto defs = extract_tool_defs(obj);
  if (!defs) return nb::none();
  nb::list out;
  for (const auto& d : *defs) out.append(nb::make_tuple(d.name, d.description, json_of(d.parameters)));
  return out;
}

nb::object helper_tool_def_of(const std::string& name, const std::string& description, nb::handle parameters) {
  return tool_def_to_py(llm::ToolDefinition{name, description, py_record_value(parameters)});
}

// A chunk with every field set (or none, when `empty`), for the dict form.
nb::dict helper_stream_chunk_dict(bool empty) {
  llm::StreamChunk c;
  if (!empty) {
    c.delta = "He";
    c.tool_calls.push_back(llm::ToolCall{"call_1", "search", drovik::Json{{"q", "x"}, {"a", 1}}});
    c.finish_reason = "STOP";
    c.reasoning_delta = "think";
    llm::Citation cit;
    cit.url = "https://e.com";
    cit.start = 3;
    c.citations.push_back(cit);
    c.artifacts.push_back(llm::Artifact{llm::Artifact::Svg{"<svg/>", std::nullopt}});
  }
  return stream_chunk_to_py_dict(c);
}

nb::object helper_completion_response(nb::handle content, const std::string& model) {
  llm::CompletionResponse r;
  r.model = model;
  if (!content.is_none()) r.content = utf8_of(content);
  return completion_response_to_py(std::move(r));
}

nb::object helper_model_pricing_roundtrip(nb::handle obj) {
  return model_pricing_to_py(model_pricing_from_py(obj));
}

ContentBodyView body_of(const std::string& kind, nb::handle value) {
  ContentBodyView b;
  if (kind == "bytes") {
    b.kind = ContentBodyView::Kind::Bytes;
    nb::bytes raw = nb::borrow<nb::bytes>(value);
    const auto* p = static_cast<const std::uint8_t*>(raw.data());
    b.data.assign(p, p + raw.size());
  } else if (kind == "url") {
    b.kind = ContentBodyView::Kind::Url;
    b.url = utf8_of(value);
  } else if (kind == "local_path") {
    b.kind = ContentBodyView::Kind::LocalPath;
    nb::bytes raw = nb::borrow<nb::bytes>(value);  // the path's bytes, which need not be UTF-8
    b.path = std::string(static_cast<const char*>(raw.data()), raw.size());
  } else {
    b.kind = ContentBodyView::Kind::ProviderFile;
    b.provider = llm::ProviderId::OpenAiCompat;
    b.file_id = utf8_of(value);
  }
  return b;
}

ContentHintView hint_of(nb::handle mime, bool three_d, nb::handle size) {
  ContentHintView h;
  if (!mime.is_none()) h.mime_type = utf8_of(mime);
  if (three_d) h.kind_hint = llm::ContentKind::ThreeDModel;
  if (!size.is_none()) h.byte_size = nb::cast<std::uint64_t>(size);
  return h;
}

nb::tuple helper_content_dicts(const std::string& kind, nb::handle value, nb::handle mime, bool three_d,
                               nb::handle size) {
  return nb::make_tuple(content_body_to_py(body_of(kind, value)), content_hint_to_py(hint_of(mime, three_d, size)));
}

// An awaitable that runs the put dispatch on the engine side and resolves to what the put coroutine returned.
nb::object helper_content_put(nb::handle put, const std::string& kind, nb::handle value) {
  SharedLocals locals = locals_or_throw();
  auto dispatch = content_put_dispatch(PyRef::borrow(put.ptr()), body_of(kind, value), ContentHintView{});
  return future_or_throw(
      future_into_py_with_locals(std::move(locals), std::move(dispatch), [](PyOutcome r) { return r; }));
}

int add_types_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("raise_model_error", &helper_raise_model_error, nb::arg("kind"), nb::arg("message") = "",
            nb::arg("provider") = "", nb::arg("status") = nb::none(), nb::arg("ms") = nb::none(),
            nb::arg("bridge") = false);
    mod.def("read_messages", &helper_read_messages, nb::arg("messages").none());
    mod.def("completion_from_py", &helper_completion_from_py, nb::arg("obj").none());
    mod.def("embedding_from_py", &helper_embedding_from_py, nb::arg("obj").none());
    mod.def("usage_from_py", &helper_usage_from_py, nb::arg("obj").none());
    mod.def("timing_from_py", &helper_timing_from_py, nb::arg("obj").none());
    mod.def("tool_defs", &helper_tool_defs, nb::arg("obj").none());
    mod.def("tool_def_of", &helper_tool_def_of, nb::arg("name"), nb::arg("description"), nb::arg("parameters").none());
    mod.def("stream_chunk_dict", &helper_stream_chunk_dict, nb::arg("empty") = false);
    mod.def("completion_response", &helper_completion_response, nb::arg("content").none(), nb::arg("model"));
    mod.def("content_dicts", &helper_content_dicts, nb::arg("kind"), nb::arg("value"), nb::arg("mime") = nb::none(),
            nb::arg("three_d") = false, nb::arg("size") = nb::none());
    mod.def("content_put", &helper_content_put, nb::arg("put"), nb::arg("kind"), nb::arg("value"));
    mod.def("model_pricing_roundtrip", &helper_model_pricing_roundtrip, nb::arg("obj").none());
    return 0;
  });
}
DROVIK_HELPER_ITEM("llm_types_helpers", &add_types_helpers);

}  // namespace

}  // namespace drovik::py
