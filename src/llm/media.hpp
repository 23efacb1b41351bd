// Where media bytes come from: a URL, inline Base64 data, a local file, a provider's uploaded file,
// or a content-store handle; plus the provider families and content handles they refer to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "llm/error.hpp"
#include "llm/record_reader.hpp"

namespace drovik::llm {

// Provider wire-format families.
enum class ProviderId : std::uint8_t { OpenAi, OpenAiCompat, Azure, Anthropic, Gemini, Responses, Fal };
std::string_view wire_name(ProviderId p);
// The wire name as a string, or an object whose single key is the wire name.
Decoded<ProviderId> read_provider_id(ValueRef v);

enum class ContentKind : std::uint8_t {
  Image, Audio, Video, Document, ThreeDModel, Cad, Archive, Font, Code, Data, Other
};
std::string_view wire_name(ContentKind k);
Decoded<ContentKind> read_content_kind(ValueRef v);

struct ContentHandle {
  std::string id;
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;

  bool operator==(const ContentHandle&) const = default;

  nlohmann::ordered_json to_json() const;
  static Decoded<ContentHandle> read(ValueRef v);
};

struct ImageSource {
  struct Url { std::string url; bool operator==(const Url&) const = default; };
  struct Base64 { std::string data; bool operator==(const Base64&) const = default; };
  struct File { std::filesystem::path path; bool operator==(const File&) const = default; };
  struct ProviderFile {
    ProviderId provider = ProviderId::OpenAi;
    std::string id;
    bool operator==(const ProviderFile&) const = default;
  };
  struct Handle { ContentHandle handle; bool operator==(const Handle&) const = default; };

  std::variant<Url, Base64, File, ProviderFile, Handle> v;

  bool operator==(const ImageSource&) const = default;

  static ImageSource url(std::string u) { return {Url{std::move(u)}}; }
  static ImageSource base64(std::string d) { return {Base64{std::move(d)}}; }
  static ImageSource file(std::filesystem::path p) { return {File{std::move(p)}}; }
  static ImageSource provider_file(ProviderId p, std::string id) { return {ProviderFile{p, std::move(id)}}; }
  static ImageSource handle(ContentHandle h) { return {Handle{std::move(h)}}; }

  // The object form, "type" first. Fails only for a file path that is not valid UTF-8.
  LlmResult<nlohmann::ordered_json> to_json() const;
  // Object form (tag "type") or array form (tag first).
  static Decoded<ImageSource> read(ValueRef v);
};
using MediaSource = ImageSource;

// Whether `source` can be put into a request for `target` as it stands. An unresolved content
// handle, or a provider file held by another provider, cannot: the request must fail rather than
// silently leave the media out. `kind` names the content in the error ("image", "audio", ...).
LlmResult<void> check_media_sendable(const ImageSource& source, ProviderId target, std::string_view kind);

}  // namespace drovik::llm
