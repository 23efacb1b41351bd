// Python usage emitters: the subclassable UsageEmitter, the discarding NoopUsageEmitter, and the engine sink
// that forwards each usage record of the usage-recording wrappers to a Python emitter's `emit`.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <string>

#include "llm/middleware/usage_emitter.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

namespace nb = nanobind;

// Subclassable; constructed in __new__ (no arguments accepted).
struct PyUsageEmitter {};
template <>
struct ClassInfo<PyUsageEmitter> : ClassInfoDefaults {
  static constexpr const char* name = "UsageEmitter";
};

// Final subclass of UsageEmitter.
struct PyNoopUsageEmitter : PyUsageEmitter {};
template <>
struct ClassInfo<PyNoopUsageEmitter> : ClassInfoDefaults {
  static constexpr const char* name = "NoopUsageEmitter";
  using Base = PyUsageEmitter;
};

// The engine sink of a Python emitter object: NoopUsageEmitter gives the discarding sink, any other instance of
// UsageEmitter (subclasses included) a PyHostUsageEmitter over the object; anything else raises TypeError
// "expected NoopUsageEmitter or UsageEmitter subclass". Interpreter lock held.
llm::UsageEmitterHandle extract_usage_emitter(nb::handle obj);

// Forwards each record to the object's `emit` as a UsageEvent object, on the calling thread with the
// interpreter lock taken for the call. A failure to build the event or a raising `emit` is logged (target
// drovik::types::usage_recording) and swallowed; nothing reaches the model call.
class PyHostUsageEmitter final : public llm::UsageEmitter {
 public:
  explicit PyHostUsageEmitter(PyRef object) : object_(std::move(object)) {}
  std::string debug() const override { return "PyHostUsageEmitter"; }
  void emit(rt::UsageRecord event) override;
  PyObject* object() const noexcept { return object_.get(); }

 private:
  PyRef object_;
};

}  // namespace drovik::py
