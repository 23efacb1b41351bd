#include "llm/content_warnings.hpp"

#include <string>

#include "runtime/log.hpp"

namespace drovik::llm {

namespace {
constexpr std::string_view kContentTarget = "drovik::content";
}  // namespace

void warn_handle_needs_store(ProviderId target, const ImageSource::Handle& h, std::string_view kind) {
  DROVIK_WARN(kContentTarget,
              "ContentHandle requires a wired ContentStore to resolve; " + std::string(kind) + " content dropped.",
              {"target_provider", wire_name(target)}, {"handle_id", h.handle.id},
              {"handle_kind", wire_name(h.handle.kind)}, {"kind", kind});
}

void warn_provider_file_needs_rehost(ProviderId target, const ImageSource::ProviderFile& f, std::string_view kind) {
  DROVIK_WARN(kContentTarget,
              "ProviderFile from a different provider requires a wired ContentStore to rehost; " + std::string(kind) +
                  " content dropped.",
              {"target_provider", wire_name(target)}, {"source_provider", wire_name(f.provider)}, {"file_id", f.id},
              {"kind", kind});
}

}  // namespace drovik::llm
