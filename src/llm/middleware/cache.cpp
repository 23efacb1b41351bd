#include "llm/middleware/cache.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include "llm/middleware/retry.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr char kSep = static_cast<char>(0xFF);

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_f32(std::string& out, float f) {
  std::uint32_t bits;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  put_le(out, bits, 4);
}

}  // namespace

std::optional<std::uint64_t> cache_key_for_request(const CompletionRequest& request, const CompletionModel& inner) {
  std::string buf;
  try {
    buf += request.model ? *request.model : inner.model_id();
    buf.push_back(kSep);
    auto messages = messages_to_json(request.messages);
    if (!messages) return std::nullopt;
    buf += messages->dump();
    buf.push_back(kSep);
    if (request.temperature) put_f32(buf, *request.temperature);
    if (request.max_tokens) put_le(buf, *request.max_tokens, 4);
    if (request.top_p) put_f32(buf, *request.top_p);
    if (!request.tools.empty()) {
      nlohmann::ordered_json tools = nlohmann::ordered_json::array();
      for (const auto& t : request.tools) tools.push_back(t.to_json());
      buf += tools.dump();
      buf.push_back(kSep);
    }
    if (request.response_format) {
      buf += request.response_format->dump();
      buf.push_back(kSep);
    }
    if (request.modalities) {
      put_le(buf, request.modalities->size(), 8);
      for (const auto& m : *request.modalities) {
        buf += m;
        buf.push_back(kSep);
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8 cannot be written out as JSON.
    return std::nullopt;
  }
  return siphash13(0, 0, buf);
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

bool CachedCompletionModel::holds(std::uint64_t key) const {
  std::shared_lock lock(store_->mu);
  return store_->entries.count(key) != 0;
}

std::optional<CompletionResponse> CachedCompletionModel::lookup(std::uint64_t key) const {
  const auto now = clock_();
  std::shared_lock lock(store_->mu);
  auto it = store_->entries.find(key);
  if (it == store_->entries.end()) return std::nullopt;
  const auto elapsed = now - it->second.inserted_at;  // an instant in the future counts as no time
  const std::uint64_t elapsed_ns =
      elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ULL;
  const std::uint64_t ttl_ns = config_.ttl_seconds > kMaxSecs ? std::numeric_limits<std::uint64_t>::max()
                                                              : config_.ttl_seconds * 1'000'000'000ULL;
  if (elapsed_ns > ttl_ns) return std::nullopt;  // stale: stays until replaced or evicted
  return it->second.response;
}

void CachedCompletionModel::insert(std::uint64_t key, CompletionResponse response) {
  const auto now = clock_();
  std::unique_lock lock(store_->mu);
  auto& entries = store_->entries;
  if (!entries.empty() && entries.size() >= config_.max_entries && entries.count(key) == 0) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
    }
    entries.erase(oldest);
  }
  entries.insert_or_assign(key, Entry{std::move(response), now});
}

rt::Task<LlmResult<CompletionResponse>> CachedCompletionModel::complete(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  if (config_.strategy == CacheStrategy::Off) {
    auto t = inner->complete(std::move(request));
    co_return co_await std::move(t);
  }
  const std::optional<std::uint64_t> key = cache_key_for_request(request, *inner);
  if (!key) {
    auto t = inner->complete(std::move(request));
    co_return co_await std::move(t);
  }
  if (auto hit = lookup(*key)) {
    DROVIK_DEBUG("drovik_llm::cache", "cache hit", {"key", *key});
    co_return std::move(*hit);
  }
  auto t = inner->complete(std::move(request));
  LlmResult<CompletionResponse> r = co_await std::move(t);
  if (r) insert(*key, *r);
  co_return std::move(r);
}

rt::Task<LlmResult<ChunkStreamPtr>> CachedCompletionModel::stream(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  auto t = inner->stream(std::move(request));
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
