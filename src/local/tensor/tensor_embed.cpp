/*
 * Turns texts into unit-length vectors: tokenize, drop masked tokens, sort by length, run the
 * encoder in padded batches, then average each text's rows. An engine is built from three local
 * files, which load_holding first fetches from the hub. TensorEmbedModel keeps one shared engine
 * in a slot: engine() returns it or loads it, and embed_texts runs it on the blocking pool.
 * slot_lock_ guards the slot alone, while gate_ lets one computation run at a time, so the slot
 * can be read or emptied during a computation. A job holds its own reference to the engine, which
 * therefore outlives an unload.
 */
#include "local/tensor/tensor_embed.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "llm/http/curl_client.hpp"
#include "local/embedding_common.hpp"
#include "local/ggml_work.hpp"
#include "model_cache/hub_client.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace drovik::local::tensor {

namespace {

constexpr std::string_view kLogTarget = "drovik_embed_tensor::provider::engine";
constexpr const char* kLabel = "ggml";

TensorEmbedError invalid(std::string t) { return {TensorEmbedError::Kind::InvalidOptions, std::move(t)}; }
TensorEmbedError load_error(std::string t) { return {TensorEmbedError::Kind::ModelLoad, std::move(t)}; }
TensorEmbedError op_error(std::string t) { return {TensorEmbedError::Kind::Operation, std::move(t)}; }

}  // namespace

std::string TensorEmbedError::display() const {
  std::string l = kLabel;
  switch (kind) {
    case Kind::InvalidOptions: return l + " embed invalid options: " + detail;
    case Kind::ModelLoad: return l + " embed model load failed: " + detail;
    case Kind::Operation: return l + " embed operation failed: " + detail;
    case Kind::EngineNotAvailable: return l + " embed engine not available: compile with the `engine` feature";
    case Kind::TaskPanicked: return l + " embed blocking task panicked: " + detail;
  }
  return detail;
}

// An absent option passes, since a default stands in for it later. An empty string would not get
// that default, because value_or replaces only an absent value. cache_dir is not checked.
Result<void, TensorEmbedError> validate_tensor_embed_options(const TensorEmbedOptions& o) {
  if (o.device && o.device->empty()) return unexpected(invalid("device must not be empty when specified"));
  if (o.model_id && o.model_id->empty()) return unexpected(invalid("model_id must not be empty when specified"));
  if (o.revision && o.revision->empty()) return unexpected(invalid("revision must not be empty when specified"));
  return {};
}

Result<void, TensorEmbedError> select_tensor_embed_device(const TensorEmbedOptions& o) {
  if (!o.device || *o.device == "cpu") return {};
  const std::string& d = *o.device;
  // A prefix test, so "cuda:0" gets this message too; "metal" below must match exactly, and
  // "metal:0" ends up as unrecognised.
  if (d.size() >= 4 && d.compare(0, 4, "cuda") == 0)
    return unexpected(invalid("CUDA requested but the `cuda` feature is not enabled"));
  if (d == "metal") return unexpected(invalid("Metal requested but the `metal` feature is not enabled"));
  return unexpected(invalid("unrecognised device specifier: " + d));
}

Result<std::vector<std::vector<float>>, TensorEmbedError> TensorEmbedEngine::embed(
    const std::vector<std::string>& texts, const std::function<bool()>& given_up) const {
  const std::size_t W = dimensions;
  // One slot per input text, filled by index later, so the result keeps the order of texts
  // although the batches are sorted.
  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(W, 0.0F));
  auto encoded = tokenizer.encode_batch(texts);
  if (!encoded) return unexpected(op_error("tokenization failed: " + encoded.error().message));
  std::vector<tok::Encoding> enc = std::move(*encoded);
  // The tokens the tokenizer's mask keeps, at their own positions; a text without any stays a zero vector.
  struct Sequence {
    // Index into texts and out; it survives the sort and leads each result back to its text.
    std::size_t text;
    std::vector<std::int32_t> ids, types, positions;
  };
  std::vector<Sequence> seqs;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    Sequence s{i, {}, {}, {}};
    for (std::size_t t = 0; t < enc[i].ids.size(); ++t) {
      if (enc[i].attention_mask[t] == 0) continue;
      s.ids.push_back(static_cast<std::int32_t>(enc[i].ids[t]));
      s.types.push_back(static_cast<std::int32_t>(enc[i].type_ids[t]));
      // The position is the index in the full encoding, not among the kept tokens: a mask of 0, 1,
      // 1 yields positions 1 and 2.
      s.positions.push_back(static_cast<std::int32_t>(t));
    }
    if (!s.ids.empty()) seqs.push_back(std::move(s));
  }
  // Texts of similar length share a batch, so that little of it is padding.
  std::stable_sort(seqs.begin(), seqs.end(), [](const Sequence& a, const Sequence& b) { return a.ids.size() < b.ids.size(); });
  constexpr std::size_t kBatch = 32;
  // The last batch takes what is left: 70 sequences run as 32, 32 and 6. Without any sequence the
  // loop does not run.
  for (std::size_t first = 0; first < seqs.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, seqs.size() - first);
    // Lengths rounded up to a multiple of 16, so that calls of similar texts run a graph the model already holds.
    const std::size_t length = (seqs[first + count - 1].ids.size() + 15) / 16 * 16;
    BertBatch batch;
    batch.count = static_cast<std::int64_t>(count);
    batch.length = static_cast<std::int64_t>(length);
    // Sequence b fills its row from b * length on; the rest of the row stays 0 in all four arrays,
    // and mask 0 is what keeps this padding out of attention.
    batch.ids.assign(count * length, 0);
    batch.types.assign(count * length, 0);
    batch.positions.assign(count * length, 0);
    batch.mask.assign(count * length, 0);
    for (std::size_t b = 0; b < count; ++b) {
      const Sequence& s = seqs[first + b];
      std::copy(s.ids.begin(), s.ids.end(), batch.ids.begin() + static_cast<std::ptrdiff_t>(b * length));
      std::copy(s.types.begin(), s.types.end(), batch.types.begin() + static_cast<std::ptrdiff_t>(b * length));
      std::copy(s.positions.begin(), s.positions.end(), batch.positions.begin() + static_cast<std::ptrdiff_t>(b * length));
      std::fill_n(batch.mask.begin() + static_cast<std::ptrdiff_t>(b * length), s.ids.size(), 1);
    }
    // Checked before each batch, so a call given up between two batches does not start another
    // pass.
    if (given_up && given_up()) return unexpected(op_error("the call was given up"));
    auto hidden = model->forward(batch, given_up);
    if (!hidden) return unexpected(op_error("model forward pass failed: " + hidden.error()));
    // Mean over the kept tokens, then unit length.
    for (std::size_t b = 0; b < count; ++b) {
      const Sequence& s = seqs[first + b];
      std::vector<float>& v = out[s.text];
      // Only the first s.ids.size() rows of a sequence are read; those after them belong to
      // padding. With length 16 and W 4, token 2 of sequence 1 is row 18 and its values start at
      // 72.
      for (std::size_t r = 0; r < s.ids.size(); ++r)
        for (std::size_t k = 0; k < W; ++k) v[k] += (*hidden)[(b * length + r) * W + k];
      // Never zero, because sequences without kept tokens were not added to seqs.
      const float count_f = static_cast<float>(s.ids.size());
      for (float& x : v) x /= count_f;
    }
  }
  for (std::vector<float>& v : out) l2_normalize(v);
  return out;
}

// Stops at the first file that fails, and the error text says which step it was. The work blocks
// on disk reads and model building, so load_holding runs it on the blocking pool.
Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError> tensor_embed_from_files(
    const std::filesystem::path& config, const std::filesystem::path& tokenizer, const std::filesystem::path& weights) {
  std::ifstream in(config, std::ios::binary);
  if (!in) return unexpected(load_error("failed to read config.json: cannot open " + config.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  auto cfg = BertConfig::parse(ss.str());
  if (!cfg) return unexpected(load_error("failed to parse config.json: " + cfg.error()));
  auto tok = tok::Tokenizer::from_file(tokenizer);
  if (!tok) return unexpected(load_error("failed to load tokenizer: " + tok.error().message));
  auto file = SafeTensorsFile::open(weights);
  if (!file) return unexpected(load_error("failed to load model weights: " + file.error()));
  // The weights file is released when this function returns, and its mapping with it, so the model
  // must not keep pointers into the tensor data.
  auto model = BertModel::build(*cfg, **file);
  if (!model) return unexpected(load_error("failed to build BERT model: " + model.error()));
  // The vector width callers see is the hidden size of the configuration, which is also the row
  // width that embed reads from forward.
  auto engine = std::make_shared<TensorEmbedEngine>(
      TensorEmbedEngine{std::move(model).value(), std::move(tok).value(), static_cast<std::size_t>(cfg->hidden_size)});
  return engine;
}

namespace {

using Loaded = Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError>;

// tensor_embed_load under a write lock the caller holds (`guard`, empty for none): the lock comes back beside the
// engine, and stays with the blocking build when the caller gives the load up meanwhile (see
// run_holding_on_blocking_pool).
rt::Task<std::pair<rt::WriteGuard, Loaded>> load_holding(TensorEmbedOptions o, rt::WriteGuard guard) {
  using Out = std::pair<rt::WriteGuard, Loaded>;
  // Gives the lock back together with the error. It moves guard out, so it serves for one return
  // only and must not be used once the guard has gone to the build below.
  auto fail = [&guard](TensorEmbedError e) { return Out(std::move(guard), unexpected(std::move(e))); };
  std::string model = o.model_id.value_or(kTensorEmbedDefaultModel);
  std::string revision = o.revision.value_or("main");
  DROVIK_INFO(kLogTarget, std::string("loading ") + kLabel + " embedding model", {"model", model},
              {"revision", revision});
  // Done before any client is created, so an unsupported device fails without a download.
  if (auto d = select_tensor_embed_device(o); !d) co_return fail(d.error());
  auto cfg = model_cache::HubConfig::from_env();
  if (!cfg) co_return fail(load_error("failed to create HF API client: " + cfg.error()));
  // A cache directory the caller names is where the client keeps the files.
  if (o.cache_dir) cfg->cache_dir = *o.cache_dir;
  llm::HttpClientConfig http_cfg;
  http_cfg.request_timeout = std::nullopt;  // a model file may take long; a stalled connection still fails
  auto http = llm::DefaultHttpClient::with_config(http_cfg);
  if (!http) co_return fail(load_error("failed to create HF API client: " + http.error().to_string()));
  model_cache::HubClient client(std::move(cfg).value(), std::move(http).value());
  model_cache::NoProgress quiet;
  std::filesystem::path paths[3];
  const char* names[3] = {"config.json", "tokenizer.json", "model.safetensors"};
  // The files are fetched one after the other, and the first failure ends the load. The order of
  // names must match the arguments of tensor_embed_from_files, since paths are passed by index.
  for (int i = 0; i < 3; ++i) {
    auto task = client.get(model, revision, names[i], quiet);
    auto got = co_await std::move(task);
    if (!got) co_return fail(load_error(std::string("failed to download ") + names[i] + ": " + got.error()));
    paths[i] = std::move(got).value();
  }
  // The job copies the paths because it can outlive this coroutine when the load is given up.
  auto job = [paths] { return tensor_embed_from_files(paths[0], paths[1], paths[2]); };
  auto building = run_holding_on_blocking_pool(std::move(guard), std::move(job), [](std::string text) {
    return TensorEmbedError{TensorEmbedError::Kind::TaskPanicked, std::move(text)};
  });
  auto built = co_await std::move(building);
  if (built.second)
    DROVIK_INFO(kLogTarget, std::string(kLabel) + " embedding model loaded", {"model", model},
                {"dims", (*built.second)->dimensions});
  co_return built;
}

}  // namespace

// Loads without a slot: the guard passed in is empty, and the one that comes back is dropped.
rt::Task<Loaded> tensor_embed_load(TensorEmbedOptions o) {
  auto loading = load_holding(std::move(o), rt::WriteGuard{});
  auto loaded = co_await std::move(loading);
  co_return std::move(loaded.second);
}

// Members are initialised in the order of their declaration: model_id_ reads options_ after it was
// filled, and dimensions_ reads engine before slot_ takes it. A null engine gives 0 dimensions and
// an empty slot, which engine() fills on first use.
TensorEmbedModel::TensorEmbedModel(TensorEmbedOptions options, std::shared_ptr<TensorEmbedEngine> engine)
    : options_(std::move(options)),
      model_id_(options_.model_id.value_or(kTensorEmbedDefaultModel)),
      dimensions_(engine ? engine->dimensions : 0),
      slot_(std::move(engine)) {}

// Returns the engine in the slot, loading it if there is none. The caller gets a shared reference,
// so the engine stays usable even if unload empties the slot right after.
rt::Task<Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError>> TensorEmbedModel::engine() {
  {
    // The common case needs only a read lock, so calls do not block each other. The inner scope
    // releases it before the write lock is requested; holding both would make this call wait for
    // itself.
    auto read = slot_lock_.read();
    auto guard = co_await std::move(read);
    if (slot_) co_return slot_;
  }
  auto write = slot_lock_.write();
  auto guard = co_await std::move(write);
  // Another call may have filled the slot between the two locks; without this second look the
  // engine would be loaded twice.
  if (slot_) co_return slot_;
  // The lock goes with the blocking build: a load given up meanwhile keeps it until the engine it built is freed.
  auto load_task = load_holding(options_, std::move(guard));
  auto loaded = co_await std::move(load_task);
  // Takes the lock back before slot_ is written. On failure the slot stays empty, so the next call
  // tries the load again.
  guard = std::move(loaded.first);
  if (!loaded.second) co_return unexpected(loaded.second.error());
  slot_ = *loaded.second;
  co_return slot_;
}

// Gets the engine first, which may load it, then computes on the blocking pool. The slot lock is
// already free during the computation.
rt::Task<Result<std::vector<std::vector<float>>, TensorEmbedError>> TensorEmbedModel::embed_texts(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  auto get = engine();
  auto e = co_await std::move(get);
  if (!e) co_return unexpected(e.error());
  // A caller that stops waiting (a cancelled await) stops the computation at its next operation.
  struct SetOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    // Runs when the coroutine frame goes, whether the call finished or was cancelled. After a
    // normal finish the job is already done and the flag has no effect.
    ~SetOnExit() { flag->store(true); }
  } gone;
  // The job owns the engine reference, the texts and a share of the flag, because it may still run
  // after this frame is destroyed. Capturing gone by reference would leave it reading freed
  // memory.
  auto job = [engine = std::move(e).value(), batch = std::move(texts), flag = gone.flag] {
    // Relaxed order is enough: the flag only says stop and publishes no other data.
    const std::function<bool()> given_up = [&flag] { return flag->load(std::memory_order_relaxed); };
    const GivenUpCheck quiet(given_up);
    return engine->embed(batch, given_up);
  };
  // The engine's graphs compute one batch at a time.
  auto task = run_gated_on_blocking_pool(gate_, std::move(job), [](std::string text) {
    return TensorEmbedError{TensorEmbedError::Kind::TaskPanicked, std::move(text)};
  });
  co_return co_await std::move(task);
}

rt::Task<llm::LlmResult<llm::EmbeddingResponse>> TensorEmbedModel::embed(std::vector<std::string> texts) {
  // An empty list answers at once: embed_texts touches neither the engine nor the pool for it.
  return embedding_response(model_id_, kTensorEmbedProvider, embed_texts(std::move(texts)));
}

// Does nothing more than engine(), so loading a filled slot returns without a download.
rt::Task<llm::LlmResult<void>> TensorEmbedModel::load() {
  auto get = engine();
  auto e = co_await std::move(get);
  if (!e) co_return unexpected(llm::DrovikError::provider(kTensorEmbedProvider, e.error().display()));
  co_return llm::LlmResult<void>{};
}

// Waits for a running load, which holds the write lock. It drops only the slot's reference: a
// computation under way keeps the engine until its job ends, and the next embed loads a new one.
rt::Task<llm::LlmResult<void>> TensorEmbedModel::unload() {
  auto write = slot_lock_.write();
  auto guard = co_await std::move(write);
  slot_.reset();
  co_return llm::LlmResult<void>{};
}

// A load holds the write lock throughout, so this waits for its end instead of answering false
// meanwhile.
rt::Task<bool> TensorEmbedModel::is_loaded() {
  auto read = slot_lock_.read();
  auto guard = co_await std::move(read);
  co_return slot_ != nullptr;
}

// The engine runs on the CPU only, so there is no video memory to report.
rt::Task<std::optional<std::uint64_t>> TensorEmbedModel::vram_bytes() { co_return std::nullopt; }

}  // namespace drovik::local::tensor
