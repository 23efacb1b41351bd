/*
 * Supplies what content stores share: default operations built on the virtual resolve and
 * fetch_bytes, random ids, name conversions and stream helpers. Both defaults hold a shared_ptr to
 * the store while they wait, so a store must be owned by one. one_chunk_stream wraps a buffer as a
 * stream, and collect_stream drains a stream into a buffer.
 */
#include "llm/content/store.hpp"

#include <array>

#include "runtime/util.hpp"

namespace drovik::llm {

namespace {

// Indexed by the numeric value of ProviderId without a range check, so order and length must
// follow that enum.
constexpr std::array<std::string_view, 7> kProviderVariants = {"OpenAi", "OpenAiCompat", "Azure",   "Anthropic",
                                                               "Gemini", "Responses",    "Fal"};

class OneChunkStream final : public ByteStream {
 public:
  explicit OneChunkStream(std::string bytes) : bytes_(std::move(bytes)) {}
  rt::Task<std::optional<ByteItem>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return ByteItem(std::move(bytes_));
  }
  std::optional<std::size_t> remaining() const override { return done_ ? 0 : 1; }

 private:
  std::string bytes_;
  bool done_ = false;
};

}  // namespace

std::string_view variant_name(ProviderId p) { return kProviderVariants[static_cast<std::size_t>(p)]; }

std::optional<ContentKind> content_kind_from_wire(std::string_view name) {
  // Relies on the enumerators running from 0 without gaps and on Other being last; a kind added
  // after it would not be found.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(ContentKind::Other); ++i) {
    auto k = static_cast<ContentKind>(i);
    if (wire_name(k) == name) return k;
  }
  return std::nullopt;
}

ByteStreamPtr one_chunk_stream(std::string bytes) { return std::make_unique<OneChunkStream>(std::move(bytes)); }

rt::Task<LlmResult<ContentMetadata>> ContentStore::metadata(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto awaited1 = self->resolve(handle);
  auto r = co_await std::move(awaited1);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  // `handle` is read after the wait, so the caller must keep it alive until the task ends.
  co_return ContentMetadata{handle.kind, handle.mime_type, handle.byte_size, handle.display_name};
}

rt::Task<LlmResult<ByteStreamPtr>> ContentStore::fetch_stream(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto awaited2 = self->fetch_bytes(handle);
  auto r = co_await std::move(awaited2);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  co_return one_chunk_stream(std::move(r).value());
}

std::string random_hex32() {
  static constexpr char kHex[] = "0123456789abcdef";
  const rt::Uuid u = rt::Uuid::new_v4();
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : u.bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// 16 digits are 8 bytes, four bits of which are the fixed UUID version, leaving 60 random bits.
std::string mint_content_id() { return "drovik_" + random_hex32().substr(0, 16); }

DrovikError internal_store_error(std::string text) { return DrovikError::request("internal: " + std::move(text)); }

rt::Task<LlmResult<std::string>> collect_stream(ByteStreamPtr stream, std::optional<std::uint64_t> size_hint) {
  std::string buf;
  // The hint only sizes the first allocation; a hint beyond reason is not trusted.
  if (size_hint) buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size_hint, std::uint64_t{64} << 20)));
  // A null stream counts as empty content, not as an error.
  if (!stream) co_return buf;
  for (;;) {
    auto awaited3 = stream->next();
    auto item = co_await std::move(awaited3);
    if (!item) break;
    // Chunks gathered so far are dropped; the caller gets only the error.
    if (!*item) co_return drovik::unexpected(std::move(*item).error());
    buf.append(**item);
  }
  co_return buf;
}

}  // namespace drovik::llm
