// The llama.cpp provider: an engine slot that is filled on first use, behind the model layer's
// chat-model and local-model interfaces.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/middleware/usage_scope.hpp"
#include "llm/model.hpp"
#include "local/chunk_queue.hpp"
#include "local/llama_cpp/engine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::local::llama_cpp {

// What one generation spent: the tokens so far while it runs, and the whole once it has ended (set by the generating
// thread before its final chunk).
class GenerationUsage {
 public:
  void set(const LlamaCppInferenceUsage& u) {
    std::lock_guard lk(mu_);
    usage_ = u;
  }
  void set_so_far(std::uint32_t prompt, std::uint32_t generated) {
    std::lock_guard lk(mu_);
    so_far_ = LlamaCppInferenceUsage{prompt, generated, prompt + generated, 0.0f};
  }
  // A generation that failed counts nothing.
  void fail() {
    std::lock_guard lk(mu_);
    failed_ = true;
  }
  // The whole once the generation has ended, else what it spent so far (a stream given up early spent that).
  std::optional<LlamaCppInferenceUsage> get() const {
    std::lock_guard lk(mu_);
    if (failed_) return std::nullopt;
    return usage_ ? usage_ : so_far_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<LlamaCppInferenceUsage> usage_;
  std::optional<LlamaCppInferenceUsage> so_far_;
  bool failed_ = false;
};

// The receiving side of one generation's chunks. Holds back the generating thread once 32 items
// wait; dropping it stops the generation at its next token (a decode under way at its next operation).
// `on_done` (may be empty) is told what the generation spent once, on the reader's side: when the stream has ended,
// or when it is dropped before (what was spent until then), so that the count lands while its reader still runs;
// or when the reader's caller gives it up (report_when_given_up), before that caller goes on; or when the run that
// `on_done` counts in ends while the stream is still open (report_when_cut_off), before that run's totals are read.
class LlamaChunkStream {
 public:
  LlamaChunkStream(ChunkReader<ChunkItem> r, std::shared_ptr<const GenerationUsage> usage, UsageReport on_done = {})
      : reader_(std::move(r)), report_(std::make_shared<Report>(std::move(usage), std::move(on_done))) {}
  ~LlamaChunkStream() { report_->once(); }
  LlamaChunkStream(const LlamaChunkStream&) = delete;
  LlamaChunkStream& operator=(const LlamaChunkStream&) = delete;

  // None once the generation has ended.
  rt::Task<std::optional<ChunkItem>> next() {
    auto receiving = reader_.next();
    auto item = co_await std::move(receiving);
    if (!item) report_->once();
    co_return item;
  }
  // An item that is already waiting, without suspending; none when nothing waits (or the stream ended).
  std::optional<ChunkItem> try_next() { return reader_.try_next(LlamaCppInferenceChunk{}); }
  // What the generation spent: the whole once its final chunk has been read, what it spent so far before (none
  // before its prompt was decoded, and after a failure).
  std::optional<LlamaCppInferenceUsage> usage() const { return report_->usage->get(); }
  // Tells `on_done` what was spent so far when the work that reads the stream is given up (`hooks` null: nothing).
  void report_when_given_up(llm::GivenUpHooks* hooks) const {
    if (hooks) hooks->when_given_up([report = report_] { report->once(); });
  }
  // Tells `on_done` what was spent so far when the work that `sink` (may be null) counts for ends first.
  void report_when_cut_off(const llm::UsageSinkHandle& sink) const {
    if (sink) sink->watch(report_);
  }

 private:
  struct Report final : llm::CutOffCall {
    Report(std::shared_ptr<const GenerationUsage> u, UsageReport d) : usage(std::move(u)), done(std::move(d)) {}
    const std::shared_ptr<const GenerationUsage> usage;
    std::mutex mu;
    UsageReport done;  // emptied once told
    void once() noexcept {
      UsageReport told;
      {
        std::lock_guard lk(mu);
        told.swap(done);
      }
      if (!told) return;
      try {
        if (auto u = usage->get()) told(*u);
      } catch (...) {
      }
    }
    void cut_off() noexcept override { once(); }
  };

  ChunkReader<ChunkItem> reader_;
  std::shared_ptr<Report> report_;
};

class LlamaCppProvider final : public llm::CompletionModel,
                               public llm::LocalModel,
                               public std::enable_shared_from_this<LlamaCppProvider> {
 public:
  static constexpr std::size_t kChunkCapacity = 32;

  // Refuses an empty model_path or device, and a context length of 0 or above kMaxContextLength.
  static drovik::Result<std::shared_ptr<LlamaCppProvider>, LlamaCppError> from_options(LlamaCppOptions options);

  const LlamaCppOptions& options() const { return options_; }

  // The loaded engine, loading it first when the slot is empty (once, however many callers wait).
  rt::Task<drovik::Result<EngineHandle, LlamaCppError>> load_engine();
  rt::Task<drovik::Result<LlamaCppInferenceResult, LlamaCppError>> infer(std::vector<LlamaCppChatMessageInput> messages,
                                                                         Sampling sampling = {});
  // Returns at once; loading and generation run in a task of their own, and every failure is an item.
  // `on_usage` (may be empty) is told what the generation spent, by the stream (see LlamaChunkStream); `spending`
  // (may be null), the counting call the stream serves, is told while the generation runs (the prompt once it is
  // decoded, then every token drawn) and once it has ended.
  std::unique_ptr<LlamaChunkStream> stream_chunks(std::vector<LlamaCppChatMessageInput> messages, Sampling sampling = {},
                                                  UsageReport on_usage = {},
                                                  llm::UsageCountScopeHandle spending = nullptr);

  // The request's messages as engine messages (text parts joined by "\n") and its sampling settings.
  static std::vector<LlamaCppChatMessageInput> messages_from_request(const llm::CompletionRequest& r);
  static Sampling sampling_from_request(const llm::CompletionRequest& r);
  static llm::CompletionResponse response_from_result(const LlamaCppInferenceResult& r);
  // The engine's counts as the model layer's usage.
  static llm::TokenUsage token_usage(const LlamaCppInferenceUsage& u);

  // CompletionModel
  std::string model_id() const override { return options_.model_path.value_or("llamacpp"); }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  // LocalModel
  rt::Task<llm::LlmResult<void>> load() override;
  rt::Task<llm::LlmResult<void>> unload() override;
  rt::Task<bool> is_loaded() override;
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override;

  explicit LlamaCppProvider(LlamaCppOptions options) : options_(std::move(options)) {}

 private:
  struct Slot {
    rt::RwLock lock;
    EngineHandle engine;
  };
  LlamaCppOptions options_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace drovik::local::llama_cpp
