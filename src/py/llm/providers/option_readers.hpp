// Copies of the option objects the Azure and Bedrock constructors take (the object read under a shared
// borrow). TypeError naming `options` when the object is not an instance of the class.
#pragma once

#include <nanobind/nanobind.h>

#include "llm/openai/azure.hpp"
#include "llm/openai/compat.hpp"

namespace drovik::py {

llm::AzureOptions read_azure_options(nanobind::handle options);
llm::BedrockOptions read_bedrock_options(nanobind::handle options);

}  // namespace drovik::py
