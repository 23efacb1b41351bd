#include "local/llama_cpp/provider.hpp"

#include <filesystem>
#include <mutex>

#include "llm/middleware/usage_scope.hpp"
#include "local/ggml_work.hpp"
#include "model_cache/model_cache.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

namespace drovik::local::llama_cpp {

namespace {

namespace fs = std::filesystem;
using Fail = drovik::Unexpected<LlamaCppError>;
constexpr const char* kLogTarget = "drovik_llm_llamacpp::provider";

bool entry_exists(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The local file behind model_path: the path itself when something is there, else a model-hub
// reference "org/repo/file" fetched through the model cache.
rt::Task<drovik::Result<fs::path, LlamaCppError>> resolve_model_file(LlamaCppOptions o) {
  if (!o.model_path) co_return Fail{LlamaCppError::invalid_options("model_path is required for llama.cpp inference")};
  const std::string& mp = *o.model_path;
  if (entry_exists(mp)) co_return fs::path(mp);
  const std::size_t slashes = std::count(mp.begin(), mp.end(), '/');
  if (slashes == 0) co_return Fail{LlamaCppError::model_load("model file not found: " + mp)};
  if (slashes == 1) {
    co_return Fail{LlamaCppError::invalid_options(
        "model_path \"" + mp +
        "\" looks like a HuggingFace repo ID but no filename was specified. Use format: \"org/repo/model-file.gguf\"")};
  }
  const std::size_t cut = mp.rfind('/');
  std::string repo = mp.substr(0, cut);
  std::string file = mp.substr(cut + 1);
  DROVIK_INFO(kLogTarget, "downloading model from HuggingFace Hub", {"repo_id", repo}, {"filename", file});
  std::shared_ptr<model_cache::ModelCache> cache;
  if (o.cache_dir) {
    cache = model_cache::ModelCache::with_dir(*o.cache_dir);
  } else {
    auto made = model_cache::ModelCache::create();
    if (!made) co_return Fail{LlamaCppError::model_load("failed to init model cache: " + made.error().to_string())};
    cache = std::move(made).value();
  }
  auto fetching = cache->download(std::move(repo), std::move(file));
  auto got = co_await std::move(fetching);
  if (!got) co_return Fail{LlamaCppError::model_load("failed to download model: " + got.error().to_string())};
  co_return std::move(got).value();
}

struct SetOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnExit() { flag->store(true); }
};

llm::DrovikError provider_error(const LlamaCppError& e) { return llm::DrovikError::provider("llamacpp", e.to_string()); }

}  // namespace

namespace {

using ChunkSender = ChunkWriter<ChunkItem>;

rt::Task<drovik::Result<EngineHandle, LlamaCppError>> load_engine_of(std::shared_ptr<LlamaCppProvider> self,
                                                                     std::shared_ptr<void> slot_keep,
                                                                     rt::RwLock& lock, EngineHandle& engine) {
  {
    auto reading = lock.read();
    auto r = co_await std::move(reading);
    if (engine) co_return engine;
  }
  auto writing = lock.write();
  auto w = co_await std::move(writing);
  if (engine) co_return engine;
  auto resolving = resolve_model_file(self->options());
  auto path = co_await std::move(resolving);
  if (!path) co_return Fail{path.error()};
  DROVIK_INFO(kLogTarget, "loading llama.cpp model", {"model_path", path->string()});
  const auto& o = self->options();
  // The write lock goes to the blocking load with its outcome, and is let go only after that outcome (an engine
  // nobody took, when the caller gave the load up meanwhile, and with it the process's backend) is gone: the next
  // load waits for a blocking load that is still running instead of failing for the backend it holds.
  struct Hand {
    rt::WriteGuard guard;
    std::optional<drovik::Result<EngineHandle, LlamaCppError>> out;  // destroyed before the guard
  };
  auto hand = std::make_shared<Hand>();
  hand->guard = std::move(w);
  // A caller that stops waiting (a cancelled await) stops the blocking load at its next tensor.
  SetOnExit gone{std::make_shared<std::atomic<bool>>(false)};
  auto job = [hand, p = *path, id = model_id_from_path(*path), layers = o.n_gpu_layers, ctx = o.context_length,
              flag = gone.flag] { hand->out.emplace(backend_init_and_load(p, id, layers, ctx, flag.get())); };
  auto loading = rt::Runtime::shared().spawn_blocking(std::move(job));
  co_await std::move(loading);
  auto loaded = std::move(*hand->out);
  hand->out.reset();
  if (loaded) engine = *loaded;
  hand->guard.unlock();
  if (!loaded) co_return Fail{loaded.error()};
  co_return std::move(loaded).value();
}

}  // namespace

// ---- the provider -------------------------------------------------------------------------------------------

drovik::Result<std::shared_ptr<LlamaCppProvider>, LlamaCppError> LlamaCppProvider::from_options(LlamaCppOptions o) {
  if (o.model_path && o.model_path->empty()) {
    return Fail{LlamaCppError::invalid_options("model_path must not be empty when specified")};
  }
  if (o.device && o.device->empty()) return Fail{LlamaCppError::invalid_options("device must not be empty when specified")};
  if (o.context_length && (*o.context_length == 0 || *o.context_length > kMaxContextLength)) {
    return Fail{LlamaCppError::invalid_options("context_length must be between 1 and " + std::to_string(kMaxContextLength))};
  }
  return std::make_shared<LlamaCppProvider>(std::move(o));
}

rt::Task<drovik::Result<EngineHandle, LlamaCppError>> LlamaCppProvider::load_engine() {
  // The task holds the provider itself: a caller may drop its handle once it has the task.
  auto slot = slot_;
  return load_engine_of(shared_from_this(), slot, slot->lock, slot->engine);
}

rt::Task<drovik::Result<LlamaCppInferenceResult, LlamaCppError>> LlamaCppProvider::infer(
    std::vector<LlamaCppChatMessageInput> messages, Sampling sampling) {
  auto self = shared_from_this();
  return [](std::shared_ptr<LlamaCppProvider> self, std::vector<LlamaCppChatMessageInput> messages,
            Sampling sampling) -> rt::Task<drovik::Result<LlamaCppInferenceResult, LlamaCppError>> {
    // The counting call this one serves, told what the generation spends while it runs: given up before the
    // result, it counts that.
    llm::UsageCountScopeHandle spending = llm::current_completion_count_scope();
    auto loading = self->load_engine();
    auto engine = co_await std::move(loading);
    if (!engine) co_return Fail{engine.error()};
    // A caller that stops waiting (a cancelled await) stops the generation at its next token, or a decode under way
    // at its next operation.
    SetOnExit stop{std::make_shared<std::atomic<bool>>(false)};
    TokenCounts counts;
    if (spending) {
      counts = [spending](std::uint32_t prompt, std::uint32_t generated) {
        spending->tell_spent(token_usage(LlamaCppInferenceUsage{prompt, generated, prompt + generated, 0.0f}));
      };
    }
    // The job lets go of the engine before it hands its result back, so that an unload right after the call
    // frees the model at once.
    auto job = [e = std::move(*engine), m = std::move(messages), sampling, flag = stop.flag,
                counts = std::move(counts)]() mutable {
      const GgmlWork work;  // the engine's release too
      auto r = generate(e, m, sampling, flag.get(), counts);
      e.reset();
      return r;
    };
    auto running = rt::Runtime::shared().spawn_blocking(std::move(job));
    auto r = co_await std::move(running);
    // The result (or the failure) counts as it is.
    if (spending) spending->clear_spent();
    co_return std::move(r);
  }(std::move(self), std::move(messages), sampling);
}

std::unique_ptr<LlamaChunkStream> LlamaCppProvider::stream_chunks(std::vector<LlamaCppChatMessageInput> messages,
                                                                 Sampling sampling, UsageReport on_usage,
                                                                 llm::UsageCountScopeHandle spending) {
  auto queue = make_chunk_queue<ChunkItem>(kChunkCapacity);
  ChunkSender send = std::move(queue.writer);
  auto usage = std::make_shared<GenerationUsage>();
  UsageReport report = [usage, spending](const LlamaCppInferenceUsage& u) {
    usage->set(u);
    if (spending) spending->tell_spent(token_usage(u));
  };
  TokenCounts counts = [usage, spending = std::move(spending)](std::uint32_t prompt, std::uint32_t generated) {
    usage->set_so_far(prompt, generated);
    if (spending) spending->tell_spent(token_usage(LlamaCppInferenceUsage{prompt, generated, prompt + generated, 0.0f}));
  };
  auto task = [](std::shared_ptr<LlamaCppProvider> self, std::vector<LlamaCppChatMessageInput> messages, Sampling sampling,
                 ChunkSender send, UsageReport report, TokenCounts counts,
                 std::shared_ptr<GenerationUsage> usage) -> rt::Task<void> {
    auto loading = self->load_engine();
    auto engine = co_await std::move(loading);
    if (!engine) {
      send(Fail{engine.error()});
      co_return;
    }
    // The engine goes before the sender: the reader sees the end of the stream only once the model is let go.
    auto job = [e = std::move(*engine), m = std::move(messages), sampling, send = std::move(send),
                report = std::move(report), counts = std::move(counts), usage = std::move(usage)]() mutable {
      const GgmlWork work;  // the engine's release too
      auto sending = [&send, &usage](ChunkItem item) {
        if (!item) usage->fail();
        return send(std::move(item));
      };
      generate_stream(e, m, sampling, sending, report, [&send] { return send.reader_gone(); }, counts);
      report = UsageReport{};
      counts = TokenCounts{};
      usage.reset();
      e.reset();
      send = ChunkSender{};
    };
    auto running = rt::Runtime::shared().spawn_blocking(std::move(job));
    co_await std::move(running);
  }(shared_from_this(), std::move(messages), sampling, std::move(send), std::move(report), std::move(counts), usage);
  rt::Runtime::shared().spawn(std::move(task));
  return std::make_unique<LlamaChunkStream>(std::move(queue.reader), std::move(usage), std::move(on_usage));
}

std::vector<LlamaCppChatMessageInput> LlamaCppProvider::messages_from_request(const llm::CompletionRequest& r) {
  std::vector<LlamaCppChatMessageInput> out;
  out.reserve(r.messages.size());
  for (const auto& m : r.messages) {
    LlamaCppChatMessageInput in;
    in.role = static_cast<LlamaCppChatRole>(static_cast<std::uint8_t>(m.role));
    in.text = m.content.text_content().value_or("");
    out.push_back(std::move(in));
  }
  return out;
}

Sampling LlamaCppProvider::sampling_from_request(const llm::CompletionRequest& r) {
  Sampling s;
  if (r.temperature) s.temperature = *r.temperature;
  if (r.top_p) s.top_p = *r.top_p;
  s.max_tokens = r.max_tokens;
  return s;
}

llm::TokenUsage LlamaCppProvider::token_usage(const LlamaCppInferenceUsage& u) {
  llm::TokenUsage t;
  t.prompt_tokens = u.prompt_tokens;
  t.completion_tokens = u.completion_tokens;
  t.total_tokens = u.total_tokens;
  return t;
}

llm::CompletionResponse LlamaCppProvider::response_from_result(const LlamaCppInferenceResult& r) {
  llm::CompletionResponse resp;
  resp.model = r.model;
  resp.content = r.content;
  resp.finish_reason = r.finish_reason;
  resp.usage = token_usage(r.usage);
  const auto ms = static_cast<std::uint64_t>(static_cast<double>(r.usage.total_time_sec) * 1000.0);
  llm::RequestTiming t;
  t.execution_ms = ms;
  t.total_ms = ms;
  resp.timing = t;
  return resp;
}

rt::Task<llm::LlmResult<llm::CompletionResponse>> LlamaCppProvider::complete(llm::CompletionRequest request) {
  auto running = infer(messages_from_request(request), sampling_from_request(request));
  return [](rt::Task<drovik::Result<LlamaCppInferenceResult, LlamaCppError>> running)
             -> rt::Task<llm::LlmResult<llm::CompletionResponse>> {
    auto r = co_await std::move(running);
    if (!r) co_return drovik::Unexpected<llm::DrovikError>{provider_error(r.error())};
    co_return response_from_result(*r);
  }(std::move(running));
}

namespace {

class ModelLayerStream final : public llm::ChunkStream {
 public:
  explicit ModelLayerStream(std::unique_ptr<LlamaChunkStream> s) : s_(std::move(s)) {}
  rt::Task<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override {
    auto receiving = s_->next();
    auto item = co_await std::move(receiving);
    if (!item) co_return std::nullopt;
    if (!*item) co_return llm::LlmResult<llm::StreamChunk>(drovik::Unexpected<llm::DrovikError>{llm::DrovikError::stream(item->error().to_string())});
    llm::StreamChunk c;
    c.delta = (*item)->delta;
    c.finish_reason = (*item)->finish_reason;
    co_return llm::LlmResult<llm::StreamChunk>(std::move(c));
  }
  std::optional<llm::TokenUsage> usage() const override {
    auto u = s_->usage();
    if (!u) return std::nullopt;
    return LlamaCppProvider::token_usage(*u);
  }

 private:
  std::unique_ptr<LlamaChunkStream> s_;
};

}  // namespace

rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> LlamaCppProvider::stream(llm::CompletionRequest request) {
  return [](std::shared_ptr<LlamaCppProvider> self,
            llm::CompletionRequest request) -> rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> {
    // The counting call this stream serves (current where the call's work runs) is told what the generation spends
    // while it runs: a reader given up, or cut off with its run, counts that.
    llm::UsageCountScopeHandle spending = llm::current_completion_count_scope();
    co_return llm::ChunkStreamPtr(std::make_unique<ModelLayerStream>(self->stream_chunks(
        messages_from_request(request), sampling_from_request(request), {}, std::move(spending))));
  }(shared_from_this(), std::move(request));
}

rt::Task<llm::LlmResult<void>> LlamaCppProvider::load() {
  return [](rt::Task<drovik::Result<EngineHandle, LlamaCppError>> loading) -> rt::Task<llm::LlmResult<void>> {
    auto r = co_await std::move(loading);
    if (!r) co_return drovik::Unexpected<llm::DrovikError>{provider_error(r.error())};
    co_return llm::LlmResult<void>{};
  }(load_engine());
}

rt::Task<llm::LlmResult<void>> LlamaCppProvider::unload() {
  return [](std::shared_ptr<Slot> slot) -> rt::Task<llm::LlmResult<void>> {
    EngineHandle dropped;
    {
      auto writing = slot->lock.write();
      auto w = co_await std::move(writing);
      dropped = std::move(slot->engine);
      slot->engine.reset();
    }
    // The model is freed here (outside the lock) unless a generation still holds it.
    dropped.reset();
    co_return llm::LlmResult<void>{};
  }(slot_);
}

rt::Task<bool> LlamaCppProvider::is_loaded() {
  return [](std::shared_ptr<Slot> slot) -> rt::Task<bool> {
    auto reading = slot->lock.read();
    auto r = co_await std::move(reading);
    co_return slot->engine != nullptr;
  }(slot_);
}

rt::Task<std::optional<std::uint64_t>> LlamaCppProvider::vram_bytes() {
  return []() -> rt::Task<std::optional<std::uint64_t>> { co_return std::nullopt; }();
}

}  // namespace drovik::local::llama_cpp
