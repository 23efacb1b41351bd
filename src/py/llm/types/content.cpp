// Content handed to a content store written in Python: the body and hint dicts of `put`, and the call itself.
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Calls the put method of a content store written in Python and waits for its result.
// content_put_dispatch takes the GIL, lets call_put build the two dicts and make the call, picks
// the task locals, releases the GIL and then awaits the returned object. Conversion failures,
// errors raised by put and C++ exceptions inside call_put become error outcomes. The UTF-8 check
// serves local paths, whose bytes need not be valid text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one: 0xE2
    // shifted right by 4 is 0xE, so 3 bytes, while 0x80 matches no case. The length test that
    // follows keeps the inner loop inside the string.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

// Builds both dicts and calls `put`; the returned object is the awaitable (a new reference), or the error.
PyOutcome call_put(const PyRef& put, const ContentBodyView& body, const ContentHintView& hint) {
  try {
    nb::dict b = content_body_to_py(body);
    nb::dict h;
    try {
      h = content_hint_to_py(hint);
    } catch (nb::python_error& e) {
      std::string msg = std::string("content hint could not be converted: ") + e.what();
      // The new error must be set before python_error is thrown, because its constructor takes
      // over the current Python error.
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      throw nb::python_error();
    }
    PyObject* r = PyObject_CallFunctionObjArgs(put.get(), b.ptr(), h.ptr(), nullptr);
    if (!r) return drovik::unexpected(PyErrValue::fetch());
    return PyRef::steal(r);
  } catch (nb::python_error& e) {
    // Puts the caught error back as the current one so that fetch can take it.
    e.restore();
    return drovik::unexpected(PyErrValue::fetch());
  } catch (const std::exception& e) {
    return drovik::unexpected(PyErrValue::lazy(PyExc_RuntimeError, e.what()));
  }
}

// Call with the GIL held. Installed locals win over freshly captured ones, and err is written just
// when both are missing.
SharedLocals locals_for_put(PyErrValue& err) {
  SharedLocals locals = installed_task_locals();
  if (locals) return locals;
  locals = capture_task_locals();
  if (!locals) err = PyErrValue::fetch();
  return locals;
}

}  // namespace

nb::dict content_body_to_py(const ContentBodyView& body) {
  nb::dict d;
  switch (body.kind) {
    case ContentBodyView::Kind::Bytes: {
      d["type"] = "bytes";
      nb::list data;
      // The bytes travel as a list of ints and not as a bytes object: 01 FF becomes [1, 255].
      for (std::uint8_t byte : body.data) data.append(nb::int_(byte));
      d["data"] = data;
      break;
    }
    case ContentBodyView::Kind::Url:
      d["type"] = "url";
      d["url"] = str_of(body.url);
      break;
    case ContentBodyView::Kind::LocalPath: {
      std::string p = body.path.string();
      if (!valid_utf8(p)) {
        PyErr_SetString(PyExc_ValueError,
                        "content body could not be converted: path contains invalid UTF-8 characters");
        throw nb::python_error();
      }
      d["type"] = "local_path";
      d["path"] = str_of(p);
      break;
    }
    case ContentBodyView::Kind::ProviderFile:
      d["type"] = "provider_file";
      d["provider"] = str_of(llm::wire_name(body.provider));
      d["id"] = str_of(body.file_id);
      break;
    case ContentBodyView::Kind::Stream:
      d["type"] = "stream";
      d["stream"] = nb::borrow(body.stream.get() ? body.stream.get() : Py_None);
      if (body.size_hint) {
        d["size_hint"] = nb::steal(PyLong_FromUnsignedLongLong(*body.size_hint));
      } else {
        // The key is present even when the size is unknown; the hint dict instead leaves unset
        // fields out.
        d["size_hint"] = nb::none();
      }
      break;
  }
  return d;
}

nb::dict content_hint_to_py(const ContentHintView& hint) {
  nb::dict d;
  if (hint.mime_type) d["mime_type"] = str_of(*hint.mime_type);
  if (hint.kind_hint) d["kind_hint"] = str_of(llm::wire_name(*hint.kind_hint));
  if (hint.display_name) d["display_name"] = str_of(*hint.display_name);
  if (hint.byte_size) d["byte_size"] = nb::steal(PyLong_FromUnsignedLongLong(*hint.byte_size));
  return d;
}

// The arguments are taken by value so that they live in the coroutine frame while it is suspended.
rt::Task<PyOutcome> content_put_dispatch(PyRef put, ContentBodyView body, ContentHintView hint) {
  SharedLocals locals;
  PyOutcome awaitable = drovik::unexpected(PyErrValue::lazy(PyExc_RuntimeError, "put was not called"));
  {
    // The GIL is confined to this block, so this guard is gone before the coroutine suspends at
    // the co_await below.
    GilAcquire gil;
    awaitable = call_put(put, body, hint);
    if (awaitable) {
      PyErrValue err;
      locals = locals_for_put(err);
      if (!locals) awaitable = drovik::unexpected(std::move(err));
    }
  }
  if (!awaitable) co_return drovik::unexpected(std::move(awaitable).error());
  auto task = await_py(std::move(locals), std::move(awaitable).value());
  co_return co_await std::move(task);
}

}  // namespace drovik::py
