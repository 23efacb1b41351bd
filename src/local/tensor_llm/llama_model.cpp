#include "local/tensor_llm/llama_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>

#include "local/ggml_library.hpp"
#include "local/llama_cpp/gguf_check.hpp"
#include "runtime/thread_name.hpp"

namespace drovik::local::tensor_llm {

namespace {

struct Layer {
  ggml_tensor *attn_norm, *wq, *wk, *wv, *wo, *ffn_norm, *gate, *up, *down;
  // The matrices that read the same input, joined into one (their rows one after the other) where they share a
  // type: [E, Q + 2 KV] and [E, 2 F]; null where they do not.
  ggml_tensor *wqkv, *gate_up;
};

std::string shape_text(const ggml_tensor* t) {
  std::string s = "[";
  for (int d = 0; d < ggml_n_dims(t); ++d) s += (d ? ", " : "") + std::to_string(t->ne[d]);
  return s + "]";
}

std::uint64_t element_count(const ggml_tensor* t) {
  std::uint64_t n = 1;
  for (int d = 0; d < GGML_MAX_DIMS; ++d) n *= static_cast<std::uint64_t>(t->ne[d]);
  return n;
}

// The CPU backend's functions for its threads, which it gives out by name only.
struct CpuThreadApi {
  void (*set_threads)(ggml_backend_t, int) = nullptr;
  void (*set_pool)(ggml_backend_t, ggml_threadpool_t) = nullptr;
  ggml_threadpool_t (*pool_new)(ggml_threadpool_params*) = nullptr;
  void (*pool_free)(ggml_threadpool_t) = nullptr;
  AbortSetter set_abort = nullptr;
};

CpuThreadApi cpu_thread_api(ggml_backend_t backend) {
  CpuThreadApi a;
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
  if (!reg) return a;
  auto get = [reg](const char* name) { return ggml_backend_reg_get_proc_address(reg, name); };
  a.set_threads = reinterpret_cast<decltype(a.set_threads)>(get("ggml_backend_set_n_threads"));
  a.set_pool = reinterpret_cast<decltype(a.set_pool)>(get("ggml_backend_cpu_set_threadpool"));
  a.pool_new = reinterpret_cast<decltype(a.pool_new)>(get("ggml_threadpool_new"));
  a.pool_free = reinterpret_cast<decltype(a.pool_free)>(get("ggml_threadpool_free"));
  a.set_abort = reinterpret_cast<decltype(a.set_abort)>(get("ggml_backend_set_abort_callback"));
  if (!a.set_pool || !a.pool_new || !a.pool_free) a.set_pool = nullptr, a.pool_new = nullptr, a.pool_free = nullptr;
  return a;
}

// Every pass reads all the weights, and every token the cache up to its position: on 2 MiB pages a walk through
// them takes a small fraction of the address translations it takes on 4 KiB ones. The llama.cpp engine reads the
// same file through its mapping of it, which lies on large pages only as far as the page cache holds the file in
// large folios (a part of it, which varies from machine to machine and from run to run). A buffer is advised before
// its first write, so that the kernel, where it gives huge pages to advised ranges, faults them in as such; elsewhere
// the advice changes nothing.
void advise_huge_pages(ggml_backend_buffer_t buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto base = reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer));
  const std::uintptr_t begin = (base + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (base + ggml_backend_buffer_get_size(buffer)) & ~(kHugePage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The buffer types of the processor's own matrix kernels (AMX tiles, weights repacked for wider vector
// instructions), best first, which the device offers beside its plain buffers; none where it offers none.
std::vector<ggml_backend_buffer_type_t> extra_weight_types(ggml_backend_dev_t dev) {
  std::vector<ggml_backend_buffer_type_t> out;
  ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
  if (!reg) return out;
  auto get = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  if (!get) return out;
  for (ggml_backend_buffer_type_t* t = get(dev); t && *t; ++t) out.push_back(*t);
  return out;
}

// Whether the device multiplies by `weight` held in a buffer of type `buft` (asked with a product of the shape a
// prompt gives: the kernels of these buffer types take only some weight types and shapes).
// A matrix whose rows hold a single block of its type is left to the plain kernels: the AMX kernels take it but
// multiply it wrongly by 32 rows or more (a prompt's logits came out far off, or not a number).
bool multiplies_from(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft, ggml_tensor* weight) {
  if (weight->ne[0] <= ggml_blck_size(weight->type)) return false;
  ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (!ctx) return false;
  ggml_tensor* rows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, weight->ne[0], 512);
  ggml_tensor* op = ggml_mul_mat(ctx, weight, rows);
  ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
  bool ok = false;
  if (probe) {
    ggml_backend_buffer_t held = weight->buffer;
    weight->buffer = probe;
    ok = ggml_backend_dev_supports_op(dev, op);
    weight->buffer = held;
    ggml_backend_buffer_free(probe);
  }
  ggml_free(ctx);
  return ok;
}

}  // namespace

struct LlamaModel::Impl {
  ggml_backend_t backend = nullptr;
  gguf_context* gguf = nullptr;
  ggml_context* weights = nullptr;  // the tensors of the file, in their stored types
  ggml_backend_buffer_t weight_buf = nullptr;
  std::vector<ggml_backend_buffer_t> kernel_bufs;  // matrices in the buffer types of the processor's own kernels
  ggml_context* shared_ctx = nullptr;  // the output matrix's own copy of a shared embedding matrix, joined matrices
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  ggml_tensor *tok_embd = nullptr, *out_norm = nullptr, *output = nullptr;
  std::vector<Layer> layers;
  // Keys and values as [head_dim, heads_kv, context] per layer: the fused attention reads both in place, one row
  // per position and head. Half precision, as llama.cpp keeps them (a token's pass reads half the bytes), unless
  // the model's matrices are float32: its logits then stay those of float32 arithmetic.
  std::vector<ggml_tensor*> k_cache, v_cache;
  ggml_gallocr_t alloc = nullptr;
  std::vector<std::uint8_t> graph_mem;  // the graph context's memory, kept between passes
  // The graph's worker threads, kept for the model's life: without a pool of its own the library starts and
  // joins them at every pass, which for one token costs more than the pass. Idle, they sleep.
  ggml_threadpool_t pool = nullptr;
  void (*pool_free)(ggml_threadpool_t) = nullptr;
  // Sets the backend's abort callback, which every operation of a pass asks; null when the backend has none.
  AbortSetter set_abort = nullptr;

  ~Impl() {
    if (alloc) ggml_gallocr_free(alloc);
    if (cache_buf) ggml_backend_buffer_free(cache_buf);
    if (cache_ctx) ggml_free(cache_ctx);
    if (shared_ctx) ggml_free(shared_ctx);
    if (weight_buf) ggml_backend_buffer_free(weight_buf);
    for (ggml_backend_buffer_t b : kernel_bufs) ggml_backend_buffer_free(b);
    if (weights) ggml_free(weights);
    if (gguf) gguf_free(gguf);
    if (backend) ggml_backend_free(backend);
    if (pool) pool_free(pool);
  }
};

LlamaModel::LlamaModel() : impl_(std::make_unique<Impl>()) {}
LlamaModel::~LlamaModel() = default;

Result<std::unique_ptr<LlamaModel>, LlamaLoadError> LlamaModel::load(const std::filesystem::path& path,
                                                                    std::size_t context_length,
                                                                    const std::function<bool()>& given_up) {
  using Stage = LlamaLoadError::Stage;
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return unexpected(LlamaLoadError{Stage::Open, "cannot open " + path.string() + ": " + std::strerror(errno)});
  }
  if (auto ready = prepare_ggml_once(); !ready) return unexpected(LlamaLoadError{Stage::Open, ready.error()});
  const GgmlWork work;
  if (!work.admitted()) return unexpected(LlamaLoadError{Stage::Open, GgmlWork::kRefused});
  if (auto problem = llama_cpp::check_gguf_file(path)) {
    if (problem->not_gguf) return unexpected(LlamaLoadError{Stage::Parse, "not a GGUF file (" + problem->what + ")"});
    return unexpected(LlamaLoadError{problem->model ? Stage::Build : Stage::Parse, path.string() + ": " + problem->what});
  }
  auto fail = [](std::string text) { return unexpected(LlamaLoadError{Stage::Build, std::move(text)}); };
  if (context_length == 0 || context_length > (1U << 20))
    return fail(std::string("context length out of range"));
  std::unique_ptr<LlamaModel> m(new LlamaModel());
  Impl& im = *m->impl_;
  m->context_ = context_length;

  gguf_init_params params{true, &im.weights};
  im.gguf = gguf_init_from_file(path.c_str(), params);
  if (!im.gguf || !im.weights) return unexpected(LlamaLoadError{Stage::Parse, "the tensor library cannot read the file"});
  const gguf_context* g = im.gguf;

  std::string error;
  auto key = [&](const std::string& name) { return gguf_find_key(g, name.c_str()); };
  auto integer = [&](const std::string& name, bool required, std::int64_t fallback) -> std::int64_t {
    const std::int64_t id = key(name);
    if (id < 0) {
      if (required && error.empty()) error = "missing metadata key " + name;
      return fallback;
    }
    switch (gguf_get_kv_type(g, id)) {
      case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
      case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
      case GGUF_TYPE_UINT64: return static_cast<std::int64_t>(std::min<std::uint64_t>(gguf_get_val_u64(g, id), INT64_MAX));
      case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
      case GGUF_TYPE_UINT16: return gguf_get_val_u16(g, id);
      default:
        if (error.empty()) error = "metadata key " + name + " is not an integer";
        return fallback;
    }
  };
  auto real = [&](const std::string& name, float fallback) -> float {
    const std::int64_t id = key(name);
    if (id < 0) return fallback;
    if (gguf_get_kv_type(g, id) == GGUF_TYPE_FLOAT32) return gguf_get_val_f32(g, id);
    if (gguf_get_kv_type(g, id) == GGUF_TYPE_FLOAT64) return static_cast<float>(gguf_get_val_f64(g, id));
    if (error.empty()) error = "metadata key " + name + " is not a number";
    return fallback;
  };

  const std::int64_t arch = key("general.architecture");
  if (arch < 0 || gguf_get_kv_type(g, arch) != GGUF_TYPE_STRING)
    return fail(std::string("missing metadata key general.architecture"));
  const std::string arch_name = gguf_get_val_str(g, arch);
  if (arch_name != "llama") return fail("unsupported architecture " + arch_name + " (llama expected)");

  LlamaHyper& h = m->hyper_;
  h.layers = integer("llama.block_count", true, 0);
  h.embed = integer("llama.embedding_length", true, 0);
  h.heads = integer("llama.attention.head_count", true, 0);
  h.heads_kv = integer("llama.attention.head_count_kv", false, h.heads);
  h.feed_forward = integer("llama.feed_forward_length", true, 0);
  h.rope_base = real("llama.rope.freq_base", 10000.0F);
  h.rms_eps = real("llama.attention.layer_norm_rms_epsilon", 1e-5F);
  const std::int64_t experts = integer("llama.expert_count", false, 0);
  if (!error.empty()) return fail(error);
  if (h.layers <= 0 || h.layers > 1024 || h.embed <= 0 || h.embed > (1 << 16) || h.heads <= 0 ||
      h.heads_kv <= 0 || h.feed_forward <= 0 || h.feed_forward > (1 << 20))
    return fail(std::string("model sizes out of range"));
  if (h.embed % h.heads != 0) return fail(std::string("embedding length is not a multiple of the head count"));
  if (h.heads % h.heads_kv != 0)
    return fail(std::string("head count is not a multiple of the key/value head count"));
  if (experts > 0) return fail(std::string("mixture-of-experts models are not supported"));
  const std::int64_t head_dim = h.embed / h.heads;
  h.rope_dims = integer("llama.rope.dimension_count", false, head_dim);
  if (h.rope_dims <= 0 || h.rope_dims > head_dim || h.rope_dims % 2 != 0)
    return fail(std::string("rope dimension count out of range"));
  if (!(h.rms_eps > 0.0F) || !std::isfinite(h.rope_base) || h.rope_base <= 0.0F)
    return fail(std::string("normalisation epsilon or rope base out of range"));

  // A tensor of the llama layout with the dimensions (fastest first) its role implies; norms must be F32.
  auto tensor = [&](const std::string& name, std::vector<std::int64_t> ne, bool f32_only,
                    bool optional = false) -> ggml_tensor* {
    if (!error.empty()) return nullptr;
    ggml_tensor* t = ggml_get_tensor(im.weights, name.c_str());
    if (!t) {
      if (!optional) error = "missing tensor " + name;
      return nullptr;
    }
    bool ok = ggml_n_dims(t) <= static_cast<int>(ne.size());
    for (std::size_t d = 0; ok && d < ne.size(); ++d) ok = t->ne[d] == ne[d];
    for (std::size_t d = ne.size(); ok && d < GGML_MAX_DIMS; ++d) ok = t->ne[d] == 1;
    if (!ok) {
      error = "tensor " + name + " has the shape " + shape_text(t);
      return nullptr;
    }
    if (f32_only && t->type != GGML_TYPE_F32) {
      error = "tensor " + name + " has the type " + ggml_type_name(t->type) + ", F32 expected";
      return nullptr;
    }
    return t;
  };
  ggml_tensor* embd = ggml_get_tensor(im.weights, "token_embd.weight");
  if (!embd) return fail(std::string("missing tensor token_embd.weight"));
  h.vocab = embd->ne[1];
  if (h.vocab <= 0 || h.vocab > (1 << 24)) return fail(std::string("vocabulary size out of range"));
  const std::int64_t E = h.embed, Q = h.heads * head_dim, KV = h.heads_kv * head_dim, F = h.feed_forward;
  im.tok_embd = tensor("token_embd.weight", {E, h.vocab}, false);
  for (std::int64_t l = 0; l < h.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    Layer L{};
    L.attn_norm = tensor(p + "attn_norm.weight", {E}, true);
    L.wq = tensor(p + "attn_q.weight", {E, Q}, false);
    L.wk = tensor(p + "attn_k.weight", {E, KV}, false);
    L.wv = tensor(p + "attn_v.weight", {E, KV}, false);
    L.wo = tensor(p + "attn_output.weight", {Q, E}, false);
    L.ffn_norm = tensor(p + "ffn_norm.weight", {E}, true);
    L.gate = tensor(p + "ffn_gate.weight", {E, F}, false);
    L.up = tensor(p + "ffn_up.weight", {E, F}, false);
    L.down = tensor(p + "ffn_down.weight", {F, E}, false);
    im.layers.push_back(L);
  }
  im.out_norm = tensor("output_norm.weight", {E}, true);
  // Without its own output matrix the model shares the embedding matrix.
  im.output = tensor("output.weight", {E, h.vocab}, false, true);
  if (!error.empty()) return fail(error);
  if (!im.output) im.output = im.tok_embd;

  im.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (!im.backend) return fail(std::string("no CPU backend of the tensor library beside its library"));
  // The matrices go where the processor's own kernels read them (as llama.cpp places them: its prompt and token
  // rates on such a processor come from these), the rest, and every matrix no such kernel takes, into one plain
  // buffer. The embedding matrix stays plain: rows are looked up in it, which those layouts do not serve. A model
  // whose output shares it gets a second copy for the logits where such a kernel takes it (llama.cpp keeps one
  // too): the logits are the largest product of a token's pass.
  ggml_tensor* shared_output = nullptr;
  // A layer's query, key and value matrices read the same normalised input, and so do its gate and up matrices:
  // each group becomes one product, one operation (and one meeting of the threads) where there were three or two,
  // whose rows are those of the parts, each computed as before. The parts themselves get no memory.
  struct Joined {
    ggml_tensor* whole;
    std::vector<ggml_tensor*> parts;
  };
  std::vector<Joined> joined;
  {
    ggml_init_params sp{ggml_tensor_overhead() * (1 + 2 * im.layers.size()), nullptr, true};
    if (!(im.shared_ctx = ggml_init(sp))) return fail(std::string("cannot create the output context"));
    for (Layer& L : im.layers) {
      if (L.wq->type == L.wk->type && L.wq->type == L.wv->type) {
        L.wqkv = ggml_new_tensor_2d(im.shared_ctx, L.wq->type, E, Q + 2 * KV);
        joined.push_back({L.wqkv, {L.wq, L.wk, L.wv}});
      }
      if (L.gate->type == L.up->type) {
        L.gate_up = ggml_new_tensor_2d(im.shared_ctx, L.gate->type, E, 2 * F);
        joined.push_back({L.gate_up, {L.gate, L.up}});
      }
    }
  }
  {
    ggml_backend_dev_t dev = ggml_backend_get_device(im.backend);
    // Every tensor that needs memory: the matrices first, in the order the kernels' buffers are offered them.
    std::vector<ggml_tensor*> mats;
    for (const Layer& L : im.layers) {
      if (L.wqkv) {
        mats.push_back(L.wqkv);
      } else {
        for (ggml_tensor* t : {L.wq, L.wk, L.wv}) mats.push_back(t);
      }
      mats.push_back(L.wo);
      if (L.gate_up) {
        mats.push_back(L.gate_up);
      } else {
        for (ggml_tensor* t : {L.gate, L.up}) mats.push_back(t);
      }
      mats.push_back(L.down);
    }
    if (im.output != im.tok_embd) {
      mats.push_back(im.output);
    } else {
      shared_output = ggml_new_tensor_2d(im.shared_ctx, im.tok_embd->type, E, h.vocab);
      mats.push_back(shared_output);
    }
    // One buffer of `buft` for the tensors of `ts` it takes (each taken one becomes null); false when it cannot
    // be allocated.
    auto place = [&](ggml_backend_buffer_type_t buft, std::vector<ggml_tensor*>& ts, auto takes) {
      std::vector<ggml_tensor*> here;
      std::size_t bytes = 0;
      const std::size_t align = ggml_backend_buft_get_alignment(buft);
      for (ggml_tensor*& t : ts) {
        if (!t || !takes(t)) continue;
        bytes += (ggml_backend_buft_get_alloc_size(buft, t) + align - 1) / align * align;
        here.push_back(t);
        t = nullptr;
      }
      if (here.empty()) return true;
      ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, bytes + align);
      if (!buf) return false;
      im.kernel_bufs.push_back(buf);
      ggml_tallocr at = ggml_tallocr_new(buf);
      for (ggml_tensor* t : here)
        if (ggml_tallocr_alloc(&at, t) != GGML_STATUS_SUCCESS) return false;
      return true;
    };
    for (ggml_backend_buffer_type_t buft : extra_weight_types(dev))
      if (!place(buft, mats, [&](ggml_tensor* t) { return multiplies_from(dev, buft, t); }))
        return fail(std::string("cannot allocate the weights"));
    // The rest into one plain buffer: what no such kernel took, the embedding matrix and the norms (a shared
    // output's copy only where a kernel took it: else the embedding matrix serves the logits too).
    if (shared_output && shared_output->buffer) im.output = shared_output;
    for (ggml_tensor*& t : mats)
      if (t == shared_output) t = nullptr;
    std::vector<ggml_tensor*> parts;
    for (const Joined& j : joined) parts.insert(parts.end(), j.parts.begin(), j.parts.end());
    for (std::int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
      ggml_tensor* t = ggml_get_tensor(im.weights, gguf_get_tensor_name(g, i));
      if (t && !t->buffer && std::find(mats.begin(), mats.end(), t) == mats.end() &&
          std::find(parts.begin(), parts.end(), t) == parts.end())
        mats.push_back(t);
    }
    const std::size_t kernel_buf_count = im.kernel_bufs.size();
    if (!place(ggml_backend_get_default_buffer_type(im.backend), mats, [](ggml_tensor*) { return true; }) ||
        im.kernel_bufs.size() == kernel_buf_count)
      return fail(std::string("cannot allocate the weights"));
    im.weight_buf = im.kernel_bufs.back();
    im.kernel_bufs.pop_back();
  }
  advise_huge_pages(im.weight_buf);
  std::uint64_t param_count = 0;
  for (std::int64_t i = 0; i < gguf_get_n_tensors(g); ++i)
    if (const ggml_tensor* t = ggml_get_tensor(im.weights, gguf_get_tensor_name(g, i))) param_count += element_count(t);
  const CpuThreadApi threads = cpu_thread_api(im.backend);
  const int n_threads = compute_threads(param_count);
  if (threads.set_threads) threads.set_threads(im.backend, n_threads);
  // A pass under way when the process exits stops at its next operation.
  if ((im.set_abort = threads.set_abort)) im.set_abort(im.backend, &GivenUpCheck::abort_callback, nullptr);
  if (n_threads > 1 && threads.pool_new) {
    ggml_threadpool_params pp = ggml_threadpool_params_default(n_threads);
    const rt::ThreadNameGuard named("drovik-tensor");  // the pool's threads take this name
    if ((im.pool = threads.pool_new(&pp))) {
      im.pool_free = threads.pool_free;
      threads.set_pool(im.backend, im.pool);
    }
  }

  // The weights, read from the data section (every extent was checked against the file above).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail("cannot reopen " + path.string());
  const std::size_t data = gguf_get_data_offset(g);
  std::vector<char> staging;
  std::vector<std::size_t> file_at(static_cast<std::size_t>(gguf_get_n_tensors(g)));
  // Appends the data of `t` (the tensor of directory entry `i`) to the staging area.
  const std::string kGivenUp = "the load was given up";
  auto read = [&](std::int64_t i, const ggml_tensor* t) {
    if (given_up && given_up()) return false;
    const std::size_t bytes = ggml_nbytes(t), have = staging.size();
    staging.resize(have + bytes);
    return std::fseek(f.get(), static_cast<long>(data + gguf_get_tensor_offset(g, i)), SEEK_SET) == 0 &&
           std::fread(staging.data() + have, 1, bytes, f.get()) == bytes;
  };
  std::vector<std::pair<const ggml_tensor*, std::int64_t>> entry;  // the directory entry of every tensor
  for (std::int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    ggml_tensor* t = ggml_get_tensor(im.weights, gguf_get_tensor_name(g, i));
    if (!t) return fail(std::string("tensor directory and tensors disagree"));
    entry.emplace_back(t, i);
    if (!t->buffer) continue;  // a part of a joined matrix: read with the others below
    staging.clear();
    if (!read(i, t))
      return fail(given_up && given_up() ? kGivenUp : "tensor data of " + std::string(t->name) + " is truncated");
    ggml_backend_tensor_set(t, staging.data(), 0, staging.size());
    if (t == im.tok_embd && im.output == shared_output)
      ggml_backend_tensor_set(shared_output, staging.data(), 0, staging.size());
  }
  // The buffers of the matrix kernels take a whole matrix at once (they lay it out anew).
  for (const Joined& j : joined) {
    staging.clear();
    for (const ggml_tensor* part : j.parts) {
      auto e = std::find_if(entry.begin(), entry.end(), [part](const auto& p) { return p.first == part; });
      if (!read(e->second, part))
        return fail(given_up && given_up() ? kGivenUp : "tensor data of " + std::string(part->name) + " is truncated");
    }
    ggml_backend_tensor_set(j.whole, staging.data(), 0, staging.size());
  }

  // The key/value cache: one key and one value tensor per layer for every position of the context.
  const ggml_type cache_type = im.layers[0].wk->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_init_params cp{ggml_tensor_overhead() * (2 * static_cast<std::size_t>(h.layers) + 2), nullptr, true};
  im.cache_ctx = ggml_init(cp);
  if (!im.cache_ctx) return fail(std::string("cannot create the cache context"));
  for (std::int64_t l = 0; l < h.layers; ++l) {
    for (auto* cache : {&im.k_cache, &im.v_cache})
      cache->push_back(ggml_new_tensor_3d(im.cache_ctx, cache_type, head_dim, h.heads_kv,
                                          static_cast<std::int64_t>(context_length)));
  }
  im.cache_buf = ggml_backend_alloc_ctx_tensors(im.cache_ctx, im.backend);
  if (!im.cache_buf) return fail(std::string("cannot allocate the key/value cache"));
  advise_huge_pages(im.cache_buf);
  im.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(im.backend));
  if (!im.alloc) return fail(std::string("cannot create the graph allocator"));
  return m;
}

Result<std::vector<float>, std::string> LlamaModel::forward(const std::vector<std::int32_t>& ids, std::size_t pos,
                                                            const std::function<bool()>& given_up) {
  const GgmlWork work;
  if (!work.admitted()) return unexpected(std::string(GgmlWork::kRefused));
  const LlamaHyper& h = hyper_;
  if (ids.empty()) return unexpected(std::string("no input tokens"));
  if (pos > context_ || ids.size() > context_ - pos)
    return unexpected("positions beyond the context window of " + std::to_string(context_));
  for (std::int32_t id : ids)
    if (id < 0 || id >= h.vocab) return unexpected("token id " + std::to_string(id) + " out of range");
  Impl& im = *impl_;
  const auto given = static_cast<std::int64_t>(ids.size());
  const auto past = static_cast<std::int64_t>(pos);
  // The processor's matrix kernels run the last rows of a product, where fewer than 8 remain, far more slowly
  // than whole groups of 8 (with AMX, a prompt of 292 tokens takes 15% longer than one of 296): a pass of several
  // tokens runs as many rows as the next multiple of 8 (within the cache), the extra rows at the positions after
  // its tokens. Nothing reads what they compute: every row attends only to positions up to its own, and the cache
  // slots they fill are written again by the next pass before any row can see them.
  std::int64_t n = given;
  if (given > 1 && !im.kernel_bufs.empty())
    n = std::min<std::int64_t>((given + 7) / 8 * 8, static_cast<std::int64_t>(context_) - past);
  const std::int64_t total = past + n;
  const std::int64_t D = h.embed / h.heads, H = h.heads, Hkv = h.heads_kv;

  const std::size_t nodes = 64 + 48 * static_cast<std::size_t>(h.layers);
  im.graph_mem.resize(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false));
  ggml_init_params params{im.graph_mem.size(), im.graph_mem.data(), true};
  ggml_context* ctx = ggml_init(params);
  if (!ctx) return unexpected(std::string("cannot create the graph context"));
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);

#ifdef GGML_KQ_MASK_PAD
  const std::int64_t mask_rows = (n + GGML_KQ_MASK_PAD - 1) / GGML_KQ_MASK_PAD * GGML_KQ_MASK_PAD;
#else
  const std::int64_t mask_rows = n;
#endif
  ggml_tensor* t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_tensor* t_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  // Row i (position past + i) sees the positions up to its own: 0 there, minus infinity beyond. Half precision,
  // as the fused attention reads it.
  ggml_tensor* t_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, total, mask_rows);
  ggml_set_input(t_ids);
  ggml_set_input(t_pos);
  ggml_set_input(t_mask);

  auto norm = [&](ggml_tensor* x, ggml_tensor* w) { return ggml_mul(ctx, ggml_rms_norm(ctx, x, h.rms_eps), w); };
  auto rope = [&](ggml_tensor* x) {
    return ggml_rope_ext(ctx, x, t_pos, nullptr, static_cast<int>(h.rope_dims), 0, 0, h.rope_base, 1.0F, 0.0F, 1.0F,
                         0.0F, 0.0F);
  };
  const float scale = 1.0F / std::sqrt(static_cast<float>(D));

  ggml_tensor* x = ggml_get_rows(ctx, im.tok_embd, t_ids);  // [E, n]
  for (std::size_t l = 0; l < im.layers.size(); ++l) {
    const Layer& L = im.layers[l];
    ggml_tensor* kc = im.k_cache[l];
    ggml_tensor* vc = im.v_cache[l];
    ggml_tensor* a = norm(x, L.attn_norm);
    ggml_tensor *q, *k, *v;  // [D, H, n], [D, Hkv, n], [D * Hkv, n]
    if (L.wqkv) {
      ggml_tensor* qkv = ggml_mul_mat(ctx, L.wqkv, a);  // [D * (H + 2 Hkv), n]
      // The query and key heads turn in one operation: each by the angles of its position.
      ggml_tensor* qk = rope(ggml_view_3d(ctx, qkv, D, H + Hkv, n, qkv->nb[0] * D, qkv->nb[1], 0));
      q = ggml_view_3d(ctx, qk, D, H, n, qk->nb[1], qk->nb[2], 0);
      k = ggml_view_3d(ctx, qk, D, Hkv, n, qk->nb[1], qk->nb[2], qk->nb[1] * H);
      v = ggml_view_2d(ctx, qkv, D * Hkv, n, qkv->nb[1], qkv->nb[0] * D * (H + Hkv));
    } else {
      q = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.wq, a), D, H, n));
      k = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.wk, a), D, Hkv, n));
      v = ggml_mul_mat(ctx, L.wv, a);
    }
    // This pass's keys and values go into the cache first; the attention below reads them back from there.
    ggml_build_forward_expand(
        gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, kc, D, Hkv, n, kc->nb[1], kc->nb[2], kc->nb[2] * past)));
    ggml_build_forward_expand(
        gf, ggml_cpy(ctx, v, ggml_view_2d(ctx, vc, D * Hkv, n, vc->nb[2], vc->nb[2] * past)));
    // [D, total, Hkv] each: query head h reads key/value head h / (H / Hkv).
    ggml_tensor* keys = ggml_view_3d(ctx, kc, D, total, Hkv, kc->nb[2], kc->nb[1], 0);
    ggml_tensor* vals = ggml_view_3d(ctx, vc, D, total, Hkv, vc->nb[2], vc->nb[1], 0);
    ggml_tensor* qh = ggml_permute(ctx, q, 0, 2, 1, 3);  // [D, n, H]
    // Scores, softmax and the weighted values in one operation, which answers [D, H, n].
    ggml_tensor* att = ggml_reshape_2d(ctx, ggml_flash_attn_ext(ctx, qh, keys, vals, t_mask, scale, 0.0F, 0.0F),
                                       D * H, n);  // [D * H, n]
    if (l + 1 == im.layers.size() && n > 1) {
      // Only the last position's logits are asked for, and past the last attention the positions no longer mix:
      // the rest of the pass runs for that position alone (a prompt skips the last layer's feed-forward for
      // every other one). Each row's values are the same as in the full pass.
      att = ggml_view_2d(ctx, att, D * H, 1, att->nb[1], att->nb[1] * static_cast<std::size_t>(given - 1));
      x = ggml_view_2d(ctx, x, h.embed, 1, x->nb[1], x->nb[1] * static_cast<std::size_t>(given - 1));
    }
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.wo, att));
    ggml_tensor* f = norm(x, L.ffn_norm);
    // silu(gate) * up in one operation: the same values, one pass over them and one meeting of the threads less.
    ggml_tensor* gated = L.gate_up ? ggml_swiglu(ctx, ggml_mul_mat(ctx, L.gate_up, f))
                                   : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, L.gate, f), ggml_mul_mat(ctx, L.up, f));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.down, gated));
  }
  ggml_tensor* logits = ggml_mul_mat(ctx, im.output, norm(x, im.out_norm));  // [vocab, 1]
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);

  std::vector<float> out;
  std::string error;
  if (!ggml_gallocr_alloc_graph(im.alloc, gf)) {
    error = "cannot allocate the graph";
  } else {
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n)), padded(ids);
    padded.resize(positions.size(), 0);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(pos + i);
    ggml_backend_tensor_set(t_ids, padded.data(), 0, padded.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(t_pos, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    constexpr ggml_fp16_t zero = 0x0000, hidden = 0xFC00;  // 0 and minus infinity in half precision
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(total * mask_rows), hidden);
    for (std::int64_t i = 0; i < n; ++i)
      std::fill(mask.begin() + i * total, mask.begin() + i * total + past + i + 1, zero);
    ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // The pass stops at its next operation once the caller gives it up.
    if (auto done = compute_graph(im.backend, gf, im.set_abort, given_up); !done) {
      error = std::move(done).error();
    } else {
      out.resize(static_cast<std::size_t>(h.vocab));
      ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
    }
  }
  ggml_free(ctx);
  if (!error.empty()) return unexpected(error);
  return out;
}

}  // namespace drovik::local::tensor_llm
