// Enumeration classes of the model, local-engine and fal.ai APIs that carry no methods
// of their own. The classes that take or return these values include this header and convert with
// `enum_member<E>(i)` / `enum_index<E>(obj)`.
#pragma once

#include <array>

#include "py/enum.hpp"

namespace drovik::py {

// Like the structs below, a compile-time description with no instance data: a name, a docstring
// and the member names.
struct AuthMethodEnum {
  static constexpr char name[] = "AuthMethod";
  static constexpr const char* doc =
      "How an OpenAI-compatible provider sends its API key.\n"
      "\n"
      "- ``Bearer``: the header \"Authorization\" with the word Bearer and the key.\n"
      "- ``ApiKeyHeader``: a custom header named by ``OpenAiCompatConfig.api_key_header``.\n"
      "- ``AzureApiKey``: the header \"api-key\" with the bare key.\n"
      "- ``KeyPrefix``: the header \"Authorization\" with the word Key and the key.";
  // The docstring above describes these four by name and in the same order, so a change here needs
  // one there.
  static constexpr std::array<const char*, 4> members{"Bearer", "ApiKeyHeader", "AzureApiKey", "KeyPrefix"};
};

struct ChatRoleEnum {
  static constexpr char name[] = "ChatRole";
  static constexpr const char* doc = "The role of a chat message given to the mistral engine.";
  // The count is part of the type: an extra name without a larger count does not compile, while a
  // count left too large fills the tail with null pointers.
  static constexpr std::array<const char*, 4> members{"System", "User", "Assistant", "Tool"};
};

struct DeviceEnum {
  static constexpr char name[] = "Device";
  static constexpr const char* doc = "The hardware device of a local engine.";
  static constexpr std::array<const char*, 5> members{"Cpu", "Cuda", "Metal", "Vulkan", "Rocm"};
};

struct DiffusionSchedulerEnum {
  static constexpr char name[] = "DiffusionScheduler";
  static constexpr const char* doc =
      "The noise scheduler of the local diffusion engine; ``EulerA`` is the recommended general choice.";
  // The docstring recommends `EulerA` by name, so renaming that member means editing the text too.
  static constexpr std::array<const char*, 4> members{"Euler", "EulerA", "Dpm", "Ddim"};
};

struct FalLlmEndpointKindEnum {
  static constexpr char name[] = "FalLlmEndpointKind";
  static constexpr const char* doc = "The fal.ai endpoint family that FalProvider uses for model calls.";
  static constexpr std::array<const char*, 5> members{"OpenAiChat", "OpenAiResponses", "OpenAiEmbeddings",
                                                      "OpenRouter", "AnyLlm"};
};

// Has the same four members as ChatRoleEnum but is a distinct C++ type, so templates taking the
// struct treat the two separately.
struct LlamaCppChatRoleEnum {
  static constexpr char name[] = "LlamaCppChatRole";
  static constexpr const char* doc = "The role of a chat message given to the llama.cpp engine.";
  static constexpr std::array<const char*, 4> members{"System", "User", "Assistant", "Tool"};
};

struct QuantizationEnum {
  static constexpr char name[] = "Quantization";
  // Adjacent literals are joined as they stand; the space after "AWQ" keeps it apart from "4-bit".
  static constexpr const char* doc =
      "The weight format of a local model: IEEE floating-point formats, GGML k-quant levels, and the GPTQ and AWQ "
      "4-bit schemes.";
  // Positions count from 0 across both rows: F32 is 0, Q8_0 is 3, Q4KM is 7 and Awq4Bit is 12.
  // Inserting a name shifts all later ones.
  static constexpr std::array<const char*, 13> members{"F32",  "F16",  "BF16", "Q8_0", "Q6K",     "Q5KM",  "Q5KS",
                                                       "Q4KM", "Q4KS", "Q3KM", "Q2K",  "Gptq4Bit", "Awq4Bit"};
};

struct WhisperModelEnum {
  static constexpr char name[] = "WhisperModel";
  static constexpr const char* doc =
      "The model size of the local whisper.cpp engine, smallest first (about 39M, 74M, 244M, 769M and 1.5B "
      "parameters).";
  // The order carries meaning: the docstring lists the parameter counts by position, from 39M for
  // Tiny to 1.5B for LargeV3.
  static constexpr std::array<const char*, 5> members{"Tiny", "Base", "Small", "Medium", "LargeV3"};
};

}  // namespace drovik::py
