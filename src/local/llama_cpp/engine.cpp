#include "local/llama_cpp/engine.hpp"

#include "local/ggml_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "llm/http/http.hpp"
#include "local/llama_cpp/gguf_check.hpp"
#include "runtime/thread_name.hpp"

namespace drovik::local::llama_cpp {

namespace {

namespace fs = std::filesystem;
using Fail = drovik::Unexpected<LlamaCppError>;

std::atomic<bool> g_backend_held{false};

// llama.cpp logs through its own logger: it gets the shared set-up's callback.
drovik::Result<void, std::string> prepare_library_once() {
  if (auto ready = prepare_ggml_once(); !ready) return ready;
  static std::once_flag once;
  std::call_once(once, [] { llama_log_set(&library_log, nullptr); });
  return {};
}

// Keeps an incomplete UTF-8 sequence until the bytes that complete it arrive; invalid bytes
// become U+FFFD.
class Utf8Decoder {
 public:
  std::string push(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      if (need_ == 0) {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0xC2 && c <= 0xF4) {
          need_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
          lead_ = c;
          pending_.assign(1, static_cast<char>(c));
        } else {
          out += kReplacement;
        }
        continue;
      }
      // The second byte of E0/ED/F0/F4 sequences has a narrower range.
      unsigned char lo = 0x80, hi = 0xBF;
      if (pending_.size() == 1) {
        if (lead_ == 0xE0) lo = 0xA0;
        if (lead_ == 0xED) hi = 0x9F;
        if (lead_ == 0xF0) lo = 0x90;
        if (lead_ == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) {
        out += kReplacement;
        need_ = 0;
        pending_.clear();
        // The byte starts afresh.
        out += push(std::string_view(reinterpret_cast<const char*>(&c), 1));
        continue;
      }
      pending_.push_back(static_cast<char>(c));
      if (--need_ == 0) {
        out += pending_;
        pending_.clear();
      }
    }
    return out;
  }

 private:
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  int need_ = 0;
  unsigned char lead_ = 0;
  std::string pending_;
};

// The CPU backend's thread pool functions, which it gives out by name only. Pausing a pool is not among those
// names: it is looked up in the backend's library itself, next to the function that makes a pool.
struct ThreadPoolApi {
  ggml_threadpool_t (*create)(ggml_threadpool_params*) = nullptr;
  void (*destroy)(ggml_threadpool_t) = nullptr;
  void (*pause)(ggml_threadpool_t) = nullptr;  // null when the library does not export it
};

const ThreadPoolApi& thread_pool_api() {
  static const ThreadPoolApi api = [] {
    ThreadPoolApi a;
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = cpu ? ggml_backend_dev_backend_reg(cpu) : nullptr;
    if (!reg) return a;
    a.create = reinterpret_cast<decltype(a.create)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    a.destroy = reinterpret_cast<decltype(a.destroy)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    if (!a.create || !a.destroy) return ThreadPoolApi{};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(a.create), &info) != 0 && info.dli_fname) {
      // RTLD_NOLOAD: only the library the backend already loaded, which stays loaded after dlclose.
      if (void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
        a.pause = reinterpret_cast<decltype(a.pause)>(dlsym(lib, "ggml_threadpool_pause"));
        dlclose(lib);
      }
    }
    return a;
  }();
  return api;
}

struct Generation {
  const LlamaCppEngine* engine = nullptr;
  llama_context* ctx = nullptr;
  llama_sampler* chain = nullptr;
  llama_batch batch{};
  bool batch_made = false;
  ggml_threadpool_t pool = nullptr;
  bool reusable = false;  // the library failed nowhere: the context can serve the next generation
  // True once the caller no longer waits for the generation (may be empty): a decode under way then stops at its
  // next operation, and the generation at its next token.
  std::function<bool()> given_up;
  // Told the prompt's tokens and the tokens drawn so far, once the prompt is decoded and after every token (may be
  // empty).
  std::function<void(std::uint32_t, std::uint32_t)> on_counts;
  void counted(std::uint32_t prompt, std::uint32_t generated) const {
    if (on_counts) on_counts(prompt, generated);
  }
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  explicit Generation(const LlamaCppEngine& e) : engine(&e) { e.generation_began(); }
  // Making a context (its key/value cache allocated and zeroed, its compute graphs reserved) is most of the
  // time to the first token on a busy machine, so an ended generation's context, cleared back to the state of
  // a new one, waits in the engine for the next generation. The last generation to end pauses the engine's
  // pool, between decodes (the next decode wakes it): paused, its threads sleep instead of polling for work.
  ~Generation() {
    if (chain) llama_sampler_free(chain);
    if (batch_made) llama_batch_free(batch);
    if (ctx && reusable) {
      llama_memory_clear(llama_get_memory(ctx), true);
      llama_set_abort_callback(ctx, &GivenUpCheck::abort_callback, nullptr);  // `given_up` goes with this one
      engine->give_back({ctx, pool});
    } else if (ctx) {
      LlamaCppEngine::free_context({ctx, pool});
    }
    if (engine->generation_ended() == 0 && thread_pool_api().pause) {
      if (ggml_threadpool_t p = engine->pool_made()) {
        const LlamaCppEngine::Turn turn(*engine);
        thread_pool_api().pause(p);
      }
    }
  }
  // Without a pool the library starts and joins its worker threads on every decode: for one token at a time
  // that costs more than the step itself, the more so on a busy machine. The engine's first context decodes its
  // prompt before the pool exists, so that starting it does not delay the first token; later ones find it made.
  void keep_threads(int n_threads) {
    if (pool || n_threads <= 1) return;
    pool = engine->pool(n_threads);
    if (pool) llama_attach_threadpool(ctx, pool, pool);
  }
  // A caller that gives up while the decode waits for its turn stops it there, as the library does for one under
  // way (2: aborted).
  int32_t decode() {
    const LlamaCppEngine::Turn turn(*engine, &given_up);
    if (!turn.held()) return 2;
    return llama_decode(ctx, batch);
  }
};

void batch_put(llama_batch& b, llama_token t, llama_pos pos, bool logits) {
  const int i = b.n_tokens;
  b.token[i] = t;
  b.pos[i] = pos;
  b.n_seq_id[i] = 1;
  b.seq_id[i][0] = 0;
  b.logits[i] = logits ? 1 : 0;
  b.n_tokens = i + 1;
}

std::string decode_text(int32_t rc) { return "llama_decode returned " + std::to_string(rc); }

// What the token loop needs from its caller: a sink for rendered text (false: stop) and a stop
// check before each token.
struct LoopOutcome {
  std::string finish_reason = "length";
  std::uint32_t n_prompt = 0;
  std::uint32_t n_generated = 0;
  bool stopped = false;  // the caller stopped it
  double seconds = 0.0;
};

// `g` holds what the generation made; the caller ends it once the outcome is delivered.
drovik::Result<LoopOutcome, LlamaCppError> run_loop(const LlamaCppEngine& engine,
                                                    const std::vector<LlamaCppChatMessageInput>& messages,
                                                    const Sampling& sampling,
                                                    const std::function<bool(std::string)>& on_text,
                                                    Generation& g) {
  // The library's error for a decode stopped because the caller gave up is not logged.
  const GivenUpCheck quiet(g.given_up);
  auto toks = prompt_tokens(engine, messages);
  if (!toks) return Fail{toks.error()};
  const std::uint32_t n_ctx = engine.n_ctx();
  const llama_vocab* vocab = llama_model_get_vocab(engine.model());

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = n_ctx;
  cp.n_batch = n_ctx;
  cp.n_ubatch = std::min<std::uint32_t>(cp.n_ubatch, n_ctx);
  cp.n_seq_max = 1;
  cp.no_perf = true;
  cp.n_threads = compute_threads(llama_model_n_params(engine.model()));
  cp.n_threads_batch = cp.n_threads;
  // A decode under way when the process exits stops at its next operation (and, as set below, once the
  // generation's caller has given it up).
  cp.abort_callback = &GivenUpCheck::abort_callback;
  cp.abort_callback_data = nullptr;
  const LlamaCppEngine::Context kept = engine.take_context();
  g.ctx = kept.ctx;
  g.pool = kept.pool;
  if (!g.ctx) g.ctx = llama_init_from_model(engine.model(), cp);
  if (!g.ctx) return Fail{LlamaCppError::inference("failed to create context: null result from llama cpp")};
  llama_set_abort_callback(g.ctx, &GivenUpCheck::abort_callback, &g.given_up);
  g.batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
  g.batch_made = true;

  LoopOutcome out;
  const auto& prompt = *toks;
  if (prompt.size() > n_ctx) {
    return Fail{LlamaCppError::inference("failed to add token to batch: the prompt of " + std::to_string(prompt.size()) +
                                         " tokens exceeds the batch capacity of " + std::to_string(n_ctx) + " tokens")};
  }
  out.n_prompt = static_cast<std::uint32_t>(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    batch_put(g.batch, prompt[i], static_cast<llama_pos>(i), i + 1 == prompt.size());
  }
  if (engine.pool_made()) g.keep_threads(static_cast<int>(cp.n_threads));
  // A decode stopped because the caller gave up ends the generation as a stop: the context, whose decode the
  // library broke off, is freed rather than kept for the next one.
  auto given_up = [&] { return !GgmlWork::stopping() && g.given_up && g.given_up(); };
  if (!prompt.empty()) {
    if (int32_t rc = g.decode(); rc != 0) {
      if (given_up()) {
        out.stopped = true;
        return out;
      }
      return Fail{LlamaCppError::inference("prompt decode failed: " + decode_text(rc))};
    }
  }
  g.counted(out.n_prompt, 0);

  g.chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (sampling.temperature <= 0.0f) {
    llama_sampler_chain_add(g.chain, llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(g.chain, llama_sampler_init_temp(sampling.temperature));
    llama_sampler_chain_add(g.chain, llama_sampler_init_top_p(sampling.top_p, 1));
    llama_sampler_chain_add(g.chain, llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(g.chain, llama_sampler_init_dist(1234));
  }

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t budget = out.n_prompt >= n_ctx ? 0 : n_ctx - out.n_prompt;
  if (sampling.max_tokens) budget = std::min<std::uint64_t>(budget, *sampling.max_tokens);
  // Nothing was decoded for an empty prompt: there are no logits to sample from.
  if (prompt.empty()) budget = 0;
  Utf8Decoder utf8;
  std::vector<char> piece(64);
  bool broken_off = false;  // a decode stopped part-way
  while (out.n_generated < budget) {
    if (GivenUpCheck::abort_callback(&g.given_up)) {
      out.stopped = true;
      break;
    }
    const llama_token t = llama_sampler_sample(g.chain, g.ctx, -1);
    if (llama_vocab_is_eog(vocab, t)) {
      out.finish_reason = "stop";
      break;
    }
    // A token counts once it is drawn, also when the caller goes away before it is read or decoded.
    const auto at = static_cast<llama_pos>(out.n_prompt + out.n_generated);
    ++out.n_generated;
    g.counted(out.n_prompt, out.n_generated);
    int32_t n = llama_token_to_piece(vocab, t, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
    if (n < 0) {
      piece.resize(static_cast<std::size_t>(-n));
      n = llama_token_to_piece(vocab, t, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
    }
    if (n >= 0 && !on_text(utf8.push(std::string_view(piece.data(), static_cast<std::size_t>(n))))) {
      out.stopped = true;
      break;
    }
    if (out.n_generated == budget) break;  // the last token's decode would feed no token
    g.keep_threads(static_cast<int>(cp.n_threads));
    g.batch.n_tokens = 0;
    batch_put(g.batch, t, at, true);
    if (int32_t rc = g.decode(); rc != 0) {
      if (given_up()) {
        out.stopped = broken_off = true;
        break;
      }
      return Fail{LlamaCppError::inference("decode failed during generation: " + decode_text(rc))};
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  g.reusable = !broken_off;
  return out;
}

std::string blocking_failure(const char* what) { return std::string("the blocking task panicked: ") + what; }

}  // namespace

std::string_view role_text(LlamaCppChatRole r) {
  switch (r) {
    case LlamaCppChatRole::System:
      return "system";
    case LlamaCppChatRole::User:
      return "user";
    case LlamaCppChatRole::Assistant:
      return "assistant";
    case LlamaCppChatRole::Tool:
      return "tool";
  }
  return "user";
}

LlamaCppEngine::~LlamaCppEngine() {
  free_context(idle_);
  if (pool_) thread_pool_api().destroy(pool_);
  if (model_) llama_model_free(model_);
  if (holds_backend_) {
    llama_backend_free();
    g_backend_held.store(false);
  }
}

LlamaCppEngine::Context LlamaCppEngine::take_context() const {
  std::lock_guard lock(idle_mu_);
  return std::exchange(idle_, Context{});
}

void LlamaCppEngine::give_back(Context c) const {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.ctx) {
      idle_ = c;
      return;
    }
  }
  free_context(c);
}

void LlamaCppEngine::free_context(Context c) {
  if (c.ctx) llama_free(c.ctx);
}

ggml_threadpool* LlamaCppEngine::pool(int n_threads) const {
  std::lock_guard lock(pool_mu_);
  if (!pool_ && n_threads > 1 && thread_pool_api().create) {
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    const rt::ThreadNameGuard named("drovik-llama");  // the pool's threads take this name
    pool_ = thread_pool_api().create(&params);
  }
  return pool_;
}

ggml_threadpool* LlamaCppEngine::pool_made() const {
  std::lock_guard lock(pool_mu_);
  return pool_;
}

LlamaCppEngine::Turn::Turn(const LlamaCppEngine& e, const std::function<bool()>* given_up) : e_(e) {
  std::unique_lock lock(e_.turn_mu_);
  const std::uint64_t mine = e_.next_turn_++;
  auto mine_now = [&] { return e_.serving_ == mine; };
  if (!given_up) {
    e_.turn_cv_.wait(lock, mine_now);
    held_ = true;
    return;
  }
  // Nobody wakes a waiter when its caller gives up: it looks again every few milliseconds.
  while (!mine_now()) {
    if (GivenUpCheck::abort_callback(const_cast<std::function<bool()>*>(given_up))) {
      e_.left_.insert(mine);  // the turn ahead of it passes it by
      return;
    }
    e_.turn_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  held_ = true;
}

LlamaCppEngine::Turn::~Turn() {
  if (!held_) return;
  {
    std::lock_guard lock(e_.turn_mu_);
    ++e_.serving_;
    while (e_.left_.erase(e_.serving_) != 0) ++e_.serving_;
  }
  e_.turn_cv_.notify_all();
}

std::string model_id_from_path(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return "llamacpp";
  return llm::utf8_lossy(name.native());
}

drovik::Result<EngineHandle, LlamaCppError> backend_init_and_load(const fs::path& path, std::string model_id,
                                                                  std::optional<std::uint32_t> n_gpu_layers,
                                                                  std::optional<std::uint64_t> context_length,
                                                                  const std::atomic<bool>* cancel) {
  if (auto ready = prepare_library_once(); !ready) return Fail{LlamaCppError::model_load(ready.error())};
  const GgmlWork work;
  if (!work.admitted()) return Fail{LlamaCppError::model_load(GgmlWork::kRefused)};
  bool expected = false;
  if (!g_backend_held.compare_exchange_strong(expected, true)) {
    return Fail{LlamaCppError::model_load("failed to init llama backend: BackendAlreadyInitialized")};
  }
  std::shared_ptr<LlamaCppEngine> engine(new LlamaCppEngine());
  engine->holds_backend_ = true;  // released by the engine's destructor, also on every failure below
  try {
    llama_backend_init();
    if (auto problem = check_gguf_file(path)) {
      if (problem->not_gguf) return Fail{LlamaCppError::model_load("null result from llama cpp")};
      return Fail{LlamaCppError::model_load("invalid model file " + path.string() + ": " + problem->what)};
    }
    llama_model_params mp = llama_model_default_params();
    if (n_gpu_layers) mp.n_gpu_layers = static_cast<int32_t>(std::min<std::uint32_t>(*n_gpu_layers, 2147483647u));
    // A load under way when the process exits, or whose caller gave it up, stops at its next tensor; the error the
    // library reports for it is nobody's to read.
    mp.progress_callback = [](float, void* c) {
      return !GgmlWork::stopping() && !(c && static_cast<const std::atomic<bool>*>(c)->load(std::memory_order_relaxed));
    };
    mp.progress_callback_user_data = const_cast<std::atomic<bool>*>(cancel);
    const std::function<bool()> given_up = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    const GivenUpCheck quiet(given_up);
    engine->model_ = llama_model_load_from_file(path.c_str(), mp);
    if (!engine->model_) return Fail{LlamaCppError::model_load("null result from llama cpp")};
  } catch (const std::exception& e) {
    return Fail{LlamaCppError::model_load(blocking_failure(e.what()))};
  }
  engine->model_id_ = std::move(model_id);
  engine->n_ctx_ = static_cast<std::uint32_t>(context_length.value_or(kDefaultContextLength));
  const llama_vocab* vocab = llama_model_get_vocab(engine->model_);
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  for (int32_t id = 0; id < n_vocab; ++id) {
    if (llama_vocab_get_attr(vocab, id) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) {
      const char* text = llama_vocab_get_text(vocab, id);
      if (text && *text) engine->control_.emplace_back(text, id);
    }
  }
  std::stable_sort(engine->control_.begin(), engine->control_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return engine;
}

std::string chatml_prompt(const std::vector<LlamaCppChatMessageInput>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += role_text(m.role);
    out += "\n";
    out += m.text;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

namespace {

// The ChatML prompt as alternating pieces: template text (even indexes) and message texts (odd).
std::vector<std::string> chatml_pieces(const std::vector<LlamaCppChatMessageInput>& messages) {
  std::vector<std::string> pieces;
  std::string tmpl;
  for (const auto& m : messages) {
    tmpl = pieces.empty() ? "" : "<|im_end|>\n";
    tmpl += "<|im_start|>";
    tmpl += role_text(m.role);
    tmpl += "\n";
    pieces.push_back(tmpl);
    pieces.push_back(m.text);
  }
  pieces.push_back(messages.empty() ? "<|im_start|>assistant\n" : "<|im_end|>\n<|im_start|>assistant\n");
  return pieces;
}

std::string marker(std::size_t i) { return "\x1f" + std::to_string(i) + "\x1f"; }

// The model's template applied with a marker in place of each message text, cut at the markers.
// None when the model has no template, the template is not one the library knows, or a marker
// does not come back exactly once in order.
std::optional<std::vector<std::string>> template_pieces(const LlamaCppEngine& engine,
                                                        const std::vector<LlamaCppChatMessageInput>& messages) {
  for (const auto& m : messages) {
    if (m.text.find('\0') != std::string::npos) return std::nullopt;
  }
  const char* tmpl = llama_model_chat_template(engine.model(), nullptr);
  if (!tmpl) tmpl = "chatml";
  std::vector<std::string> markers;
  std::vector<llama_chat_message> chat;
  markers.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) markers.push_back(marker(i));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    chat.push_back({role_text(messages[i].role).data(), markers[i].c_str()});
  }
  std::vector<char> buf(1024);
  int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  if (n > static_cast<int32_t>(buf.size())) {
    buf.resize(static_cast<std::size_t>(n));
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  }
  if (n < 0) return std::nullopt;
  const std::string_view rendered(buf.data(), static_cast<std::size_t>(n));
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::size_t found = rendered.find(markers[i], at);
    if (found == std::string_view::npos) return std::nullopt;
    pieces.emplace_back(rendered.substr(at, found - at));
    pieces.push_back(messages[i].text);
    at = found + markers[i].size();
  }
  pieces.emplace_back(rendered.substr(at));
  // A marker twice (a template that repeats a message) would put the text in twice unseen.
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    if (pieces[i].find('\x1f') != std::string::npos) return std::nullopt;
  }
  return pieces;
}

bool tokenize_raw(const llama_vocab* vocab, std::string_view text, std::vector<llama_token>& out) {
  if (text.empty()) return true;
  const std::size_t at = out.size();
  out.resize(at + text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data() + at,
                             static_cast<int32_t>(out.size() - at), false, false);
  if (n < 0) {
    out.resize(at + static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data() + at,
                       static_cast<int32_t>(out.size() - at), false, false);
  }
  if (n < 0) return false;
  out.resize(at + static_cast<std::size_t>(n));
  return true;
}

}  // namespace

drovik::Result<std::vector<std::int32_t>, LlamaCppError> prompt_tokens(const LlamaCppEngine& engine,
                                                                       const std::vector<LlamaCppChatMessageInput>& messages) {
  std::vector<std::string> pieces;
  if (auto t = template_pieces(engine, messages)) {
    pieces = std::move(*t);
  } else {
    pieces = chatml_pieces(messages);
  }
  const llama_vocab* vocab = llama_model_get_vocab(engine.model());
  const auto& control = engine.control_tokens();
  // Raw runs (template text between control tokens, joined with the message texts next to them)
  // are tokenised as plain text; a message text never yields a control token.
  std::vector<llama_token> out;
  if (llama_vocab_get_add_bos(vocab)) out.push_back(llama_vocab_bos(vocab));
  std::string run;
  auto flush = [&]() -> bool {
    const bool ok = tokenize_raw(vocab, run, out);
    run.clear();
    return ok;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    if (i % 2 == 1) {
      run += p;
      continue;
    }
    std::size_t pos = 0;
    while (pos < p.size()) {
      const std::pair<std::string, std::int32_t>* hit = nullptr;
      for (const auto& c : control) {
        if (p.compare(pos, c.first.size(), c.first) == 0) {
          hit = &c;
          break;
        }
      }
      if (!hit) {
        run += p[pos++];
        continue;
      }
      if (!flush()) return Fail{LlamaCppError::inference("tokenization failed: the tokenizer refused the text")};
      out.push_back(hit->second);
      pos += hit->first.size();
    }
  }
  if (!flush()) return Fail{LlamaCppError::inference("tokenization failed: the tokenizer refused the text")};
  if (llama_vocab_get_add_eos(vocab)) out.push_back(llama_vocab_eos(vocab));
  return out;
}

drovik::Result<LlamaCppInferenceResult, LlamaCppError> generate(const EngineHandle& engine,
                                                                const std::vector<LlamaCppChatMessageInput>& messages,
                                                                const Sampling& sampling,
                                                                const std::atomic<bool>* cancel,
                                                                const TokenCounts& on_counts) {
  std::string text;
  drovik::Result<LoopOutcome, LlamaCppError> r = Fail{LlamaCppError::inference("")};
  const GgmlWork work;  // outlives the generation, whose end frees or keeps its context
  if (!work.admitted()) return Fail{LlamaCppError::inference(GgmlWork::kRefused)};
  try {
    Generation g(*engine);
    if (cancel) g.given_up = [cancel] { return cancel->load(std::memory_order_relaxed); };
    g.on_counts = on_counts;
    r = run_loop(*engine, messages, sampling, [&](std::string piece) { text += piece; return true; }, g);
  } catch (const std::exception& e) {
    return Fail{LlamaCppError::inference(blocking_failure(e.what()))};
  }
  if (!r) return Fail{r.error()};
  LlamaCppInferenceResult res;
  if (!text.empty()) res.content = std::move(text);
  res.finish_reason = r->finish_reason;
  res.model = engine->model_id();
  res.usage.prompt_tokens = r->n_prompt;
  res.usage.completion_tokens = r->n_generated;
  res.usage.total_tokens = r->n_prompt + r->n_generated;
  res.usage.total_time_sec = static_cast<float>(r->seconds);
  return res;
}

void generate_stream(const EngineHandle& engine, const std::vector<LlamaCppChatMessageInput>& messages,
                     const Sampling& sampling, const std::function<bool(ChunkItem)>& send, const UsageReport& on_usage,
                     const std::function<bool()>& reader_gone, const TokenCounts& on_counts) {
  drovik::Result<LoopOutcome, LlamaCppError> r = Fail{LlamaCppError::inference("")};
  const GgmlWork work;  // outlives the generation, whose end frees or keeps its context
  if (!work.admitted()) {
    send(Fail{LlamaCppError::inference(GgmlWork::kRefused)});
    return;
  }
  // The reader has the final chunk before the generation's context is cleared for the next one.
  std::optional<Generation> g;
  try {
    g.emplace(*engine);
    g->given_up = reader_gone;
    g->on_counts = on_counts;
    r = run_loop(*engine, messages, sampling,
                 [&](std::string piece) { return send(LlamaCppInferenceChunk{std::move(piece), std::nullopt}); }, *g);
  } catch (const std::exception& e) {
    r = Fail{LlamaCppError::inference(blocking_failure(e.what()))};
  }
  if (!r) {
    send(Fail{r.error()});
    return;
  }
  if (on_usage) {
    LlamaCppInferenceUsage u;
    u.prompt_tokens = r->n_prompt;
    u.completion_tokens = r->n_generated;
    u.total_tokens = r->n_prompt + r->n_generated;
    u.total_time_sec = static_cast<float>(r->seconds);
    on_usage(u);
  }
  if (r->stopped) return;
  send(LlamaCppInferenceChunk{std::nullopt, r->finish_reason});
}

}  // namespace drovik::local::llama_cpp
