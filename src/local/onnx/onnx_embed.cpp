/*
 * Loads ONNX embedding models and turns texts into normalised vectors through ONNX Runtime's C
 * API. OnnxEmbedModel::load resolves a catalogue row, fetches its files, checks the graph and
 * prepares a session; embed and embed_texts then send the work to the blocking pool, where
 * embed_blocking tokenizes, runs and pools batch by batch. The API table and the environment are
 * shared by the process, while each model has its own session, whose lock admits one run at a
 * time. A Stopper links the waiting caller with the blocking work, so that giving up the wait ends
 * the run.
 */
#include "local/onnx/onnx_embed.hpp"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "local/embedding_common.hpp"
#include "local/engine_library.hpp"
#include "local/onnx/graph_check.hpp"
#include "model_cache/model_cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/util.hpp"

namespace drovik::local::onnx {

namespace fs = std::filesystem;

namespace {

// ONNX Runtime is opened on first use, not when the program loads; its C API is one table that the library
// hands out. Every path that reaches ort() has had load_ort() succeed first.
const OrtApi* g_ort_api = nullptr;

Result<void, std::string> load_ort() {
  static EngineLibrary library(DROVIK_ONNXRUNTIME_SONAME, "ONNX Runtime");
  return library.load([](void* lib) -> std::string {
    auto get_api_base = reinterpret_cast<decltype(&OrtGetApiBase)>(dlsym(lib, "OrtGetApiBase"));
    const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
    // GetApi returns null when the opened library doesn't offer the API version this code was
    // built against. The lambda then returns that version as text, and an empty string when the
    // table is in place.
    g_ort_api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    return g_ort_api ? std::string() : "API version " + std::to_string(ORT_API_VERSION);
  });
}

const OrtApi& ort() { return *g_ort_api; }

// The text of a failed call, the status released; empty on success.
std::string status_text(OrtStatus* st) {
  if (!st) return {};
  // Copied before the release, because the message belongs to the status. An empty message is
  // replaced below, since callers take empty text to mean success.
  std::string text = ort().GetErrorMessage(st);
  ort().ReleaseStatus(st);
  return text.empty() ? std::string("unknown error") : text;
}

// One environment for the process, made on first load and never torn down.
Result<OrtEnv*, std::string> shared_env() {
  // The table must be there before anything below calls ort().
  if (auto loaded = load_ort(); !loaded) return unexpected(loaded.error());
  // These outlive the call so that later callers get the outcome of the first attempt: a failed
  // creation is reported again, not retried.
  static OrtEnv* env = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    // The runtime records usage events of its own (with a device id kept in the user's home) for upload to its
    // vendor. Those are the application's to opt into: off unless the process says otherwise. The variable is
    // read while the environment is made, so it is set before that; later sessions are covered by the call.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    error = status_text(ort().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "drovik", &env));
    // The setenv above doesn't overwrite, so a value the process chose itself is still here. Only
    // "0" leaves the events on; with "1" or any other value the call below switches them off, and
    // a failure of that call doesn't fail the environment.
    const char* disabled = std::getenv("ORT_DISABLE_TELEMETRY");
    if (error.empty() && (!disabled || std::string_view(disabled) != "0"))
      status_text(ort().DisableTelemetryEvents(env));
  });
  if (!error.empty()) return unexpected(error);
  return env;
}

OnnxEmbedError init_error(std::string text) { return {OnnxEmbedError::Kind::ModelInit, std::move(text)}; }
OnnxEmbedError embed_error(std::string text) { return {OnnxEmbedError::Kind::Embed, std::move(text)}; }

// Owns one object of the C API and frees it through the table entry given as a template argument.
// Creation calls write straight into `p`; if they fail and leave it null, nothing is released.
// Copying is deleted because two owners would release the same object twice.
template <class T, void (ORT_API_CALL* OrtApi::*Release)(T*)>
struct OrtHandle {
  T* p = nullptr;
  OrtHandle() = default;
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  ~OrtHandle() {
    if (p) (ort().*Release)(p);
  }
};

}  // namespace

// The prepared graph behind its lock, with its input and output names.
class OnnxSession {
 public:
  OrtSession* session = nullptr;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // Held around Run only, so tokenizing and pooling don't wait for another caller's run.
  std::mutex lock;

  ~OnnxSession() {
    if (session) ort().ReleaseSession(session);
  }
};

std::string OnnxEmbedError::display() const {
  switch (kind) {
    case Kind::UnknownModel: return "unknown onnxruntime embed model: " + detail;
    case Kind::ModelInit: return "onnxruntime model init failed: " + detail;
    case Kind::Embed: return "onnxruntime embed failed: " + detail;
    case Kind::MutexPoisoned: return "mutex poisoned: " + detail;
    case Kind::TaskPanicked: return "blocking task panicked: " + detail;
  }
  return detail;
}

// Fetches one file of a repository and blocks until its path is known. It takes the arguments, and
// gives the kind of result, that load expects of its `source`.
Result<fs::path, std::string> cached_model_file(const fs::path& root, std::string_view repo, std::string_view file) {
  auto cache = model_cache::ModelCache::with_dir(root);
  auto task = cache->download(std::string(repo), std::string(file));
  // A worker thread of the run time hands its other tasks on while it waits here.
  auto r = rt::Runtime::block_in_place([&] { return rt::Runtime::shared().block_on(std::move(task)); });
  if (!r) return unexpected(r.error().to_string());
  return std::move(r).value();
}

OnnxEmbedModel::OnnxEmbedModel(std::string model_id, std::size_t dimensions, Pooling pooling,
                               std::optional<std::uint64_t> batch, tok::Tokenizer tokenizer,
                               std::unique_ptr<OnnxSession> session)
    : model_id_(std::move(model_id)),
      dimensions_(dimensions),
      pooling_(pooling),
      max_batch_size_(batch),
      tokenizer_(std::move(tokenizer)),
      session_(std::move(session)) {}

// Defined here, where OnnxSession is complete, because destroying the unique_ptr needs the full
// type.
OnnxEmbedModel::~OnnxEmbedModel() = default;

// At least two for a model made by load. A third input makes embed_blocking pass type ids as well.
std::size_t OnnxEmbedModel::input_count() const noexcept { return session_->input_names.size(); }

// Goes from cheap to costly: the name is settled before any file is fetched, and the graph is
// checked before the runtime opens it. Each failure returns at once, and the handles release what
// was made so far.
OnnxResult<std::shared_ptr<OnnxEmbedModel>> OnnxEmbedModel::load(const OnnxEmbedOptions& options,
                                                                  const ModelFileSource& source) {
  std::string wanted = options.model_name.value_or(std::string(kDefaultModel));
  const ModelSpec* row = find_model(wanted);
  if (!row) return unexpected(OnnxEmbedError{OnnxEmbedError::Kind::UnknownModel, wanted});

  // A directory given in the options wins; the default is worked out only without one.
  fs::path root;
  if (options.cache_dir) {
    root = *options.cache_dir;
  } else {
    auto d = model_cache::default_cache_dir();
    if (!d) return unexpected(init_error("cache init failed: " + d.error().to_string()));
    root = *d;
  }
  auto graph_path = source(root, row->repo_id, row->onnx_file);
  if (!graph_path)
    return unexpected(init_error("failed to download " + std::string(row->onnx_file) + ": " + graph_path.error()));
  auto tokenizer_path = source(root, row->repo_id, "tokenizer.json");
  if (!tokenizer_path)
    return unexpected(init_error("failed to download tokenizer.json: " + tokenizer_path.error()));
  // The returned paths are dropped: the runtime finds these files through the locations written in
  // the graph, so here it only matters that they have been fetched.
  for (std::string_view extra : row->extra_files) {
    auto p = source(root, row->repo_id, extra);
    if (!p) return unexpected(init_error("failed to download " + std::string(extra) + ": " + p.error()));
  }

  auto tokenizer = tok::Tokenizer::from_file(*tokenizer_path);
  if (!tokenizer) return unexpected(init_error("tokenizer load failed: " + tokenizer.error().message));

  // The graph may name external weight files; they must lie inside the model's own directory.
  if (auto bad = check_external_data(*graph_path); !bad)
    return unexpected(init_error("onnx parse failed: " + bad.error()));

  auto env = shared_env();
  if (!env) return unexpected(init_error("onnx parse failed: " + env.error()));
  // Needed only until the session exists; the handle frees the options on every way out.
  OrtHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions> so;
  if (auto e = status_text(ort().CreateSessionOptions(&so.p)); !e.empty())
    return unexpected(init_error("onnx parse failed: " + e));
  if (auto e = status_text(ort().SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL)); !e.empty())
    return unexpected(init_error("onnx optimize failed: " + e));
  // The session's own pool computes on as many threads as this process may use processors (the caller's thread
  // among them). Left to itself the library counts the machine's cores, whatever the affinity mask or the
  // container allows, and its threads, which wait for each other by spinning, then outnumber the processors.
  if (auto e = status_text(ort().SetIntraOpNumThreads(so.p, static_cast<int>(rt::available_processors())));
      !e.empty())
    return unexpected(init_error("onnx parse failed: " + e));
  // Made before the session it will hold, so that a failure in the later steps releases the
  // session through this object's destructor.
  auto session = std::make_unique<OnnxSession>();
  if (auto e = status_text(ort().CreateSession(*env, graph_path->c_str(), so.p, &session->session)); !e.empty())
    return unexpected(init_error("onnx parse failed: " + e));

  // The runtime's own default allocator, which isn't ours to release.
  OrtAllocator* alloc = nullptr;
  if (auto e = status_text(ort().GetAllocatorWithDefaultOptions(&alloc)); !e.empty())
    return unexpected(init_error("onnx runnable failed: " + e));
  // Appends the names of the inputs or the outputs in the graph's order and returns the first
  // error, or empty text. The loop condition tests `e`, so a failed count or name ends it.
  auto names = [&](bool inputs, std::vector<std::string>& out) -> std::string {
    std::size_t n = 0;
    std::string e = status_text(inputs ? ort().SessionGetInputCount(session->session, &n)
                                       : ort().SessionGetOutputCount(session->session, &n));
    for (std::size_t i = 0; e.empty() && i < n; ++i) {
      char* name = nullptr;
      e = status_text(inputs ? ort().SessionGetInputName(session->session, i, alloc, &name)
                             : ort().SessionGetOutputName(session->session, i, alloc, &name));
      if (e.empty()) {
        // The name is copied first, because its memory came from the runtime's allocator and goes
        // back to it next.
        out.emplace_back(name);
        (void)ort().AllocatorFree(alloc, name);
      }
    }
    return e;
  };
  if (auto e = names(true, session->input_names); !e.empty()) return unexpected(init_error("onnx runnable failed: " + e));
  if (auto e = names(false, session->output_names); !e.empty())
    return unexpected(init_error("onnx runnable failed: " + e));
  // embed_blocking fills inputs by position, with token ids first and the mask second, so a graph
  // with fewer can't be served.
  if (session->input_names.size() < 2)
    return unexpected(init_error("onnx runnable failed: the graph declares fewer than two inputs"));

  // The model id is the repository id, not the catalogue name the caller asked for.
  return std::make_shared<OnnxEmbedModel>(std::string(row->repo_id), row->dimensions, row->pooling,
                                          options.max_batch_size, std::move(tokenizer).value(), std::move(session));
}

// May come before, during or after the run. The flag covers a run that hasn't registered yet, and
// `run_` reaches one under way. The lock is kept during the call so that the options can't be
// released meanwhile.
void OnnxEmbedModel::Stopper::give_up() {
  std::lock_guard lk(mu_);
  given_up_ = true;
  if (run_) (void)status_text(ort().RunOptionsSetTerminate(static_cast<OrtRunOptions*>(run_)));
}

bool OnnxEmbedModel::Stopper::given_up() const {
  std::lock_guard lk(mu_);
  return given_up_;
}

// Returns one vector per text, in the order of the texts; a failure in any batch discards the
// whole result. Must run where blocking is allowed, since it waits for the session's lock and for
// the computation.
OnnxResult<std::vector<std::vector<float>>> OnnxEmbedModel::embed_blocking(const std::vector<std::string>& texts,
                                                                         Stopper* stop) const {
  // The run's options carry the terminate flag that the stopper sets from the caller's side.
  OrtHandle<OrtRunOptions, &OrtApi::ReleaseRunOptions> run;
  if (stop) {
    if (auto e = status_text(ort().CreateRunOptions(&run.p)); !e.empty())
      return unexpected(embed_error("onnxruntime run failed: " + e));
    // Checking the flag and publishing the options under one lock leaves no gap: an earlier
    // give_up is applied here, a later one finds `run_` set.
    std::lock_guard lk(stop->mu_);
    if (stop->given_up_) (void)status_text(ort().RunOptionsSetTerminate(run.p));
    stop->run_ = run.p;
  }
  // Declared after `run`, so it is destroyed first: the stopper forgets the options before they
  // are released, on every return.
  struct Forget {
    Stopper* stop;
    ~Forget() {
      if (!stop) return;
      std::lock_guard lk(stop->mu_);
      stop->run_ = nullptr;
    }
  } forget{stop};
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // Without a limit all texts form one batch. A limit of 0 is raised to 1, since the loop below
  // would otherwise never advance. Ten texts with a limit of 4 run as 4, 4 and 2.
  std::size_t batch = max_batch_size_ ? static_cast<std::size_t>(std::max<std::uint64_t>(*max_batch_size_, 1))
                                      : std::max<std::size_t>(texts.size(), 1);
  const bool with_types = session_->input_names.size() > 2;
  // Describes plain CPU memory, which is where the input vectors below live.
  OrtHandle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo> mem;
  if (auto e = status_text(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem.p)); !e.empty())
    return unexpected(embed_error("ids reshape failed: " + e));

  for (std::size_t start = 0; start < texts.size(); start += batch) {
    // Catches a give-up that falls between two runs, before the next batch is tokenized.
    if (stop && stop->given_up()) return unexpected(embed_error("the call was given up"));
    std::size_t end = std::min(texts.size(), start + batch);
    std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                  texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto encoded = tokenizer_.encode_batch(part);
    if (!encoded) return unexpected(embed_error("tokenize failed: " + encoded.error().message));
    std::vector<tok::Encoding> enc = std::move(*encoded);
    std::size_t rows = enc.size();
    std::size_t L = 0;
    for (const auto& e : enc) L = std::max(L, e.ids.size());
    // Longer texts are cut at max_length_; what lies beyond it doesn't reach the model.
    L = std::min(L, max_length_);
    // Trailing positions that are padding in every row (a tokenizer.json that pads to a fixed length) are left
    // out: they have mask 0 everywhere, so no position attends to them and the pooling skips them; the vectors
    // are the same, and a short text does not pay for the fixed length.
    std::size_t used = 0;
    // Finds the last position that any row attends to. Two rows padded to 128 with 9 and 12 real
    // tokens give 12. Each scan stops at the best so far, as a shorter row can't change the
    // result.
    for (const auto& e : enc)
      for (std::size_t t = std::min(L, e.attention_mask.size()); t > used; --t)
        if (e.attention_mask[t - 1] != 0) {
          used = t;
          break;
        }
    // When every mask is zero the length stays as it was, and the graph still runs on the padding.
    if (used > 0) L = used;
    // Without any tokens there is nothing to run. Zero vectors keep the results lined up with the
    // texts.
    if (L == 0) {
      for (std::size_t i = 0; i < rows; ++i) out.emplace_back(dimensions_, 0.0F);
      continue;
    }
    // Row-major matrices filled with zeros, so a row shorter than L is padded on the right with id
    // 0 and mask 0.
    std::vector<std::int64_t> ids(rows * L, 0), mask(rows * L, 0), types(rows * L, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t n = std::min(L, enc[r].ids.size());
      for (std::size_t t = 0; t < n; ++t) {
        // With L = 12, token 3 of row 1 lands at 1 * 12 + 3 = 15.
        ids[r * L + t] = enc[r].ids[t];
        mask[r * L + t] = enc[r].attention_mask[t];
        types[r * L + t] = enc[r].type_ids[t];
      }
    }
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(L)};
    // These tensors wrap the vectors above without copying them, so the vectors must neither be
    // resized nor destroyed before the run is over.
    OrtHandle<OrtValue, &OrtApi::ReleaseValue> tensors[3];
    std::vector<std::int64_t>* data[3] = {&ids, &mask, &types};
    const char* what[3] = {"ids reshape failed: ", "mask reshape failed: ", "types reshape failed: "};
    std::size_t count = with_types ? 3 : 2;
    for (std::size_t k = 0; k < count; ++k) {
      if (auto e = status_text(ort().CreateTensorWithDataAsOrtValue(
              mem.p, data[k]->data(), data[k]->size() * sizeof(std::int64_t), shape, 2,
              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &tensors[k].p));
          !e.empty())
        return unexpected(embed_error(what[k] + e));
    }
    const char* in_names[3];
    const OrtValue* in_values[3];
    // Values are matched to names purely by position: ids, mask, then types. The graph has to
    // declare its inputs in that order.
    for (std::size_t k = 0; k < count; ++k) {
      in_names[k] = session_->input_names[k].c_str();
      in_values[k] = tensors[k].p;
    }
    if (session_->output_names.empty()) return unexpected(embed_error("onnxruntime run produced no outputs"));
    // Only the first output is requested; further ones are ignored.
    const char* out_name = session_->output_names[0].c_str();
    OrtHandle<OrtValue, &OrtApi::ReleaseValue> output;
    std::string run_error;
    {
      std::lock_guard guard(session_->lock);
      // Without a stopper `run.p` is null, which the runtime takes as default run options. A
      // terminated run comes back as an error status.
      run_error = status_text(ort().Run(session_->session, run.p, in_names, in_values, count, &out_name, 1, &output.p));
    }
    if (!run_error.empty()) return unexpected(embed_error("onnxruntime run failed: " + run_error));
    if (!output.p) return unexpected(embed_error("onnxruntime run produced no outputs"));

    OrtHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo> info;
    if (auto e = status_text(ort().GetTensorTypeAndShape(output.p, &info.p)); !e.empty())
      return unexpected(embed_error("output view failed: " + e));
    ONNXTensorElementDataType type{};
    std::size_t rank = 0;
    if (auto e = status_text(ort().GetTensorElementType(info.p, &type)); !e.empty())
      return unexpected(embed_error("output view failed: " + e));
    // Checked before the data is read through a float pointer, which would misread any other
    // element type.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return unexpected(embed_error("output view failed: the first output is not a tensor of 32-bit floats"));
    if (auto e = status_text(ort().GetDimensionsCount(info.p, &rank)); !e.empty())
      return unexpected(embed_error("output ndim coerce failed: " + e));
    std::vector<std::int64_t> dims(rank);
    if (auto e = status_text(ort().GetDimensions(info.p, dims.data(), rank)); !e.empty())
      return unexpected(embed_error("output ndim coerce failed: " + e));
    float* values = nullptr;
    if (auto e = status_text(ort().GetTensorMutableData(output.p, reinterpret_cast<void**>(&values))); !e.empty())
      return unexpected(embed_error("output view failed: " + e));
    // Has to precede the casts to size_t below, where a negative size would turn into a huge one.
    for (std::int64_t d : dims)
      if (d < 0) return unexpected(embed_error("output ndim coerce failed: negative dimension"));

    std::vector<std::vector<float>> vectors;
    // The graph has already reduced each text to one vector, so the rows are taken as they are and
    // the pooling setting isn't used.
    if (rank == 2) {
      if (static_cast<std::size_t>(dims[0]) != rows)
        return unexpected(embed_error("output ndim coerce failed: the output has another number of rows"));
      std::size_t w = static_cast<std::size_t>(dims[1]);
      for (std::size_t r = 0; r < rows; ++r) vectors.emplace_back(values + r * w, values + (r + 1) * w);
    } else if (rank == 3) {
      // Three dimensions mean rows, tokens and width, so each row still has to be pooled into one
      // vector.
      std::size_t w = static_cast<std::size_t>(dims[2]);
      if (w != dimensions_)
        return unexpected(embed_error("model output hidden size " + std::to_string(w) + " != expected dim " +
                                      std::to_string(dimensions_)));
      std::size_t T = static_cast<std::size_t>(dims[1]);
      // The token count must equal L because the pooling below reads the mask with the same
      // positions.
      if (static_cast<std::size_t>(dims[0]) != rows || T != L)
        return unexpected(embed_error("output ndim coerce failed: the output does not match the input shape"));
      for (std::size_t r = 0; r < rows; ++r) {
        // Start of row r in the flat output: with T = 12 and w = 384, row 1 begins at 4608.
        const float* base = values + r * T * w;
        std::vector<float> v(w, 0.0F);
        if (pooling_ == Pooling::Cls) {
          std::copy(base, base + w, v.begin());
        } else {
          float total = 0.0F;
          // Sums only the positions the mask keeps. For one component with values 2, 4 and 9 and
          // mask 1, 1, 0 the sum is 6 and the total 2, so the mean is 3.
          for (std::size_t t = 0; t < T; ++t) {
            auto m = static_cast<float>(mask[r * L + t]);
            if (m == 0.0F) continue;
            total += m;
            for (std::size_t k = 0; k < w; ++k) v[k] += m * base[t * w + k];
          }
          // The floor avoids dividing by zero: a row whose mask is all zero yields a zero vector
          // instead of NaN.
          float denom = std::max(total, 1e-12F);
          for (float& x : v) x /= denom;
        }
        vectors.push_back(std::move(v));
      }
    } else {
      return unexpected(embed_error("unexpected output rank " + std::to_string(rank) + ", expected 2 or 3"));
    }
    // Applies to both output shapes, so pooled and ready-made vectors leave here normalised alike.
    for (auto& v : vectors) {
      l2_normalize(v);
      out.push_back(std::move(v));
    }
  }
  return out;
}

rt::Task<OnnxResult<std::vector<std::vector<float>>>> OnnxEmbedModel::embed_texts(std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  // Keeps the model, and with it the session and tokenizer, alive in the job even if the caller
  // drops its own reference while the job runs.
  std::shared_ptr<const OnnxEmbedModel> self = shared_from_this();
  // A caller that stops waiting (a cancelled await) stops the session's run and the batches after it.
  struct GiveUpOnExit {
    // Shared with the job, which may still use the stopper after this coroutine's frame is gone.
    std::shared_ptr<Stopper> stop = std::make_shared<Stopper>();
    // Runs after a normal finish too; by then embed_blocking has cleared `run_`, so only the flag
    // is set.
    ~GiveUpOnExit() { stop->give_up(); }
  } gone;
  // The texts move into the job, so it doesn't depend on the caller's frame.
  auto job = [self, batch = std::move(texts), stop = gone.stop]() { return self->embed_blocking(batch, stop.get()); };
  // The session runs one batch at a time on all of the processors it was given.
  auto task = run_gated_on_blocking_pool(self->gate_, std::move(job), [](std::string text) {
    return OnnxEmbedError{OnnxEmbedError::Kind::TaskPanicked, std::move(text)};
  });
  co_return co_await std::move(task);
}

// Hands the task of embed_texts on together with the model id, so both entry points share one path
// to the engine.
rt::Task<llm::LlmResult<llm::EmbeddingResponse>> OnnxEmbedModel::embed(std::vector<std::string> texts) {
  // An empty list answers at once: embed_texts touches neither the engine nor the pool for it.
  return embedding_response(model_id_, "embed", embed_texts(std::move(texts)));
}

}  // namespace drovik::local::onnx
