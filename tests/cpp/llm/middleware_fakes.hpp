// Scripted fake models and a log recorder for the decorator tests.
#pragma once

#include <asio.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/run_local.hpp"
#include "llm/model.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm::testing {

// Tasks run to completion on a private io_context on this thread, so that a log subscriber made current
// on this thread sees every event.
using core::testing::run_local;

// Builds test doubles for code that wraps a completion or embedding model. LogCapture makes a
// subscriber current and feeds its events to a RecordingLayer, which tests query by target. The
// fake models consume a list of errors front to back and then succeed; FakeCompletionModel also
// keeps each request it received and opens its streams as ListStream objects. The free functions
// build the requests, replies, chunks and errors that such tests feed in. FakeCompletionModel and
// RecordingLayer guard their records with a mutex, while FakeEmbeddingModel has none.
struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field with this name wins. An absent field yields a marker string instead of an
  // error, so a failed comparison shows what was wrong.
  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<missing>";
  }
};

class RecordingLayer : public log::Layer {
 public:
  void on_event(const log::EventInfo& e) override {
    // Target, message and values are copied into owned strings, so the record does not depend on
    // the event once this call returns.
    LoggedEvent le{e.level(), std::string(e.target()), std::string(e.message()), {}};
    for (const auto& f : e.fields()) {
      std::string v;
      log::append_value(v, f.value);
      le.fields.emplace_back(f.name, v);
    }
    // Taken only after the record is built, which keeps the formatting outside the lock.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(le));
  }
  // Matches the whole target, not a prefix, and hands out copies so the caller can inspect them
  // without the lock.
  std::vector<LoggedEvent> events(std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<LoggedEvent> out;
    for (const auto& e : events_) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedEvent> events_;
};

// Every event at debug level and above, recorded while the fixture lives (this thread only).
struct LogCapture {
  LogCapture()
      : layer(std::make_shared<RecordingLayer>()),
        sub(log::Subscriber::create(*log::Filter::parse("debug"))),
        scope((sub->add_layer(layer), sub)) {}
  std::vector<LoggedEvent> events(std::string_view target) const { return layer->events(target); }

  // Declaration order matters: scope's initialiser uses layer and sub, and its comma expression
  // attaches the layer before the subscriber is passed to the scope. Destruction runs in reverse,
  // so the scope ends first.
  std::shared_ptr<RecordingLayer> layer;
  std::shared_ptr<log::Subscriber> sub;
  log::ScopedSubscriber scope;
};

inline CompletionResponse reply(std::string text, std::string model = "fake-model") {
  CompletionResponse r;
  r.content = std::move(text);
  r.model = std::move(model);
  return r;
}

inline CompletionRequest ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage::user(std::move(text))};
  return r;
}

// A stream over a fixed list of items.
class ListStream : public ChunkStream {
 public:
  explicit ListStream(std::vector<LlmResult<StreamChunk>> items, std::optional<TokenUsage> usage = std::nullopt,
                      std::optional<double> cost = std::nullopt)
      : items_(items.begin(), items.end()), usage_(usage), cost_(cost) {}
  std::optional<TokenUsage> usage() const override { return usage_; }
  std::optional<double> cost() const override { return cost_; }
  // A failed item is delivered like any other and does not end the stream; only an empty optional
  // does, and further calls keep returning it.
  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<LlmResult<StreamChunk>>(std::move(item));
  }

 private:
  std::deque<LlmResult<StreamChunk>> items_;
  std::optional<TokenUsage> usage_;
  std::optional<double> cost_;
};

inline LlmResult<StreamChunk> failed_chunk(DrovikError e) { return drovik::unexpected(std::move(e)); }

inline LlmResult<StreamChunk> chunk(std::string delta) {
  StreamChunk c;
  c.delta = std::move(delta);
  return c;
}

// A completion model that plays back scripted failures; once the script is used up every call
// succeeds with "ok #<call number>". Streams open with the items in `stream_items`.
class FakeCompletionModel : public CompletionModel {
 public:
  explicit FakeCompletionModel(std::string id = "fake-model", std::vector<DrovikError> failures = {})
      : id_(std::move(id)), failures_(failures.begin(), failures.end()) {}

  std::string model_id() const override { return id_; }

  // Failed calls count too: after two scripted failures the first success is "ok #3". The content
  // of response_template is always overwritten, its model only filled in when empty.
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    std::optional<DrovikError> fail = take(request);
    if (fail) co_return drovik::unexpected(std::move(*fail));
    CompletionResponse r = response_template;
    r.content = "ok #" + std::to_string(calls());
    if (r.model.empty()) r.model = id_;
    co_return r;
  }

  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override {
    std::optional<DrovikError> fail = take(request);
    if (fail) co_return drovik::unexpected(std::move(*fail));
    // stream_items is called for each stream opened, so one stream's reads never use up another's
    // items.
    co_return ChunkStreamPtr(std::make_unique<ListStream>(stream_items(), stream_usage, stream_cost));
  }

  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<CompletionRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  CompletionResponse response_template;
  // What the streams report once read to their end.
  std::optional<TokenUsage> stream_usage;
  std::optional<double> stream_cost;
  std::function<std::vector<LlmResult<StreamChunk>>()> stream_items = [] {
    return std::vector<LlmResult<StreamChunk>>{chunk("a"), chunk("b")};
  };

 private:
  // Shared by complete() and stream(), so both draw on one failure script. Counting and recording
  // come before the script is checked, which makes failed calls visible in calls() and requests().
  std::optional<DrovikError> take(const CompletionRequest& request) {
    std::lock_guard lock(mu_);
    ++calls_;
    requests_.push_back(request);
    if (failures_.empty()) return std::nullopt;
    DrovikError e = std::move(failures_.front());
    failures_.pop_front();
    return e;
  }

  std::string id_;
  mutable std::mutex mu_;
  std::deque<DrovikError> failures_;
  int calls_ = 0;
  std::vector<CompletionRequest> requests_;
};

class FakeEmbeddingModel : public EmbeddingModel {
 public:
  explicit FakeEmbeddingModel(std::vector<DrovikError> failures = {}) : failures_(failures.begin(), failures.end()) {}
  std::string model_id() const override { return "fake-embed"; }
  std::size_t dimensions() const override { return 3; }
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    ++calls;
    if (!failures_.empty()) {
      DrovikError e = std::move(failures_.front());
      failures_.pop_front();
      co_return drovik::unexpected(std::move(e));
    }
    EmbeddingResponse r = response_template;
    // One vector per input text, each as long as dimensions() reports; no texts give no
    // embeddings. Other fields keep the template's values.
    r.embeddings.assign(texts.size(), std::vector<float>{0.1f, 0.2f, 0.3f});
    co_return r;
  }

  int calls = 0;
  EmbeddingResponse response_template;

 private:
  std::deque<DrovikError> failures_;
};

// The delay is in milliseconds; leaving it out stands for a reply without a retry hint.
inline DrovikError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt) {
  ProviderHttpDetails d;
  d.provider = "openai";
  d.status = status;
  d.endpoint = "https://api.example.test/v1/chat/completions";
  d.raw_body = "{}";
  d.retry_after_ms = retry_after;
  return DrovikError::provider_http(std::move(d));
}

}  // namespace drovik::llm::testing
