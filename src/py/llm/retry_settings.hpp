// Python classes of the retry and response-cache settings: RetryConfig, CacheConfig, the enumeration
// CacheStrategy and RetryStack. Each object holds the engine record by value; consumers copy it out.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <optional>

#include "llm/retry_config.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct PyRetryConfig {
  Borrowed<llm::RetryConfig> cfg;
  explicit PyRetryConfig(llm::RetryConfig c) : cfg(c) {}
};
template <>
struct ClassInfo<PyRetryConfig> : ClassInfoDefaults {
  static constexpr const char* name = "RetryConfig";
};

struct PyCacheConfig {
  Borrowed<llm::CacheConfig> cfg;
  explicit PyCacheConfig(llm::CacheConfig c) : cfg(c) {}
};
template <>
struct ClassInfo<PyCacheConfig> : ClassInfoDefaults {
  static constexpr const char* name = "CacheConfig";
};

struct PyRetryStack {
  Borrowed<llm::RetryStack> stack;
  explicit PyRetryStack(llm::RetryStack s) : stack(std::move(s)) {}
};
template <>
struct ClassInfo<PyRetryStack> : ClassInfoDefaults {
  static constexpr const char* name = "RetryStack";
};

struct CacheStrategyEnum {
  static constexpr char name[] = "CacheStrategy";
  static constexpr const char* doc =
      "How a response cache decides what to store.\n"
      "\n"
      "Members: ``Off`` (0, no caching), ``ContentHash`` (1), ``AnthropicEphemeral`` (2) and ``Auto`` (3); the\n"
      "last three cache responses by the content of the request. ``int()`` of a member gives its value, and\n"
      "members compare equal to their value.";
  static constexpr std::array<const char*, 4> members{"Off", "ContentHash", "AnthropicEphemeral", "Auto"};
};

// A copy of the record of a RetryConfig object; none for None; TypeError naming `param` otherwise.
std::optional<llm::RetryConfig> read_retry_config(nb::handle obj, const char* param);
// The same for CacheConfig.
std::optional<llm::CacheConfig> read_cache_config(nb::handle obj, const char* param);
// New objects holding a copy of the record.
nb::object retry_config_to_py(const llm::RetryConfig& cfg);
nb::object cache_config_to_py(const llm::CacheConfig& cfg);
// The shared member object of a strategy.
nb::object cache_strategy_to_py(llm::CacheStrategy s);

// "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)".
std::string retry_config_repr(const llm::RetryConfig& c);

}  // namespace drovik::py
