// Token counter classes: TokenCounter (Python code subclasses it), EstimateCounter and TiktokenCounter (final).
#pragma once

#include "llm/tokens/counter.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

// Holds no data: a Python subclass keeps its state in its own attributes, and the base methods
// work through the Python object.
struct PyTokenCounter {};
template <>
struct ClassInfo<PyTokenCounter> : ClassInfoDefaults {
  static constexpr const char* name = "TokenCounter";
};

// An aggregate, built with empty braces for the base and then a counter that create has already
// accepted.
struct PyEstimateCounter : PyTokenCounter {
  llm::EstimateCounter counter;
};
template <>
struct ClassInfo<PyEstimateCounter> : ClassInfoDefaults {
  static constexpr const char* name = "EstimateCounter";
  using Base = PyTokenCounter;
};

struct PyTiktokenCounter : PyTokenCounter {
  llm::TiktokenCounter counter;
};
// Base repeats the C++ base of the struct above; the two have to change together.
template <>
struct ClassInfo<PyTiktokenCounter> : ClassInfoDefaults {
  static constexpr const char* name = "TiktokenCounter";
  using Base = PyTokenCounter;
};

}  // namespace drovik::py
