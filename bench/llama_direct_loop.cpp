// The reference of bench/llama_cpp_bench.py: one generation written directly on llama.cpp's API
// with the settings of the engine (context and batch size, thread count, sampler chain and seed), timed
// from context creation to the last token. Its thread count is the engine's: one below 20M parameters, else
// the processors this process may run on less one, at most the library's default of four (which, taken as it
// is, spins four threads against each other on two processors). It leaves the worker threads to the library,
// which starts them for each decode, where the engine keeps a pool of them for the generated tokens.
//
// Usage: llama_direct_loop MODEL.gguf MAX_TOKENS USER_TEXT ROUNDS  -> prints one line
// "<tokens> <seconds> <seconds to the first token>" per round. ROUNDS 0: one round for every line read
// from the standard input, until it ends (the benchmark interleaves these rounds with its own).
#include <dlfcn.h>
#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/util.hpp"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODEL.gguf MAX_TOKENS USER_TEXT ROUNDS\n", argv[0]);
    return 2;
  }
  const int max_tokens = std::atoi(argv[2]);
  llama_log_set(&quiet, nullptr);
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info);
  ggml_backend_load_all_from_path(std::filesystem::path(info.dli_fname).parent_path().c_str());
  llama_backend_init();
  llama_model* model = llama_model_load_from_file(argv[1], llama_model_default_params());
  if (!model) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);

  llama_chat_message msg{"user", argv[3]};
  std::vector<char> buf(4096);
  const int n = llama_chat_apply_template(llama_model_chat_template(model, nullptr), &msg, 1, true,
                                          buf.data(), static_cast<int>(buf.size()));
  std::vector<llama_token> prompt(n + 8);
  prompt.resize(llama_tokenize(vocab, buf.data(), n, prompt.data(), static_cast<int>(prompt.size()),
                               true, true));

  const int rounds = std::atoi(argv[4]);
  char line[64];
  for (int round = 0; rounds > 0 ? round < rounds : std::fgets(line, sizeof line, stdin) != nullptr; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t n_ctx = 4096;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = n_ctx;
    cp.n_ubatch = std::min<uint32_t>(cp.n_ubatch, n_ctx);
    cp.n_seq_max = 1;
    cp.no_perf = true;
    const int threads = llama_model_n_params(model) < 20'000'000
                            ? 1
                            : static_cast<int>(std::clamp<unsigned>(drovik::rt::available_processors() - 1, 1U,
                                                                    GGML_DEFAULT_N_THREADS));
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    llama_context* ctx = llama_init_from_model(model, cp);
    llama_batch batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
    for (size_t i = 0; i < prompt.size(); ++i) {
      batch.token[i] = prompt[i];
      batch.pos[i] = static_cast<llama_pos>(i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i + 1 == prompt.size();
    }
    batch.n_tokens = static_cast<int32_t>(prompt.size());
    if (llama_decode(ctx, batch) != 0) return 1;
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));
    int generated = 0;
    double first = 0;
    std::string text;
    char piece[256];
    while (generated < max_tokens) {
      const llama_token t = llama_sampler_sample(chain, ctx, -1);
      if (llama_vocab_is_eog(vocab, t)) break;
      const int k = llama_token_to_piece(vocab, t, piece, sizeof piece, 0, true);
      if (k > 0) text.append(piece, static_cast<size_t>(k));
      if (generated == 0) {
        first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      if (generated + 1 == max_tokens) {  // the last token's decode would feed no token
        ++generated;
        break;
      }
      batch.n_tokens = 0;
      batch.token[0] = t;
      batch.pos[0] = static_cast<llama_pos>(prompt.size() + generated);
      batch.n_seq_id[0] = 1;
      batch.seq_id[0][0] = 0;
      batch.logits[0] = 1;
      batch.n_tokens = 1;
      if (llama_decode(ctx, batch) != 0) return 1;
      ++generated;
    }
    llama_sampler_free(chain);
    llama_batch_free(batch);
    llama_free(ctx);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d %.6f %.6f\n", generated, secs, first);
    std::fflush(stdout);
  }
  llama_model_free(model);
  llama_backend_free();
  return 0;
}
