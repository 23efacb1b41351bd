// The warnings a request builder logs when it leaves out media that the target service cannot be
// sent as it stands (an unresolved content handle, a file uploaded to another provider).
#pragma once

#include <string_view>

#include "llm/media.hpp"

namespace drovik::llm {

// `kind` is the content's word: "image", "audio", "video", "file" or "document".
void warn_handle_needs_store(ProviderId target, const ImageSource::Handle& handle, std::string_view kind);
void warn_provider_file_needs_rehost(ProviderId target, const ImageSource::ProviderFile& file, std::string_view kind);

}  // namespace drovik::llm
