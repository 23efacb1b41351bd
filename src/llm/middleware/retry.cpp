/*
 * Runs a model call in a loop until it succeeds, fails for good or uses up its retries. Each
 * wrapper method keeps its arguments in its own coroutine frame and gives retry_loop a callable
 * that starts one attempt. After a failure the loop consults is_retryable, gets the wait from
 * backoff_delay, logs a warning and awaits the sleeper before it calls again. The wrappers'
 * members stay unchanged between calls; the state that does change is the per-thread jitter key.
 */
#include "llm/middleware/retry.hpp"

#include <limits>
#include <random>

#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kRetryTarget = "drovik_llm::retry";

// b must stay within 1 to 63: a shift by 64 bits is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Two keys per thread, seeded once from the operating system's random source; the first one
// moves on after every draw so that consecutive draws differ.
struct JitterKeys {
  std::uint64_t k0, k1;
  JitterKeys() {
    std::random_device rd;
    k0 = (std::uint64_t(rd()) << 32) | rd();
    k1 = (std::uint64_t(rd()) << 32) | rd();
  }
};

std::uint64_t jitter_draw() {
  // Thread-local keys need no lock, even when several threads back off at once.
  thread_local JitterKeys keys;
  static constexpr char zeros[8] = {};
  std::uint64_t r = siphash13(keys.k0, keys.k1, std::string_view(zeros, 8));
  keys.k0 += 1;
  return r;
}

// The coroutine owns copies of cfg, sleeper and call, but prefix is only a view, so its text must
// outlive the loop; the callers pass literals.
template <class T, class Call>
rt::Task<LlmResult<T>> retry_loop(RetryConfig cfg, RetrySleeper sleeper, std::string_view prefix, Call call) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto t = call();
    LlmResult<T> r = co_await std::move(t);
    if (r) co_return std::move(r);
    // Tested before the wait, so the last failure returns at once and unchanged. attempt counts
    // from 0: with max_retries 2, calls run at attempts 0, 1 and 2, three in all.
    if (!is_retryable(r.error()) || attempt >= cfg.max_retries) co_return std::move(r);
    const std::chrono::milliseconds delay = backoff_delay(cfg, attempt, retry_after_hint(r.error()));
    const std::uint64_t delay_ms = static_cast<std::uint64_t>(delay.count());
    // Numbers the retry about to happen, not the call that failed: the first warning with
    // max_retries 2 reads 1/2.
    const std::uint64_t number = std::uint64_t(attempt) + 1;
    DROVIK_WARN(kRetryTarget,
                std::string(prefix) + "retrying after " + std::to_string(delay_ms) + "ms, attempt " +
                    std::to_string(number) + "/" + std::to_string(cfg.max_retries),
                {"attempt", number}, {"max_retries", cfg.max_retries}, {"delay_ms", delay_ms},
                {"error", r.error().to_string()});
    auto s = sleeper(delay);
    co_await std::move(s);
  }
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Assembles the word byte by byte, lowest first, so the hash doesn't depend on the host's byte
    // order or on alignment.
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(p[i + b]) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The closing word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 11 bytes, full is 8, three bytes fill bits 0 to 23 and 11 goes on top. It is mixed
  // in even when nothing is left over.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; b < n % 8; ++b) last |= std::uint64_t(p[full + b]) << (8 * b);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool is_retryable(const DrovikError& e) {
  switch (e.kind()) {
    case DrovikError::Kind::RateLimit:
    case DrovikError::Kind::Timeout:
    case DrovikError::Kind::Request:
      return true;
    case DrovikError::Kind::Provider: {
      // A status below 500 is the service refusing this request; no status or a server-side one may pass later.
      const auto& p = *e.get_if<DrovikError::Provider>();
      return !p.status || *p.status >= 500;
    }
    case DrovikError::Kind::ProviderHttp: {
      const auto& d = *e.get_if<DrovikError::ProviderHttp>()->details;
      // Status 429 is transient here, whereas the Provider case above treats it as permanent.
      return d.status == 429 || d.status >= 500;
    }
    case DrovikError::Kind::Compute: {
      // Only a failed job marked retryable; a cancelled job or an exceeded quota never is.
      const auto& k = e.get_if<DrovikError::Compute>()->kind;
      return k.tag == ComputeErrorKind::Tag::JobFailed && k.retryable;
    }
    default:
      return false;
  }
}

std::optional<std::uint64_t> retry_after_hint(const DrovikError& e) {
  if (const auto* r = e.get_if<DrovikError::RateLimit>()) return r->retry_after_ms;
  if (const auto* h = e.get_if<DrovikError::ProviderHttp>()) return h->details->retry_after_ms;
  return std::nullopt;
}

std::chrono::milliseconds capped_delay(const RetryConfig& cfg, std::uint32_t attempt,
                                       std::optional<std::uint64_t> retry_after_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ms;
  // A hint replaces the exponential delay altogether, even when it is shorter; a hint of 0 means
  // no wait.
  if (cfg.honor_retry_after && retry_after_ms) {
    ms = *retry_after_ms;
  } else {
    // Shifting by 64 or more is undefined, so later attempts use the largest factor. An initial
    // delay of 500 at attempt 3 gives 500 * 8 = 4000 ms.
    const std::uint64_t mult = attempt < 64 ? (std::uint64_t(1) << attempt) : kMax;
    // The 128-bit product cannot wrap, so an oversized delay saturates instead of turning short.
    const unsigned __int128 product = static_cast<unsigned __int128>(cfg.initial_delay_ms) * mult;
    ms = product > kMax ? kMax : static_cast<std::uint64_t>(product);
  }
  // The cap binds the server's hint as well as the computed delay.
  ms = std::min(ms, cfg.max_delay_ms);
  // chrono milliseconds are signed 64-bit: hold the largest values there.
  constexpr std::uint64_t kChronoMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kChronoMax)));
}

std::chrono::milliseconds backoff_delay(const RetryConfig& cfg, std::uint32_t attempt,
                                        std::optional<std::uint64_t> retry_after_ms) {
  auto d = capped_delay(cfg, attempt, retry_after_ms);
  // Jitter comes after the cap, so a wait may exceed max_delay_ms by up to a quarter: 30000 can
  // become 37500.
  return cfg.jitter ? apply_jitter(d) : d;
}

std::chrono::milliseconds apply_jitter(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::chrono::milliseconds(0);
  const std::uint64_t m = static_cast<std::uint64_t>(d.count());
  const std::uint64_t p = jitter_draw() % 26;
  // Division truncates: 1000 ms with p = 17 gains 170, while delays under 4 ms gain nothing.
  const unsigned __int128 extra = static_cast<unsigned __int128>(m) * p / 100;
  constexpr std::uint64_t kChronoMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const unsigned __int128 total = static_cast<unsigned __int128>(m) + extra;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total > kChronoMax ? kChronoMax : std::uint64_t(total)));
}

RetrySleeper default_retry_sleeper() {
  return [](std::chrono::milliseconds d) -> rt::Task<void> { return rt::sleep_for(d); };
}

RetryCompletionModel::RetryCompletionModel(CompletionModelHandle inner, RetryConfig config, RetrySleeper sleeper)
    : inner_(std::move(inner)), config_(config), sleeper_(sleeper ? std::move(sleeper) : default_retry_sleeper()) {}

rt::Task<LlmResult<CompletionResponse>> RetryCompletionModel::complete(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  // Passes request as an lvalue, so each attempt gets its own copy; moving it would leave later
  // attempts an emptied request.
  auto call = [inner, &request]() { return inner->complete(request); };
  auto t = retry_loop<CompletionResponse>(config_, sleeper_, "", call);
  // Awaiting here, rather than returning the task, keeps request alive while the lambda refers to
  // it.
  co_return co_await std::move(t);
}

rt::Task<LlmResult<ChunkStreamPtr>> RetryCompletionModel::stream(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  auto call = [inner, &request]() { return inner->stream(request); };
  // Success is the opened stream itself, so the loop has ended before the caller reads a chunk.
  auto t = retry_loop<ChunkStreamPtr>(config_, sleeper_, "stream: ", call);
  co_return co_await std::move(t);
}

RetryEmbeddingModel::RetryEmbeddingModel(EmbeddingModelHandle inner, RetryConfig config, RetrySleeper sleeper)
    : inner_(std::move(inner)), config_(config), sleeper_(sleeper ? std::move(sleeper) : default_retry_sleeper()) {}

rt::Task<LlmResult<EmbeddingResponse>> RetryEmbeddingModel::embed(std::vector<std::string> texts) {
  EmbeddingModelHandle inner = inner_;
  // Each attempt sends the whole batch again from texts, which must remain intact until the loop
  // ends.
  auto call = [inner, &texts]() { return inner->embed(texts); };
  auto t = retry_loop<EmbeddingResponse>(config_, sleeper_, "embed ", call);
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
