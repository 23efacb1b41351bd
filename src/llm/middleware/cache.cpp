/*
 * Serves repeated completion requests from memory. A request is written out as canonical bytes,
 * their hash selects an entry, and the stored bytes must match before a copy of the response is
 * marked as a hit and returned. On a miss the wrapped model is called and a successful answer is
 * stored. The lock is held only inside the store accesses, not during the model call, so identical
 * requests running at the same time can each reach the model, and the last to finish replaces the
 * entry.
 */
#include "llm/middleware/cache.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include <openssl/sha.h>

#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

// Field tags of the canonical request bytes, one per request field that enters them. Never reuse a number (9 and
// 10 were the image and audio output settings).
enum class Field : unsigned char { Model = 1, Messages, Temperature, MaxTokens, TopP, Tools, ResponseFormat, Modalities };

// Lowest byte first whatever the host's byte order: 1000 in 4 bytes is e8 03 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_f32(std::string& out, float f) {
  std::uint32_t bits;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  put_le(out, bits, 4);
}

// tag, 1, length, bytes.
void put_field(std::string& out, Field f, std::string_view value) {
  out.push_back(static_cast<char>(f));
  out.push_back(1);
  // The length goes before the bytes so that a value may contain anything, even bytes that look
  // like another field's tag. The model "ab" takes 12 bytes: 01, 01, the 8-byte length 2, then 61
  // 62.
  put_le(out, value.size(), 8);
  out.append(value);
}
// tag, 0.
void put_absent(std::string& out, Field f) {
  out.push_back(static_cast<char>(f));
  out.push_back(0);
}

template <class T, class Write>
void put_optional(std::string& out, Field f, const std::optional<T>& v, Write write) {
  if (!v) return put_absent(out, f);
  // Built in a separate buffer because put_field writes the length first. A present zero still
  // differs from an absent value, which is only the tag and a 0.
  std::string bytes;
  write(bytes, *v);
  put_field(out, f, bytes);
}

void write_json(std::string& out, const drovik::Json& v) { out += v.dump(); }

}  // namespace

std::optional<std::string> cache_request_bytes(const CompletionRequest& request, const CompletionModel& inner) {
  std::string buf;
  try {
    // Naming the wrapped model's own id explicitly gives the same bytes as naming no model, so
    // both share an entry.
    put_field(buf, Field::Model, request.model ? *request.model : inner.model_id());
    auto messages = messages_to_json(request.messages);
    if (!messages) return std::nullopt;
    put_field(buf, Field::Messages, messages->dump());
    put_optional(buf, Field::Temperature, request.temperature, [](std::string& o, float v) { put_f32(o, v); });
    put_optional(buf, Field::MaxTokens, request.max_tokens, [](std::string& o, std::uint32_t v) { put_le(o, v, 4); });
    put_optional(buf, Field::TopP, request.top_p, [](std::string& o, float v) { put_f32(o, v); });
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& t : request.tools) tools.push_back(t.to_json());
    // Written even when there are no tools, as "[]". The order of the tools counts: the same tools
    // rearranged make a different request.
    put_field(buf, Field::Tools, tools.dump());
    put_optional(buf, Field::ResponseFormat, request.response_format, write_json);
    put_optional(buf, Field::Modalities, request.modalities, [](std::string& o, const std::vector<std::string>& v) {
      o += drovik::Json(v).dump();
    });
    // The image and audio output settings stay out: requests differing only in them share one entry.
  } catch (const drovik::Json::exception&) {
    // Text that is not valid UTF-8 cannot be written out as JSON.
    return std::nullopt;
  }
  return buf;
}

std::uint64_t cache_key_of_bytes(std::string_view canonical) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  std::uint64_t key = 0;
  // Widened before the shift, since shifting an int by 32 or more is undefined. A digest starting
  // 01 02 followed by six zero bytes gives key 0x0201.
  for (int i = 0; i < 8; ++i) key |= std::uint64_t(digest[i]) << (8 * i);
  return key;
}

std::optional<std::uint64_t> cache_key_for_request(const CompletionRequest& request, const CompletionModel& inner) {
  auto bytes = cache_request_bytes(request, inner);
  if (!bytes) return std::nullopt;
  return cache_key_of_bytes(*bytes);
}

void mark_cache_hit(CompletionResponse& r) {
  if (r.metadata.is_null()) r.metadata = drovik::Json::object();
  if (r.metadata.is_object()) r.metadata[kCacheHitKey] = true;
  if (r.cost) r.cost = 0.0;
  // A hit spent nothing: no run counts it, also when its metadata (not an object) cannot carry the mark.
  r.usage_counted.value = true;
  r.from_cache.value = true;
}

bool is_cache_hit(const CompletionResponse& r) {
  if (r.from_cache.value) return true;
  if (!r.metadata.is_object()) return false;
  auto it = r.metadata.find(kCacheHitKey);
  return it != r.metadata.end() && it->is_boolean() && it->get<bool>();
}

CachedCompletionModel::CachedCompletionModel(CompletionModelHandle inner, CacheConfig config, Clock clock)
    : inner_(std::move(inner)),
      store_(std::make_shared<Store>()),
      config_(config),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::size_t CachedCompletionModel::entry_count() const {
  std::shared_lock lock(store_->mu);
  return store_->entries.size();
}

// Looks at the key alone, so it is also true for a stale entry or one stored for other bytes with
// the same key; lookup may still miss.
bool CachedCompletionModel::holds(std::uint64_t key) const {
  std::shared_lock lock(store_->mu);
  return store_->entries.count(key) != 0;
}

std::optional<CompletionResponse> CachedCompletionModel::lookup(std::uint64_t key, const std::string& canonical) const {
  // Read before taking the lock, so an insert may slip in between and leave an entry newer than
  // now; its age then counts as zero.
  const auto now = clock_();
  std::shared_lock lock(store_->mu);
  auto it = store_->entries.find(key);
  if (it == store_->entries.end() || it->second.canonical != canonical) return std::nullopt;
  const auto elapsed = now - it->second.inserted_at;  // an instant in the future counts as no time
  const std::uint64_t elapsed_ns =
      elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ULL;
  // Multiplying more than 18446744073 seconds by 10^9 would wrap around to a short lifetime, so
  // larger settings are capped at the maximum.
  const std::uint64_t ttl_ns = config_.ttl_seconds > kMaxSecs ? std::numeric_limits<std::uint64_t>::max()
                                                              : config_.ttl_seconds * 1'000'000'000ULL;
  // An age equal to the limit is still served: with 60 seconds, 60000000000 ns hits and one more
  // misses.
  if (elapsed_ns > ttl_ns) return std::nullopt;  // stale: stays until replaced or evicted
  return it->second.response;
}

void CachedCompletionModel::insert(std::uint64_t key, std::string canonical, CompletionResponse response) {
  const auto now = clock_();
  std::unique_lock lock(store_->mu);
  auto& entries = store_->entries;
  // Makes room only for a new key, as replacing an entry does not grow the map. With a limit of 2
  // and entries stored at 1 s and 5 s, the one from 1 s goes, however often it was read, because
  // hits do not renew inserted_at. The empty check keeps erase from getting end() when the limit
  // is 0; one entry is then still kept.
  if (!entries.empty() && entries.size() >= config_.max_entries && entries.count(key) == 0) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
    }
    entries.erase(oldest);
  }
  entries.insert_or_assign(key, Entry{std::move(canonical), std::move(response), now});
}

rt::Task<LlmResult<CompletionResponse>> CachedCompletionModel::complete(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  if (config_.strategy == CacheStrategy::Off) {
    auto t = inner->complete(std::move(request));
    co_return co_await std::move(t);
  }
  // Must run before the request is moved into the wrapped call.
  std::optional<std::string> canonical = cache_request_bytes(request, *inner);
  if (!canonical) {
    auto t = inner->complete(std::move(request));
    co_return co_await std::move(t);
  }
  const std::uint64_t key = cache_key_of_bytes(*canonical);
  if (auto hit = lookup(key, *canonical)) {
    DROVIK_DEBUG("drovik_llm::cache", "cache hit", {"key", key});
    mark_cache_hit(*hit);
    co_return std::move(*hit);
  }
  auto t = inner->complete(std::move(request));
  LlmResult<CompletionResponse> r = co_await std::move(t);
  // Failures are not stored, so the next identical request calls the model again. This uses
  // members after the await, so the object must outlive the running task.
  if (r) insert(key, std::move(*canonical), *r);
  co_return std::move(r);
}

rt::Task<LlmResult<ChunkStreamPtr>> CachedCompletionModel::stream(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  auto t = inner->stream(std::move(request));
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
