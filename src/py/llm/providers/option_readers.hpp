// Copies of the option objects the Azure and Bedrock constructors take (the object read under a shared
// borrow). TypeError naming `options` when the object is not an instance of the class.
#pragma once

#include <nanobind/nanobind.h>

#include "py/class_registry.hpp"

#include "llm/openai/azure.hpp"
#include "llm/openai/compat.hpp"

namespace drovik::py {

llm::AzureOptions read_azure_options(nanobind::handle options);
llm::BedrockOptions read_bedrock_options(nanobind::handle options);

// OpenAiCompatConfig objects hold their record unchanged for life (no setters).
struct PyOpenAiCompatConfig {
  llm::OpenAiCompatConfig config;
};
template <>
struct ClassInfo<PyOpenAiCompatConfig> : ClassInfoDefaults {
  static constexpr const char* name = "OpenAiCompatConfig";
};

// A copy of the record of an OpenAiCompatConfig object; TypeError naming `param` otherwise.
llm::OpenAiCompatConfig read_compat_config(nanobind::handle config, const char* param = "config");

}  // namespace drovik::py
