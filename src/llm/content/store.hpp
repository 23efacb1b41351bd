// Content stores: media registered once and referred to afterwards by a small handle.
//
// A store mints a ContentHandle when content is put into it, turns the handle back into a media
// source that a provider request can carry (`resolve`), and serves the raw bytes. Every operation
// is asynchronous, may run concurrently with any other, and fails with a DrovikError value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "llm/error.hpp"
#include "llm/media.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

// The variant name of a provider (`OpenAi`, `Gemini`, ...), as store messages show it.
std::string_view variant_name(ProviderId p);
std::optional<ContentKind> content_kind_from_wire(std::string_view name);

// One item of a byte stream: a chunk, or the error that ends it.
using ByteItem = drovik::Result<std::string, DrovikError>;

// A one-consumer asynchronous sequence of byte chunks; none marks the end of the content.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual rt::Task<std::optional<ByteItem>> next() = 0;
  // Items still to come when the stream knows it (the one-chunk stream does).
  virtual std::optional<std::size_t> remaining() const { return std::nullopt; }
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Yields `bytes` as one chunk (an empty payload still gives one empty chunk), then ends.
ByteStreamPtr one_chunk_stream(std::string bytes);

struct ContentBody {
  struct Bytes { std::string data; };
  struct Url { std::string url; };
  struct LocalPath { std::filesystem::path path; };
  struct ProviderFile {
    ProviderId provider = ProviderId::OpenAi;
    std::string id;
  };
  struct Stream {
    ByteStreamPtr stream;
    std::optional<std::uint64_t> size_hint;
  };
  std::variant<Bytes, Url, LocalPath, ProviderFile, Stream> v;

  static ContentBody bytes(std::string d) { return {Bytes{std::move(d)}}; }
  static ContentBody url(std::string u) { return {Url{std::move(u)}}; }
  static ContentBody local_path(std::filesystem::path p) { return {LocalPath{std::move(p)}}; }
  static ContentBody provider_file(ProviderId p, std::string id) { return {ProviderFile{p, std::move(id)}}; }
  static ContentBody stream(ByteStreamPtr s, std::optional<std::uint64_t> size_hint = std::nullopt) {
    return {Stream{std::move(s), size_hint}};
  }
};

struct ContentHint {
  std::optional<std::string> mime_type;
  std::optional<ContentKind> kind_hint;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> byte_size;
};

struct ContentMetadata {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;
  bool operator==(const ContentMetadata&) const = default;
};

class ContentStore : public std::enable_shared_from_this<ContentStore> {
 public:
  virtual ~ContentStore() = default;
  // Type name and settings; never an API key.
  virtual std::string debug() const = 0;
  virtual rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) = 0;
  virtual rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) = 0;
  virtual rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) = 0;
  // Default: resolve the handle (proving the store still knows it), then the handle's own metadata.
  virtual rt::Task<LlmResult<ContentMetadata>> metadata(const ContentHandle& handle);
  // Default: fetch_bytes, handed over as one chunk.
  virtual rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle);
  virtual rt::Task<LlmResult<void>> remove(const ContentHandle& handle) = 0;
};
using ContentStoreHandle = std::shared_ptr<ContentStore>;

// "drovik_" and the first 16 hexadecimal digits of a fresh random version-4 UUID.
std::string mint_content_id();
// The 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string random_hex32();

// The request error of a store's own internal fault: "internal: " + text.
DrovikError internal_store_error(std::string text);

// Reads the whole stream into one buffer (reserving `size_hint` bytes); the first error item ends it.
rt::Task<LlmResult<std::string>> collect_stream(ByteStreamPtr stream, std::optional<std::uint64_t> size_hint);

}  // namespace drovik::llm
