/*
 * Logs one warning for each of two kinds of media left out of a request. Both functions only log:
 * leaving the content out is up to the caller, and nothing is returned to it.
 */
#include "llm/content_warnings.hpp"

#include <string>

#include "llm/content/store.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {
// Providers are named by their variant name (`OpenAi`, `Responses`, ...), not their wire name.
constexpr std::string_view kContentTarget = "drovik::content";
}  // namespace

// With kind "image" the text ends in "image content dropped."; the same word also goes out as the
// field `kind`.
void warn_handle_needs_store(ProviderId target, const ImageSource::Handle& h, std::string_view kind) {
  DROVIK_WARN(kContentTarget,
              "ContentHandle requires a wired ContentStore to resolve; " + std::string(kind) + " content dropped.",
              {"target_provider", variant_name(target)}, {"handle_id", h.handle.id},
              {"handle_kind", wire_name(h.handle.kind)}, {"kind", kind});
}

// Both providers are logged, the target and the one that holds the file, because a mismatch
// between them is what this warning reports.
void warn_provider_file_needs_rehost(ProviderId target, const ImageSource::ProviderFile& f, std::string_view kind) {
  DROVIK_WARN(kContentTarget,
              "ProviderFile from a different provider requires a wired ContentStore to rehost; " + std::string(kind) +
                  " content dropped.",
              {"target_provider", variant_name(target)}, {"source_provider", variant_name(f.provider)}, {"file_id", f.id},
              {"kind", kind});
}

}  // namespace drovik::llm
