/*
 * Runs a BERT encoder on the CPU through ggml and yields one hidden vector per token position. A
 * JSON config is parsed and then checked while the weights are copied out of a safetensors file
 * into a buffer the model owns. Each forward pass validates its batch, picks or builds a compute
 * graph for that exact batch shape, fills its inputs and reads the last layer back. Passes on one
 * model share its backend and its small graph cache, so they run one after another under a mutex.
 */
#include "local/tensor/bert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "llm/record_reader.hpp"

#include "local/ggml_library.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::local::tensor {

// The outcome of the first call is kept for the life of the process: a failure is handed to every
// later caller and the preparation is not tried again.
Result<void, std::string> ensure_tensor_backend() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    if (auto ready = prepare_ggml_once(); !ready) {
      error = ready.error();
      return;
    }
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) error = "no CPU backend of the tensor library beside its library";
  });
  if (!error.empty()) return unexpected(error);
  return {};
}

namespace {

// Sizes read as unsigned integers; a value beyond the signed range is kept as its largest value, which the
// builder then refuses as out of range.
llm::DecodeStatus read_size(llm::ValueRef v, std::int64_t& out) {
  std::uint64_t u = 0;
  if (auto st = llm::read_into(v, u); !st) return st;
  out = static_cast<std::int64_t>(std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
  return {};
}

// Accepts only a string from `accepted`; on a failure `out` keeps its earlier value.
llm::DecodeStatus read_choice(llm::ValueRef v, std::span<const std::string_view> accepted, std::string& out) {
  std::string text;
  if (auto st = llm::read_into(v, text); !st) return st;
  if (std::find(accepted.begin(), accepted.end(), text) == accepted.end())
    return unexpected(llm::unknown_variant(text, accepted, v.end_pos()));
  out = std::move(text);
  return {};
}

constexpr std::string_view kActivations[] = {"gelu", "geluapproximate", "relu"};
constexpr std::string_view kPositionKinds[] = {"absolute"};

}  // namespace

Result<BertConfig, std::string> BertConfig::parse(std::string_view text) {
  using llm::Presence;
  // The position of a name in this table is the case number in `read` below, so inserting or
  // reordering a field means renumbering the switch as well.
  static constexpr llm::FieldSpec kFields[] = {
      {"vocab_size"},          {"hidden_size"},        {"num_hidden_layers"},
      {"num_attention_heads"}, {"intermediate_size"},  {"hidden_act"},
      {"hidden_dropout_prob"}, {"max_position_embeddings"}, {"type_vocab_size"},
      {"initializer_range"},   {"layer_norm_eps"},     {"pad_token_id"},
      {"position_embedding_type", Presence::Defaulted}, {"use_cache", Presence::Defaulted},
      {"classifier_dropout", Presence::Defaulted},      {"model_type", Presence::Defaulted}};
  BertConfig c;
  auto read = [&c](std::size_t field, llm::ValueRef v) -> llm::DecodeStatus {
    switch (field) {
      case 0: return read_size(v, c.vocab_size);
      case 1: return read_size(v, c.hidden_size);
      case 2: return read_size(v, c.num_hidden_layers);
      case 3: return read_size(v, c.num_attention_heads);
      case 4: return read_size(v, c.intermediate_size);
      case 5: return read_choice(v, kActivations, c.hidden_act);
      case 6: return llm::read_into(v, c.hidden_dropout_prob);
      case 7: return read_size(v, c.max_position_embeddings);
      case 8: return read_size(v, c.type_vocab_size);
      case 9: return llm::read_into(v, c.initializer_range);
      case 10: return llm::read_into(v, c.layer_norm_eps);
      case 11: return read_size(v, c.pad_token_id);
      case 12: return read_choice(v, kPositionKinds, c.position_embedding_type);
      case 13: return llm::read_into(v, c.use_cache);
      case 14: return llm::read_into(v, c.classifier_dropout);
      default: return llm::read_into(v, c.model_type);
    }
  };
  llm::RecordOptions options;
  options.allow_array = false;
  auto parsed = llm::read_json_text<BertConfig>(text, [&](llm::ValueRef v) -> llm::Decoded<BertConfig> {
    if (auto st = llm::read_record(v, llm::RecordName::structure("Config"), kFields, read, options); !st)
      return unexpected(std::move(st).error());
    return c;
  });
  if (!parsed) return unexpected(std::move(parsed).error().message);
  return std::move(parsed).value();
}

// The weights (_w) and biases (_b) of one encoder layer: the q, k, v and o projections of
// attention, the norm after it, the widening and narrowing steps of the feed-forward part, and its
// norm. The pointers belong to the model's weight context and are not freed here.
struct Layer {
  ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b, *ln1_w, *ln1_b, *i_w, *i_b, *out_w, *out_b, *ln2_w,
      *ln2_b;
};

// The graph of one batch shape, built once and run again for every later batch of that shape, with its own
// context memory and its own compute buffers (its tensors stay placed in them).
struct BertGraph {
  // The batch shape, which is the key the cache in forward looks for.
  std::int64_t count = 0, length = 0;
  // Holds only tensor and graph descriptors, since the context is created without data allocation.
  // `ctx` lives inside this memory, so the vector must not be resized once the context exists.
  std::vector<std::uint8_t> memory;
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_tensor *ids = nullptr, *types = nullptr, *pos = nullptr, *mask = nullptr, *out = nullptr;

  BertGraph() = default;
  // Both handles are raw and freed in the destructor, so a copy would free them twice.
  BertGraph(const BertGraph&) = delete;
  BertGraph& operator=(const BertGraph&) = delete;
  ~BertGraph() {
    if (alloc) ggml_gallocr_free(alloc);
    if (ctx) ggml_free(ctx);
  }
};

struct BertModel::Impl {
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;  // this model's own: a backend runs one graph at a time
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *word, *pos, *type, *ln_w, *ln_b;
  std::vector<Layer> layers;
  void (*set_threads)(ggml_backend_t, int) = nullptr;
  // Sets the backend's abort callback, which every operation of a pass asks; null when the backend has none.
  AbortSetter set_abort = nullptr;
  // One graph run at a time; the graphs of the last few batch shapes, the latest first.
  static constexpr std::size_t kKeptGraphs = 4;
  // Held for a whole pass: it guards `graphs`, `threads`, the backend and the input and output
  // tensors of the kept graphs. These members are mutable because forward is const.
  mutable std::mutex compute;
  mutable std::vector<std::unique_ptr<BertGraph>> graphs;
  // The count last given to the backend. 0 means none yet, and as graph_threads returns at least
  // 1, the first pass sets it whenever the setter exists.
  mutable int threads = 0;

  // The graphs are cleared by hand because members are destroyed only after this body, when the
  // weights and the backend they refer to would already be gone. The backend goes last, after the
  // buffer allocated from it.
  ~Impl() {
    graphs.clear();
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    if (backend) ggml_backend_free(backend);
  }
};

namespace {

// Graph threads for a batch of `tokens` positions: the threads meet after every operation, which costs more
// than it saves on a short batch (and far more on a busy machine, where a waiting thread spins), so one thread
// per 256 positions, at most half the cores.
int graph_threads(std::int64_t tokens) {
  const auto cores = static_cast<std::int64_t>(std::max(rt::available_processors() / 2, 1U));
  // Padding counts as positions. A batch of 8 × 128 = 1024 positions asks for 4 threads, but gets
  // 2 on a machine with 4 processors; 16 × 512 = 8192 positions ask for 32 and are held to 8 at
  // most.
  return static_cast<int>(std::clamp<std::int64_t>(tokens / 256, 1, std::min<std::int64_t>(cores, 8)));
}

}  // namespace

BertModel::BertModel(BertConfig c) : config_(std::move(c)), impl_(std::make_unique<Impl>()) {}
BertModel::~BertModel() = default;

// Works in a fixed order: check the config, describe every weight without data, allocate one
// buffer for all of them, then copy the bytes in. `w` is needed only during the call, since the
// model keeps its own copy.
Result<std::unique_ptr<BertModel>, std::string> BertModel::build(const BertConfig& c, const SafeTensorsFile& w) {
  // Declared first so that it is destroyed last: on an early return the half-built model is freed
  // while this object still exists.
  const GgmlWork work;
  if (!work.admitted()) return unexpected(std::string(GgmlWork::kRefused));
  for (auto [size, key] : {std::pair{c.vocab_size, "vocab_size"}, std::pair{c.hidden_size, "hidden_size"},
                            std::pair{c.num_attention_heads, "num_attention_heads"},
                            std::pair{c.intermediate_size, "intermediate_size"},
                            std::pair{c.max_position_embeddings, "max_position_embeddings"},
                            std::pair{c.type_vocab_size, "type_vocab_size"}})
    if (size <= 0) return unexpected(std::string(key) + " must be positive");
  // Each head takes an equal slice of the hidden vector, for example 384 / 12 = 32 values. The
  // test also refuses a head count larger than the hidden size, since the remainder is then the
  // hidden size itself.
  if (c.hidden_size % c.num_attention_heads != 0)
    return unexpected(std::string("hidden_size is not a multiple of num_attention_heads"));
  if (c.num_hidden_layers > 1024 || c.hidden_size > (1 << 16) || c.intermediate_size > (1 << 18) ||
      c.vocab_size > (1LL << 31) || c.max_position_embeddings > (1LL << 31) || c.type_vocab_size > (1LL << 31))
    return unexpected(std::string("sizes out of range"));
  if (c.position_embedding_type != "absolute")
    return unexpected("unsupported position_embedding_type " + c.position_embedding_type);
  if (auto b = ensure_tensor_backend(); !b) return unexpected(b.error());
  std::unique_ptr<BertModel> m(new BertModel(c));
  Impl& im = *m->impl_;
  // Five embedding tensors and sixteen per layer, so 6 layers make 101. The count must follow any
  // tensor added below, because it sizes the context, with room for 8 more. The final `true` stops
  // ggml from allocating data there.
  const std::size_t n_tensors = 5 + 16 * static_cast<std::size_t>(c.num_hidden_layers);
  ggml_init_params params{ggml_tensor_overhead() * (n_tensors + 8), nullptr, true};
  im.ctx = ggml_init(params);
  if (!im.ctx) return unexpected(std::string("cannot create the weight context"));

  // Pairs each described tensor with its source in the file, because bytes can be copied only once
  // the buffer exists.
  struct Pending {
    ggml_tensor* t;
    const SafeTensor* src;
  };
  std::vector<Pending> pending;
  std::string error;
  // A weight of shape rows × cols (cols the fastest axis, as the file stores it), or a vector of cols.
  auto weight = [&](const std::string& name, std::int64_t rows, std::int64_t cols) -> ggml_tensor* {
    // The first failure is kept and turns all later calls into no-ops, so the long list of weights
    // below needs a single check at its end.
    if (!error.empty()) return nullptr;
    const SafeTensor* t = w.find(name);
    // Some checkpoints store the encoder under a "bert." prefix. The plain name wins when both are
    // present, and error texts use the plain name.
    if (!t) t = w.find("bert." + name);
    if (!t) {
      error = "missing tensor " + name;
      return nullptr;
    }
    // `rows` of 0 stands for a vector, as used for biases and norms.
    std::vector<std::int64_t> want = rows ? std::vector<std::int64_t>{rows, cols} : std::vector<std::int64_t>{cols};
    if (t->dtype != "F32") {
      error = "tensor " + name + " has dtype " + t->dtype + ", F32 expected";
      return nullptr;
    }
    if (t->shape != want) {
      error = "tensor " + name + " has an unexpected shape";
      return nullptr;
    }
    // ggml names the fastest axis first, the reverse of the file's shape: a file shape of [1000,
    // 384] becomes [384, 1000] here. The memory layout is the same, so the bytes are copied
    // without transposing.
    ggml_tensor* g = rows ? ggml_new_tensor_2d(im.ctx, GGML_TYPE_F32, cols, rows)
                          : ggml_new_tensor_1d(im.ctx, GGML_TYPE_F32, cols);
    pending.push_back({g, t});
    return g;
  };
  const std::int64_t W = c.hidden_size, I = c.intermediate_size;
  im.word = weight("embeddings.word_embeddings.weight", c.vocab_size, W);
  im.pos = weight("embeddings.position_embeddings.weight", c.max_position_embeddings, W);
  im.type = weight("embeddings.token_type_embeddings.weight", c.type_vocab_size, W);
  im.ln_w = weight("embeddings.LayerNorm.weight", 0, W);
  im.ln_b = weight("embeddings.LayerNorm.bias", 0, W);
  for (std::int64_t l = 0; l < c.num_hidden_layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    Layer L{};
    L.q_w = weight(p + "attention.self.query.weight", W, W);
    L.q_b = weight(p + "attention.self.query.bias", 0, W);
    L.k_w = weight(p + "attention.self.key.weight", W, W);
    L.k_b = weight(p + "attention.self.key.bias", 0, W);
    L.v_w = weight(p + "attention.self.value.weight", W, W);
    L.v_b = weight(p + "attention.self.value.bias", 0, W);
    L.o_w = weight(p + "attention.output.dense.weight", W, W);
    L.o_b = weight(p + "attention.output.dense.bias", 0, W);
    L.ln1_w = weight(p + "attention.output.LayerNorm.weight", 0, W);
    L.ln1_b = weight(p + "attention.output.LayerNorm.bias", 0, W);
    L.i_w = weight(p + "intermediate.dense.weight", I, W);
    L.i_b = weight(p + "intermediate.dense.bias", 0, I);
    L.out_w = weight(p + "output.dense.weight", W, I);
    L.out_b = weight(p + "output.dense.bias", 0, W);
    L.ln2_w = weight(p + "output.LayerNorm.weight", 0, W);
    L.ln2_b = weight(p + "output.LayerNorm.bias", 0, W);
    im.layers.push_back(L);
  }
  // Must come before the allocation: after a failure some of the pointers collected above are
  // null.
  if (!error.empty()) return unexpected(error);
  im.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (!im.backend) return unexpected(std::string("no CPU backend of the tensor library beside its library"));
  // The two setters are looked up by name in the backend's registry entry. Without the thread
  // setter, forward leaves the backend's own thread count alone.
  if (ggml_backend_dev_t dev = ggml_backend_get_device(im.backend)) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    im.set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr);
    im.set_abort = reinterpret_cast<AbortSetter>(
        reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback") : nullptr);
  }
  // A pass under way when the process exits stops at its next operation.
  if (im.set_abort) im.set_abort(im.backend, &GivenUpCheck::abort_callback, nullptr);
  // Places every tensor described in the context so far, so all weights must have been created by
  // now; the copy below needs this storage.
  im.buffer = ggml_backend_alloc_ctx_tensors(im.ctx, im.backend);
  if (!im.buffer) return unexpected(std::string("cannot allocate the weights"));
  for (const Pending& p : pending) ggml_backend_tensor_set(p.t, p.src->data, 0, p.src->size);
  return m;
}

// Returns count × length × hidden_size floats, without pooling: the vector of position t in
// sequence b starts at (b * length + t) * hidden_size. Padding positions have vectors too, so the
// caller has to leave them out by its mask.
Result<std::vector<float>, std::string> BertModel::forward(const BertBatch& batch,
                                                          const std::function<bool()>& given_up) const {
  const GgmlWork work;
  if (!work.admitted()) return unexpected(std::string(GgmlWork::kRefused));
  const BertConfig& c = config_;
  const std::int64_t B = batch.count, L = batch.length;
  const auto n = static_cast<std::size_t>(B * L);
  if (B <= 0 || L <= 0 || batch.ids.size() != n || batch.types.size() != n || batch.positions.size() != n ||
      batch.mask.size() != n)
    return unexpected(std::string("empty or mismatched input"));
  // Checked here because ggml answers an out-of-range row index with an assertion that ends the
  // process, not with an error. Padding entries are looked up too, so they must also hold valid
  // values.
  for (std::size_t i = 0; i < n; ++i) {
    if (batch.ids[i] < 0 || batch.ids[i] >= c.vocab_size)
      return unexpected("token id " + std::to_string(batch.ids[i]) + " out of range");
    if (batch.types[i] < 0 || batch.types[i] >= c.type_vocab_size)
      return unexpected(std::string("token type id out of range"));
    if (batch.positions[i] < 0 || batch.positions[i] >= c.max_position_embeddings)
      return unexpected("sequence longer than " + std::to_string(c.max_position_embeddings) + " positions");
  }
  // Additive attention mask [key, query, 1, sequence]: a padding key is -inf for every query of its sequence.
  std::vector<float> mask(n * static_cast<std::size_t>(L));
  // For a sequence of length 3 with mask 1 1 0, each of its three query rows becomes 0, 0, -inf.
  // The size grows with the square of the length: 8 sequences of 512 take 2,097,152 floats. It is
  // filled before the lock is taken, so other passes are not held up.
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t q = 0; q < L; ++q)
      for (std::int64_t k = 0; k < L; ++k)
        mask[static_cast<std::size_t>((b * L + q) * L + k)] =
            batch.mask[static_cast<std::size_t>(b * L + k)] ? 0.0F : -INFINITY;

  const Impl& im = *impl_;
  // Kept until the output has been copied out, because another pass of the same shape would
  // overwrite the same tensors.
  std::lock_guard guard(im.compute);
  // Only an exact match serves: a graph for 8 × 128 is not used for 8 × 127.
  auto kept = std::find_if(im.graphs.begin(), im.graphs.end(),
                           [&](const std::unique_ptr<BertGraph>& k) { return k->count == B && k->length == L; });
  if (kept == im.graphs.end()) {
    auto built = build_graph(B, L);
    if (!built) return unexpected(built.error());
    // The last entry is the one unused for longest. It is dropped only after the new graph was
    // built, so a failed build leaves the cache as it was.
    if (im.graphs.size() == Impl::kKeptGraphs) im.graphs.pop_back();
    im.graphs.insert(im.graphs.begin(), std::move(built).value());
  } else {
    // Moves the hit to the front and keeps the order of the others: with a, b, c kept and c
    // wanted, the result is c, a, b.
    std::rotate(im.graphs.begin(), kept, kept + 1);
  }
  const BertGraph& g = *im.graphs.front();
  // All four inputs are written on every pass, since a kept graph may still hold those of an
  // earlier batch or of a pass that was given up.
  ggml_backend_tensor_set(g.ids, batch.ids.data(), 0, n * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.types, batch.types.data(), 0, n * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.pos, batch.positions.data(), 0, n * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
  if (const int t = graph_threads(B * L); im.set_threads && t != im.threads) {
    im.set_threads(im.backend, t);
    im.threads = t;
  }
  // The pass stops at its next operation once the caller gives it up.
  if (auto done = compute_graph(im.backend, g.gf, im.set_abort, given_up); !done) return unexpected(done.error());
  std::vector<float> out(n * static_cast<std::size_t>(c.hidden_size));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// Only describes the computation and reserves its memory; nothing is computed until forward runs
// the graph. The nodes point at the model's weight tensors, so a graph must not outlive its model.
// On failure the unique_ptr frees whatever was created.
Result<std::unique_ptr<BertGraph>, std::string> BertModel::build_graph(std::int64_t B, std::int64_t L) const {
  const BertConfig& c = config_;
  const Impl& im = *impl_;
  const std::int64_t W = c.hidden_size, H = c.num_attention_heads, D = W / H;
  const auto eps = static_cast<float>(c.layer_norm_eps);
  constexpr std::size_t kNodes = 4096;

  auto g = std::make_unique<BertGraph>();
  g->memory.resize(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false));
  ggml_init_params params{g->memory.size(), g->memory.data(), true};
  g->ctx = ggml_init(params);
  ggml_context* ctx = g->ctx;
  if (!ctx) return unexpected(std::string("cannot create the graph context"));
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kNodes, false);

  ggml_tensor* t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B * L);
  ggml_tensor* t_types = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B * L);
  ggml_tensor* t_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B * L);
  // The third axis is 1 so that one mask per sequence is broadcast over all heads.
  ggml_tensor* t_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, L, 1, B);
  // Marks them for the graph allocator, which then gives the inputs addresses that do not overlap,
  // so all four can be filled before the run.
  for (ggml_tensor* t : {t_ids, t_types, t_pos, t_mask}) ggml_set_input(t);

  // ggml_norm brings each position's vector to mean 0 and variance 1; `w` and `b` are the learned
  // scale and shift.
  auto norm = [&](ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
  };
  // The weight must be the first operand: ggml multiplies [in, out] by [in, N] to give [out, N].
  // The bias is broadcast over all N positions.
  auto linear = [&](ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) { return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b); };
  // [W, L·B] -> [D, L, H, B]
  auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, ggml_reshape_4d(ctx, t, D, H, L, B), 0, 2, 1, 3); };

  // The sequences of the batch lie end to end as one list of L·B positions; they are separated
  // again only inside attention.
  ggml_tensor* x = ggml_add(ctx, ggml_add(ctx, ggml_get_rows(ctx, im.word, t_ids), ggml_get_rows(ctx, im.type, t_types)),
                            ggml_get_rows(ctx, im.pos, t_pos));  // [W, L·B]
  x = norm(x, im.ln_w, im.ln_b);
  // Divides the attention scores by the root of the head width, so a width of 64 gives 0.125.
  const float scale = 1.0F / std::sqrt(static_cast<float>(D));
  for (const Layer& ly : im.layers) {
    ggml_tensor* q = heads(linear(x, ly.q_w, ly.q_b));
    ggml_tensor* k = heads(linear(x, ly.k_w, ly.k_b));
    // The positions are put on the first axis so that the product with the attention weights sums
    // over the keys. The copy is needed because ggml_mul_mat refuses a transposed first operand.
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, linear(x, ly.v_w, ly.v_b), D, H, L, B), 1, 2,
                                                 0, 3));                                    // [L, D, H, B]
    // The product sums over D and leaves one score per key and query. Scaling and mask are applied
    // before the softmax over the keys, so a key at -inf gets weight 0.
    ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), t_mask, scale, 0.0F);  // [Lk, Lq, H, B]
    ggml_tensor* kqv = ggml_mul_mat(ctx, v, kq);                                             // [D, Lq, H, B]
    // Brings the heads of a position next to each other again, then copies to contiguous memory so
    // that H slices of D merge into one vector of W.
    ggml_tensor* att = ggml_cont_2d(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3), W, L * B);
    // The layer's input is added back before normalising, and the feed-forward part below does the
    // same; swapping the two steps would not match weights trained in this order.
    x = norm(ggml_add(ctx, linear(att, ly.o_w, ly.o_b), x), ly.ln1_w, ly.ln1_b);
    ggml_tensor* hmid = linear(x, ly.i_w, ly.i_b);
    // "gelu" is the exact (erf) form, "geluapproximate" the tanh approximation.
    hmid = c.hidden_act == "relu" ? ggml_relu(ctx, hmid) : c.hidden_act == "gelu" ? ggml_gelu_erf(ctx, hmid)
                                                                                   : ggml_gelu(ctx, hmid);
    x = norm(ggml_add(ctx, linear(hmid, ly.out_w, ly.out_b), x), ly.ln2_w, ly.ln2_b);
  }
  // Keeps the allocator from reusing this tensor's memory, so that forward can still read it after
  // the run.
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);

  g->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(im.backend));
  // Assigns memory to every tensor of the graph once, and later passes reuse that placement. The
  // weights already have their buffer and stay where they are.
  if (!g->alloc || !ggml_gallocr_alloc_graph(g->alloc, gf)) return unexpected(std::string("cannot allocate the graph"));
  g->count = B;
  g->length = L;
  g->gf = gf;
  g->ids = t_ids;
  g->types = t_types;
  g->pos = t_pos;
  g->mask = t_mask;
  g->out = x;
  return g;
}

}  // namespace drovik::local::tensor
