#include "local/tensor_llm/tensor_llm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>

#include "llm/http/curl_client.hpp"
#include "llm/middleware/usage_scope.hpp"
#include "local/chunk_queue.hpp"
#include "local/embedding_common.hpp"
#include "model_cache/hub_client.hpp"
#include "runtime/join.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace drovik::local::tensor_llm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "drovik_llm_tensor::provider::engine";
constexpr const char* kLabel = "ggml-llm";
constexpr std::uint64_t kSeed = 42;
const char* const kStopTokens[] = {"<|end|>", "</s>", "<|endoftext|>", "<|im_end|>"};

TensorLlmError invalid(std::string t) { return {TensorLlmError::Kind::InvalidOptions, std::move(t)}; }
TensorLlmError load_error(std::string t) { return {TensorLlmError::Kind::ModelLoad, std::move(t)}; }
TensorLlmError inference(std::string t) { return {TensorLlmError::Kind::Inference, std::move(t)}; }

// Set once the coroutine frame that holds it is gone: its caller stopped waiting (or the work it waited for ended).
struct SetOnExit {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~SetOnExit() { flag->store(true); }
};

llm::DrovikError provider_error(const TensorLlmError& e) {
  return llm::DrovikError::provider(kTensorLlmProvider, e.display());
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string TensorLlmError::display() const {
  const std::string l = kLabel;
  switch (kind) {
    case Kind::InvalidOptions: return l + " invalid options: " + detail;
    case Kind::ModelLoad: return l + " model load failed: " + detail;
    case Kind::Inference: return l + " inference failed: " + detail;
    case Kind::EngineNotAvailable: return l + " engine not available: compile with the `engine` feature";
  }
  return detail;
}

// ---- prompt, fitting and sampling ---------------------------------------------------------------------------

std::vector<ChatTokenizer::Piece> tensor_chat_pieces(const std::vector<TensorLlmChatMessage>& messages) {
  std::vector<ChatTokenizer::Piece> out;
  for (const auto& m : messages) {
    const char* marker = m.role == "system" ? "<|system|>\n" : m.role == "assistant" ? "<|assistant|>\n" : "<|user|>\n";
    out.push_back({marker, true});
    out.push_back({m.content, false});
    out.push_back({"\n<|end|>\n", true});
  }
  out.push_back({"<|assistant|>\n", true});
  return out;
}

std::string tensor_chat_prompt(const std::vector<TensorLlmChatMessage>& messages) {
  std::string s;
  for (const auto& p : tensor_chat_pieces(messages)) s += p.text;
  return s;
}

PromptFit fit_prompt(std::size_t prompt_len, std::size_t context, std::size_t max_tokens) {
  PromptFit f;
  if (max_tokens < context) {
    f.budget = context - max_tokens;
    f.max_tokens = max_tokens;
  } else {
    // No room left for the prompt: it keeps what fits beside one generated token, and the generation is cut to
    // the rest of the window.
    f.budget = std::min(prompt_len, context > 0 ? context - 1 : 0);
    f.max_tokens = context - f.budget;
  }
  if (prompt_len > f.budget) {
    f.truncated = true;
    f.keep_from = prompt_len - f.budget;
  }
  return f;
}

struct Sampler::State {
  std::mt19937_64 rng;
  GenerationSettings settings;
};

Sampler::Sampler(std::uint64_t seed, GenerationSettings settings)
    : s_(std::make_shared<State>(State{std::mt19937_64(seed), settings})) {}

std::uint32_t Sampler::next(const std::vector<float>& logits) {
  const double t = s_->settings.temperature.value_or(0.7);
  const auto argmax = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  if (t < 1e-7 || logits.size() < 2) return argmax;
  const double top = logits[argmax];
  std::vector<std::pair<double, std::uint32_t>> p(logits.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double e = std::isfinite(logits[i]) ? std::exp((logits[i] - top) / t) : 0.0;
    p[i] = {e, static_cast<std::uint32_t>(i)};
    sum += e;
  }
  std::size_t keep = p.size();
  const std::optional<double> top_p = s_->settings.top_p;
  if (top_p && *top_p > 0.0 && *top_p < 1.0) {
    std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    double acc = 0.0;
    for (keep = 0; keep < p.size();) {
      acc += p[keep++].first / sum;
      if (acc >= *top_p) break;
    }
    sum = 0.0;
    for (std::size_t i = 0; i < keep; ++i) sum += p[i].first;
  }
  double r = std::uniform_real_distribution<double>(0.0, sum)(s_->rng);
  for (std::size_t i = 0; i < keep; ++i) {
    r -= p[i].first;
    if (r <= 0.0) return p[i].second;
  }
  return p[keep - 1].second;
}

// ---- generation ---------------------------------------------------------------------------------------------

namespace {

struct Prepared {
  std::vector<std::int32_t> prompt;  // as kept
  std::size_t prompt_len = 0;        // before truncation
  std::size_t max_tokens = 0;
  std::optional<std::uint32_t> stop;
};

Result<Prepared, TensorLlmError> prepare(const TensorLlmEngine& e, const std::vector<TensorLlmChatMessage>& messages,
                                         const GenerationSettings& settings, bool log_truncation) {
  Prepared p;
  auto encoded = e.tokenizer.encode_prompt(tensor_chat_pieces(messages));
  if (!encoded) return unexpected(inference("tokenization failed: " + encoded.error()));
  std::vector<std::uint32_t> ids = std::move(encoded).value();
  p.prompt_len = ids.size();
  const PromptFit fit = fit_prompt(ids.size(), e.context_length, settings.max_tokens);
  if (fit.truncated && log_truncation)
    DROVIK_WARN(kLogTarget, "truncating prompt to fit context window", {"prompt_len", ids.size()},
                {"max_prompt", fit.budget});
  p.prompt.assign(ids.begin() + static_cast<std::ptrdiff_t>(fit.keep_from), ids.end());
  p.max_tokens = fit.max_tokens;
  for (const char* s : kStopTokens) {
    if ((p.stop = e.tokenizer.token_id(s))) break;
  }
  return p;
}

// The check a pass asks at every operation: true once the caller no longer wants the generation.
std::function<bool()> given_up_check(const KeepGoing& keep_going) {
  if (!keep_going) return {};
  return [&keep_going] { return !keep_going(); };
}

// One model step: the ids at `pos`, then the next id drawn from the last position's logits.
Result<std::uint32_t, TensorLlmError> step(TensorLlmEngine& e, Sampler& sampler, const std::vector<std::int32_t>& ids,
                                           std::size_t pos, bool first, const std::function<bool()>& given_up) {
  if (ids.empty()) return unexpected(inference(std::string(first ? "get last logits failed: " : "get logits failed: ") +
                                               "no input tokens"));
  // The library's error for a pass stopped because the caller gave up is not logged.
  const GivenUpCheck quiet(given_up);
  auto logits = e.weights->forward(ids, pos, given_up);
  if (!logits) return unexpected(inference("forward pass failed: " + logits.error()));
  return sampler.next(*logits);
}

}  // namespace

Result<GenerationResult, TensorLlmError> tensor_llm_generate(TensorLlmEngine& e,
                                                             const std::vector<TensorLlmChatMessage>& messages,
                                                             const GenerationSettings& settings,
                                                             const KeepGoing& keep_going,
                                                             const std::function<void(const GenerationCounts&)>& on_counts) {
  auto prepared = prepare(e, messages, settings, true);
  if (!prepared) return unexpected(prepared.error());
  const Prepared& p = *prepared;
  Sampler sampler(kSeed, settings);
  const std::function<bool()> given_up = given_up_check(keep_going);
  // A pass stopped because the caller went away ends the generation as its next token check would.
  auto next = step(e, sampler, p.prompt, 0, true, given_up);
  if (!next && given_up && given_up()) return GenerationResult{std::string(), p.prompt_len, 0};
  if (!next) return unexpected(next.error());
  std::vector<std::uint32_t> generated;
  auto counted = [&] {
    if (on_counts) on_counts(GenerationCounts{p.prompt_len, generated.size()});
  };
  counted();
  for (std::size_t j = 0; j < p.max_tokens; ++j) {
    if (p.stop && *next == *p.stop) break;
    if (keep_going && !keep_going()) break;
    generated.push_back(*next);
    counted();
    if (generated.size() == p.max_tokens) break;  // the last token's pass would feed no token
    next = step(e, sampler, {static_cast<std::int32_t>(*next)}, p.prompt.size() + j, false, given_up);
    if (!next && given_up && given_up()) break;
    if (!next) return unexpected(next.error());
  }
  auto text = e.tokenizer.decode(generated);
  if (!text) return unexpected(inference("detokenization failed: " + text.error()));
  return GenerationResult{std::move(text).value(), p.prompt_len, generated.size()};
}

GenerationCounts tensor_llm_infer(TensorLlmEngine& e, const std::vector<TensorLlmChatMessage>& messages,
                                  const GenerationSettings& settings, const PieceSink& send,
                                  const KeepGoing& keep_going,
                                  const std::function<void(const GenerationCounts&)>& on_counts) {
  auto prepared = prepare(e, messages, settings, false);
  if (!prepared) {
    send(unexpected(prepared.error()));
    return {};
  }
  const Prepared& p = *prepared;
  GenerationCounts counts{p.prompt_len, 0};
  Sampler sampler(kSeed, settings);
  const std::function<bool()> given_up = given_up_check(keep_going);
  auto next = step(e, sampler, p.prompt, 0, true, given_up);
  if (!next) {
    if (!given_up || !given_up()) send(unexpected(next.error()));
    return counts;
  }
  auto counted = [&] {
    if (on_counts) on_counts(counts);
  };
  counted();
  for (std::size_t i = 0; i < p.max_tokens; ++i) {
    if (p.stop && *next == *p.stop) return counts;
    ++counts.completion_tokens;
    counted();
    auto piece = e.tokenizer.decode({*next});
    if (!piece) {
      send(unexpected(inference("detokenization failed: " + piece.error())));
      return counts;
    }
    // A reader that has gone away ends the generation (and with it the hold on the engine), also where the token
    // gives no text to send.
    if (!piece->empty() && !send(std::move(piece).value())) return counts;
    if (keep_going && !keep_going()) return counts;
    if (i + 1 == p.max_tokens) return counts;  // the last token's pass would feed no token
    next = step(e, sampler, {static_cast<std::int32_t>(*next)}, p.prompt.size() + i, false, given_up);
    if (!next) {
      if (!given_up || !given_up()) send(unexpected(next.error()));
      return counts;
    }
  }
  return counts;
}

// ---- loading ------------------------------------------------------------------------------------------------

std::vector<std::string> gguf_candidates(const std::string& q) {
  return {"unsloth." + q + ".gguf", "model-" + lower_ascii(q) + ".gguf", q + ".gguf", "model.gguf"};
}

namespace {

struct Fetcher {
  std::optional<model_cache::HubClient> client;
  std::optional<TensorLlmError> error;
};

Fetcher hub_client(const TensorLlmOptions& o) {
  Fetcher f;
  auto cfg = model_cache::HubConfig::from_env();
  if (!cfg) {
    f.error = load_error("HF API error: " + cfg.error());
    return f;
  }
  // A cache directory the caller names is where the client keeps the files.
  if (o.cache_dir) cfg->cache_dir = *o.cache_dir;
  llm::HttpClientConfig http_cfg;
  http_cfg.request_timeout = std::nullopt;  // a model file may take long; a stalled connection still fails
  auto http = llm::DefaultHttpClient::with_config(http_cfg);
  if (!http) {
    f.error = load_error("HF API error: " + http.error().to_string());
    return f;
  }
  f.client.emplace(std::move(cfg).value(), std::move(http).value());
  return f;
}

using Fetched = Result<fs::path, TensorLlmError>;

rt::Task<Fetched> fetch_gguf(TensorLlmOptions o, std::string repo, std::string revision) {
  Fetcher f = hub_client(o);
  if (f.error) co_return unexpected(*f.error);
  // The model file is the long transfer: its progress is shown on a terminal.
  model_cache::ConsoleProgress console;
  const std::vector<std::string> names = gguf_candidates(o.quantization.value_or("Q4_K_M"));
  for (const std::string& name : names) {
    auto task = f.client->get(repo, revision, name, console);
    auto got = co_await std::move(task);
    if (!got) continue;  // the next candidate
    DROVIK_INFO(kLogTarget, "downloaded GGUF model", {"file", name}, {"repo", repo});
    co_return std::move(got).value();
  }
  std::string tried;
  for (const std::string& n : names) tried += (tried.empty() ? "" : ", ") + n;
  co_return unexpected(load_error("no GGUF file found in repo '" + repo + "'; tried: " + tried));
}

rt::Task<Fetched> fetch_tokenizer(TensorLlmOptions o, std::string repo, std::string revision) {
  Fetcher f = hub_client(o);
  if (f.error) co_return unexpected(*f.error);
  model_cache::NoProgress quiet;
  auto task = f.client->get(repo, revision, "tokenizer.json", quiet);
  auto got = co_await std::move(task);
  if (!got) co_return unexpected(load_error("tokenizer download failed: " + got.error()));
  co_return std::move(got).value();
}

}  // namespace

Result<std::shared_ptr<TensorLlmProvider>, TensorLlmError> TensorLlmProvider::from_options(TensorLlmOptions o) {
  if (o.model_id && o.model_id->empty()) return unexpected(invalid("model_id must not be empty when specified"));
  if (o.device && o.device->empty()) return unexpected(invalid("device must not be empty when specified"));
  return std::make_shared<TensorLlmProvider>(std::move(o));
}

TensorLlmProvider::TensorLlmProvider(TensorLlmOptions options) : options_(std::move(options)) {}

rt::Task<Result<TensorLlmProvider::Held, TensorLlmError>> TensorLlmProvider::load_engine() {
  auto slot = slot_;
  auto locking = slot->lock.write();
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  rt::WriteGuard guard = co_await std::move(locking);
  Held held;
  held.guard = std::move(guard);
  held.keep = slot;
  if (slot->engine) {
    held.engine = slot->engine.get();
    co_return held;
  }
  const TensorLlmOptions& o = options_;
  if (!o.model_id) co_return unexpected(invalid("model_id is required for engine init"));
  const std::string device = o.device.value_or("cpu");
  if (device != "cpu") co_return unexpected(invalid("unsupported device: " + device));
  const std::string repo = *o.model_id;
  const std::string revision = o.revision.value_or("main");

  std::vector<rt::Task<Fetched>> fetches;
  fetches.push_back(fetch_gguf(o, repo, revision));
  fetches.push_back(fetch_tokenizer(o, repo, revision));
  // The first failure ends the load: the other fetch is given up (a missing tokenizer does not wait for the
  // model file's whole transfer).
  auto joined = rt::join_until(std::move(fetches), [](const Fetched& f) { return !f.has_value(); });
  std::vector<std::optional<Fetched>> got = co_await std::move(joined);
  for (const std::optional<Fetched>& f : got)
    if (f && !*f) co_return unexpected(f->error());
  for (const std::optional<Fetched>& f : got)
    if (!f) co_return unexpected(load_error("a download was given up"));
  const std::size_t context = o.context_length.value_or(kTensorLlmDefaultContext);
  // A caller that stops waiting (a cancelled await) stops the build before the next tensor it would read.
  SetOnExit gone;
  auto job = [gguf = **got[0], tokenizer = **got[1], context,
              flag = gone.flag]() -> Result<std::unique_ptr<TensorLlmEngine>, TensorLlmError> {
    auto tok = ChatTokenizer::from_file(tokenizer);
    if (!tok) return unexpected(load_error("failed to load tokenizer: " + tok.error()));
    auto weights = LlamaModel::load(gguf, context, [&flag] { return flag->load(std::memory_order_relaxed); });
    if (!weights) {
      const LlamaLoadError& w = weights.error();
      switch (w.stage) {
        case LlamaLoadError::Stage::Open: return unexpected(load_error(w.text));
        case LlamaLoadError::Stage::Parse: return unexpected(load_error("GGUF parse error: " + w.text));
        case LlamaLoadError::Stage::Build: break;
      }
      return unexpected(load_error("model weight load error: " + w.text));
    }
    return std::make_unique<TensorLlmEngine>(
        TensorLlmEngine{std::move(weights).value(), std::move(tok).value(), context});
  };
  // The engine lock goes with the blocking build: a load given up meanwhile keeps it until that build has ended
  // and its engine is freed, so the next load waits instead of building a second engine beside it.
  auto building = run_holding_on_blocking_pool(std::move(held.guard), std::move(job), [](std::string t) {
    return load_error("blocking task failed: " + t);
  });
  auto outcome = co_await std::move(building);
  held.guard = std::move(outcome.first);
  auto built = std::move(outcome.second);
  if (!built) co_return unexpected(built.error());
  slot->engine = std::move(built).value();
  held.engine = slot->engine.get();
  DROVIK_INFO(kLogTarget, std::string(kLabel) + " engine loaded", {"repo", repo}, {"context_length", context},
              {"device", o.device ? *o.device : std::string("<not set>")});
  co_return held;
}

// ---- the model layer ----------------------------------------------------------------------------------------

std::vector<TensorLlmChatMessage> TensorLlmProvider::messages_from_request(const llm::CompletionRequest& r) {
  std::vector<TensorLlmChatMessage> out;
  out.reserve(r.messages.size());
  for (const auto& m : r.messages)
    out.push_back({std::string(llm::wire_name(m.role)), m.content.text_content().value_or("")});
  return out;
}

GenerationSettings TensorLlmProvider::settings_from_request(const llm::CompletionRequest& r) {
  GenerationSettings s;
  if (r.temperature) s.temperature = static_cast<double>(*r.temperature);
  if (r.top_p) s.top_p = static_cast<double>(*r.top_p);
  s.max_tokens = r.max_tokens.value_or(512);
  return s;
}

namespace {

using PieceItem = Result<std::string, TensorLlmError>;

// The chunks of one generation: a chunk per text piece, an error item for a failure, and one last "stop" chunk
// once the generation has ended. Dropping the stream stops the generation.
// What one streamed generation spent: so far while it runs, the whole once the generating thread lets go of the
// stream's writer.
struct StreamCounts {
  std::mutex mu;
  std::optional<llm::TokenUsage> usage;
};

class PieceStream final : public llm::ChunkStream {
 public:
  PieceStream(ChunkReader<PieceItem> reader, std::shared_ptr<StreamCounts> counts)
      : reader_(std::move(reader)), counts_(std::move(counts)) {}
  rt::Task<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override {
    if (done_) co_return std::nullopt;
    auto receiving = reader_.next();
    std::optional<PieceItem> item = co_await std::move(receiving);
    llm::StreamChunk c;
    if (!item) {
      done_ = true;
      c.finish_reason = "stop";
      co_return llm::LlmResult<llm::StreamChunk>(std::move(c));
    }
    if (!*item) co_return llm::LlmResult<llm::StreamChunk>(unexpected(llm::DrovikError::stream(item->error().display())));
    c.delta = std::move(item->value());
    co_return llm::LlmResult<llm::StreamChunk>(std::move(c));
  }
  std::optional<llm::TokenUsage> usage() const override {
    std::lock_guard lk(counts_->mu);
    return counts_->usage;
  }

 private:
  ChunkReader<PieceItem> reader_;
  std::shared_ptr<StreamCounts> counts_;
  bool done_ = false;
};

llm::TokenUsage token_usage(std::size_t prompt_tokens, std::size_t completion_tokens) {
  llm::TokenUsage u;
  u.prompt_tokens = static_cast<std::uint32_t>(std::min<std::size_t>(prompt_tokens, UINT32_MAX));
  u.completion_tokens = static_cast<std::uint32_t>(std::min<std::size_t>(completion_tokens, UINT32_MAX));
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

}  // namespace

rt::Task<llm::LlmResult<llm::CompletionResponse>> TensorLlmProvider::complete(llm::CompletionRequest request) {
  return [](std::shared_ptr<TensorLlmProvider> self,
            llm::CompletionRequest request) -> rt::Task<llm::LlmResult<llm::CompletionResponse>> {
    // The counting call this one serves, told what the generation spends while it runs: given up before the
    // response, it counts that.
    llm::UsageCountScopeHandle spending = llm::current_completion_count_scope();
    auto messages = messages_from_request(request);
    const GenerationSettings settings = settings_from_request(request);
    auto loading = self->load_engine();
    auto held = co_await std::move(loading);
    if (!held) co_return unexpected(provider_error(held.error()));
    const auto started = std::chrono::steady_clock::now();
    // A caller that stops waiting (a cancelled await) stops the generation at its next token, or a pass under way
    // at its next operation.
    SetOnExit gone;
    std::function<void(const GenerationCounts&)> counts;
    if (spending) {
      counts = [spending](const GenerationCounts& c) {
        spending->tell_spent(token_usage(c.prompt_tokens, c.completion_tokens));
      };
    }
    auto job = [h = std::move(held).value(), messages = std::move(messages), settings, flag = gone.flag,
                counts = std::move(counts)]() mutable {
      auto r = tensor_llm_generate(*h.engine, messages, settings, [&flag] { return !flag->load(); }, counts);
      h.guard.unlock();
      return r;
    };
    auto running = run_on_blocking_pool(std::move(job), [](std::string t) {
      return inference("blocking task failed: " + t);
    });
    auto r = co_await std::move(running);
    // The result (or the failure) counts as it is; a failure that is the caller's cancellation (the wait for the
    // job given up) is the call given up, which counts what the generation spent.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (spending && (r.has_value() || cs.cancelled() == asio::cancellation_type::none)) spending->clear_spent();
    if (!r) co_return unexpected(provider_error(r.error()));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    llm::CompletionResponse resp;
    resp.content = std::move(r->content);
    resp.model = self->model_id();
    resp.finish_reason = "stop";
    resp.usage = token_usage(r->prompt_tokens, r->completion_tokens);
    llm::RequestTiming t;
    t.total_ms = static_cast<std::uint64_t>(secs * 1000.0);
    resp.timing = t;
    co_return resp;
  }(shared_from_this(), std::move(request));
}

rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> TensorLlmProvider::stream(llm::CompletionRequest request) {
  return [](std::shared_ptr<TensorLlmProvider> self,
            llm::CompletionRequest request) -> rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> {
    // The counting call this one serves, told what the generation spends while it runs: a reader given up counts
    // that at once.
    llm::UsageCountScopeHandle spending = llm::current_completion_count_scope();
    auto messages = messages_from_request(request);
    const GenerationSettings settings = settings_from_request(request);
    auto loading = self->load_engine();
    auto held = co_await std::move(loading);
    if (!held) co_return unexpected(provider_error(held.error()));
    ChunkQueue<PieceItem> q = make_chunk_queue<PieceItem>(kTensorLlmStreamCapacity);
    auto counts = std::make_shared<StreamCounts>();
    // The engine lock goes before the writer: the reader sees the end only once the engine is free again; what
    // the generation spent is known by then.
    auto job = [h = std::move(held).value(), messages = std::move(messages), settings, send = std::move(q.writer),
                counts, spending = std::move(spending)]() mutable {
      auto spent_so_far = [&counts, &spending](const GenerationCounts& c) {
        llm::TokenUsage u = token_usage(c.prompt_tokens, c.completion_tokens);
        if (spending) spending->tell_spent(u);
        std::lock_guard lk(counts->mu);
        counts->usage = u;
      };
      // What it spent so far is the stream's usage while it runs: a reader that stops early counts that.
      const GenerationCounts spent =
          tensor_llm_infer(*h.engine, messages, settings, [&send](PieceItem item) { return send(std::move(item)); },
                           [&send] { return !send.reader_gone(); }, spent_so_far);
      spent_so_far(spent);
      spending.reset();
      h.guard.unlock();
      send = ChunkWriter<PieceItem>{};
    };
    auto generation = [](auto job) -> rt::Task<void> {
      auto running = rt::Runtime::shared().spawn_blocking(std::move(job));
      co_await std::move(running);
    };
    rt::Runtime::shared().spawn(generation(std::move(job)));
    co_return llm::ChunkStreamPtr(std::make_unique<PieceStream>(std::move(q.reader), std::move(counts)));
  }(shared_from_this(), std::move(request));
}

rt::Task<llm::LlmResult<void>> TensorLlmProvider::load() {
  return [](std::shared_ptr<TensorLlmProvider> self) -> rt::Task<llm::LlmResult<void>> {
    auto loading = self->load_engine();
    auto held = co_await std::move(loading);
    if (!held) co_return unexpected(provider_error(held.error()));
    co_return llm::LlmResult<void>{};
  }(shared_from_this());
}

rt::Task<llm::LlmResult<void>> TensorLlmProvider::unload() {
  return [](std::shared_ptr<Slot> slot) -> rt::Task<llm::LlmResult<void>> {
    auto locking = slot->lock.write();
    auto guard = co_await std::move(locking);
    slot->engine.reset();
    co_return llm::LlmResult<void>{};
  }(slot_);
}

rt::Task<bool> TensorLlmProvider::is_loaded() {
  return [](std::shared_ptr<Slot> slot) -> rt::Task<bool> {
    auto locking = slot->lock.write();
    auto guard = co_await std::move(locking);
    co_return slot->engine != nullptr;
  }(slot_);
}

rt::Task<std::optional<std::uint64_t>> TensorLlmProvider::vram_bytes() {
  return []() -> rt::Task<std::optional<std::uint64_t>> { co_return std::nullopt; }();
}

}  // namespace drovik::local::tensor_llm
