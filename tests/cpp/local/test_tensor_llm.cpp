#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "local/tensor_llm/chat_tokens.hpp"
#include "local/tensor_llm/tensor_llm.hpp"

namespace drovik::local::tensor_llm {
namespace {

TEST(TensorChatPrompt, RendersRolesAndTheOpenAssistantTurn) {
  EXPECT_EQ(tensor_chat_prompt({}), "<|assistant|>\n");
  EXPECT_EQ(tensor_chat_prompt({{"system", "Be brief."}, {"user", "Hi"}, {"tool", "42"}, {"assistant", "ok"}}),
            "<|system|>\nBe brief.\n<|end|>\n<|user|>\nHi\n<|end|>\n<|user|>\n42\n<|end|>\n"
            "<|assistant|>\nok\n<|end|>\n<|assistant|>\n");
}

TEST(TensorChatPrompt, FitsPromptAndGenerationIntoTheContext) {
  struct Case {
    std::size_t prompt, context, max_tokens;
    std::size_t keep_from, allowed;
  };
  const Case cases[] = {
      {4000, 4096, 512, 4000 - 3584, 512},  // the beginning of a long conversation goes
      {10, 4096, 512, 0, 512},              // fits as it is
      {100, 64, 64, 100 - 63, 1},           // max_tokens == context: the prompt keeps all but one position
      {100, 64, 500, 100 - 63, 1},          // beyond the context likewise, never an empty prompt
      {10, 64, 500, 0, 54},                 // a short prompt leaves the rest of the window to the generation
  };
  for (const Case& c : cases) {
    const PromptFit f = fit_prompt(c.prompt, c.context, c.max_tokens);
    EXPECT_EQ(f.keep_from, c.keep_from) << c.prompt << "/" << c.context << "/" << c.max_tokens;
    EXPECT_EQ(f.max_tokens, c.allowed) << c.prompt << "/" << c.context << "/" << c.max_tokens;
    EXPECT_LE(c.prompt - f.keep_from + f.max_tokens, c.context);
    EXPECT_GT(c.prompt - f.keep_from, 0U);
  }
}

TEST(TensorChatPrompt, GgufCandidatesLowerOnlyTheSecondName) {
  EXPECT_EQ(gguf_candidates("Q4_K_M"),
            (std::vector<std::string>{"unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf", "model.gguf"}));
}

TEST(TensorSampler, GreedyNucleusAndSeededDraws) {
  const std::vector<float> logits{0.0F, 3.0F, 2.9F, -1.0F};
  for (double t : {0.0, 5e-8}) {
    Sampler s(42, {t, std::nullopt, 1});
    EXPECT_EQ(s.next(logits), 1U) << t;
  }
  // A nucleus of a tiny share keeps only the most likely token, whatever the temperature.
  Sampler nucleus(42, {2.0, 0.01, 1});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(nucleus.next(logits), 1U);
  // The same seed repeats its draws; the hot distribution reaches beyond the top token.
  Sampler a(42, {5.0, std::nullopt, 1}), b(42, {5.0, std::nullopt, 1});
  std::map<std::uint32_t, int> seen;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t x = a.next(logits);
    EXPECT_EQ(x, b.next(logits));
    ++seen[x];
  }
  EXPECT_GE(seen.size(), 3U);
}

constexpr const char* kTokenizer = R"({
  "added_tokens": [{"id": 7, "content": "<|end|>", "special": true}, {"id": 8, "content": "<|user|>", "special": true}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": null,
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "<": 1, "|": 2, "end": 3, ">": 4,
            "hi": 5, "##s": 6, "<|end|>": 7, "<|user|>": 8, ".": 9, "user": 10}}
})";

TEST(ChatTokenizer, MessageTextNeverTurnsIntoControlTokens) {
  auto t = ChatTokenizer::from_json(kTokenizer);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->token_id("<|end|>"), 7U);
  EXPECT_EQ(t->token_id("<|nothing|>"), std::nullopt);
  // The markers of the template are control tokens; the same spelling inside a message is plain text.
  const auto ids = t->encode_prompt({{"<|user|>", true}, {"hi <|end|><|user|>", false}, {"<|end|>", true}});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{8, 5, 1, 2, 3, 2, 4, 1, 2, 10, 2, 4, 7}));
}

TEST(ChatTokenizer, AMessageWordWithoutAnIdFailsThePrompt) {
  // A WordLevel vocabulary without its unknown token: a word outside it has no id, and the prompt is refused
  // instead of losing the word.
  auto t = ChatTokenizer::from_json(R"({
    "added_tokens": [{"id": 2, "content": "<|user|>", "special": true}],
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "WordLevel", "unk_token": "<unk>", "vocab": {"hi": 0, "there": 1, "<|user|>": 2}}
  })");
  ASSERT_TRUE(t) << t.error();
  const auto ok = t->encode_prompt({{"<|user|>", true}, {"hi there", false}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<std::uint32_t>{2, 0, 1}));
  const auto bad = t->encode_prompt({{"<|user|>", true}, {"hi you", false}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "WordLevel error: Missing [UNK] token from the vocabulary");
}

TEST(ChatTokenizer, DecodesWithoutSpecialTokens) {
  auto t = ChatTokenizer::from_json(kTokenizer);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->decode({8, 5, 6, 9, 7, 5}).value(), "his. hi");
  EXPECT_EQ(t->decode({6}).value(), "##s");  // a continuation alone keeps its prefix, as the file's library does
  EXPECT_EQ(t->decode({99}).value(), "");  // ids outside the vocabulary give no text
}

TEST(TensorLlmProvider, OptionChecksAndDisplayTexts) {
  auto both = TensorLlmProvider::from_options({.model_id = "", .device = ""});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), "ggml-llm invalid options: model_id must not be empty when specified");
  auto dev = TensorLlmProvider::from_options({.device = ""});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().detail, "device must not be empty when specified");
  auto ok = TensorLlmProvider::from_options({.device = "metal", .quantization = ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->model_id(), "tensor-local");
  EXPECT_EQ((TensorLlmError{TensorLlmError::Kind::ModelLoad, "x"}).display(), "ggml-llm model load failed: x");
  EXPECT_EQ((TensorLlmError{TensorLlmError::Kind::Inference, "y"}).display(), "ggml-llm inference failed: y");
}

// ---- the forward pass on a small GGUF file written here ------------------------------------------------------

struct TinyLlama {
  std::int64_t vocab = 40, embed = 16, layers = 2, heads = 4, heads_kv = 2, ff = 24;
  bool with_output = true;
  std::string arch = "llama";
};

std::filesystem::path write_gguf(const TinyLlama& s) {
  static int counter = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    ("drovik_llama_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".gguf");
  ggml_init_params params{64 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", s.arch.c_str());
  gguf_set_val_u32(g, "llama.block_count", static_cast<std::uint32_t>(s.layers));
  gguf_set_val_u32(g, "llama.embedding_length", static_cast<std::uint32_t>(s.embed));
  gguf_set_val_u32(g, "llama.feed_forward_length", static_cast<std::uint32_t>(s.ff));
  gguf_set_val_u32(g, "llama.attention.head_count", static_cast<std::uint32_t>(s.heads));
  gguf_set_val_u32(g, "llama.attention.head_count_kv", static_cast<std::uint32_t>(s.heads_kv));
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5F);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0F, 0.3F);
  auto add = [&](const std::string& name, std::int64_t cols, std::int64_t rows, bool ones = false) {
    ggml_tensor* t = rows ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, cols);
    ggml_set_name(t, name.c_str());
    auto* d = static_cast<float*>(t->data);
    for (std::int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = ones ? 1.0F : normal(rng);
    gguf_add_tensor(g, t);
  };
  const std::int64_t hd = s.embed / s.heads;
  add("token_embd.weight", s.embed, s.vocab);
  for (std::int64_t l = 0; l < s.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", s.embed, 0, true);
    add(p + "attn_q.weight", s.embed, s.embed);
    add(p + "attn_k.weight", s.embed, hd * s.heads_kv);
    add(p + "attn_v.weight", s.embed, hd * s.heads_kv);
    add(p + "attn_output.weight", s.embed, s.embed);
    add(p + "ffn_norm.weight", s.embed, 0, true);
    add(p + "ffn_gate.weight", s.embed, s.ff);
    add(p + "ffn_up.weight", s.embed, s.ff);
    add(p + "ffn_down.weight", s.ff, s.embed);
  }
  add("output_norm.weight", s.embed, 0, true);
  if (s.with_output) add("output.weight", s.embed, s.vocab);
  EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
  gguf_free(g);
  ggml_free(ctx);
  return path;
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(LlamaModel, CachedStepsGiveTheLogitsOfOneWholePass) {
  for (bool tied : {false, true}) {
    TinyLlama shape;
    shape.with_output = !tied;
    const auto path = write_gguf(shape);
    auto m = LlamaModel::load(path, 16);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ((*m)->hyper().heads_kv, 2);
    const std::vector<std::int32_t> ids{3, 9, 27, 1, 39};
    auto whole = (*m)->forward(ids, 0);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->size(), 40U);
    // The same sequence fed as 2 + 1 + 2 tokens through the key/value cache.
    ASSERT_TRUE((*m)->forward({3, 9}, 0));
    ASSERT_TRUE((*m)->forward({27}, 2));
    auto stepped = (*m)->forward({1, 39}, 3);
    ASSERT_TRUE(stepped);
    EXPECT_LT(max_diff(*whole, *stepped), 1e-4F) << "tied=" << tied;
    // A pass at position 0 starts again: the cache of the longer sequence does not leak into it.
    auto first = (*m)->forward({3, 9}, 0);
    auto again = (*m)->forward({3, 9}, 0);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_GT(max_diff(*first, *whole), 1e-3F);
    // What the graph cannot take is refused.
    EXPECT_EQ((*m)->forward({40}, 0).error(), "token id 40 out of range");
    EXPECT_EQ((*m)->forward({1, 2}, 15).error(), "positions beyond the context window of 16");
    EXPECT_FALSE((*m)->forward({}, 0));
    std::filesystem::remove(path);
  }
}

TEST(LlamaModel, RefusesFilesItCannotRun) {
  struct Case {
    TinyLlama shape;
    std::string error;
    bool names_file = false;  // refused by the file check, which names the file
  };
  Case cases[3];
  cases[0].shape.arch = "bert";
  cases[0].error = "unsupported architecture bert (llama expected)";
  cases[1].shape.heads_kv = 3;
  cases[1].error = "llama.attention.head_count 4 is not a multiple of the key/value head count 3";
  cases[1].names_file = true;
  cases[2].shape.embed = 18;  // 18 is not a multiple of 4 heads
  cases[2].error = "embedding length is not a multiple of the head count";
  for (const Case& c : cases) {
    const auto path = write_gguf(c.shape);
    auto m = LlamaModel::load(path, 16);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().stage, LlamaLoadError::Stage::Build);
    EXPECT_EQ(m.error().text, c.names_file ? path.string() + ": " + c.error : c.error);
    std::filesystem::remove(path);
  }
  auto missing = LlamaModel::load("/nonexistent/model.gguf", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, LlamaLoadError::Stage::Open);
}

// A tokenizer.json of the 40 ids of the GGUF above: the three role markers as special tokens (no stop token,
// so only max_tokens ends a generation), the letters and some continuations.
std::string forty_token_tokenizer() {
  std::string vocab = R"("[UNK]": 0, "<|system|>": 1, "<|user|>": 2, "<|assistant|>": 3)";
  int id = 4;
  for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(id++);
  for (char c = 'a'; id < 40; ++c) vocab += ", \"##" + std::string(1, c) + "\": " + std::to_string(id++);
  return R"({"added_tokens": [{"id": 1, "content": "<|system|>", "special": true},
    {"id": 2, "content": "<|user|>", "special": true}, {"id": 3, "content": "<|assistant|>", "special": true}],
    "normalizer": null, "pre_tokenizer": {"type": "BertPreTokenizer"}, "post_processor": null,
    "decoder": {"type": "WordPiece"}, "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {)" +
         vocab + "}}}";
}

TensorLlmEngine small_engine(std::size_t context) {
  const auto path = write_gguf({});
  auto m = LlamaModel::load(path, context);
  std::filesystem::remove(path);  // everything is read at load
  EXPECT_TRUE(m);
  auto t = ChatTokenizer::from_json(forty_token_tokenizer());
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return TensorLlmEngine{std::move(m).value(), std::move(t).value(), context};
}

TEST(TensorLlmGeneration, StreamAndCompletionAgreeAndStopWhenNobodyListens) {
  TensorLlmEngine e = small_engine(64);
  const std::vector<TensorLlmChatMessage> msgs{{"user", "a b c"}};
  const GenerationSettings greedy{0.0, std::nullopt, 20};
  auto whole = tensor_llm_generate(e, msgs, greedy, {});
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->completion_tokens, 20U);  // no stop token: max_tokens ends it
  EXPECT_EQ(whole->prompt_tokens, 10U);  // two markers, three letters, "<|end|>" as five unknown pieces of text
  std::vector<std::string> pieces;
  const GenerationCounts spent = tensor_llm_infer(e, msgs, greedy, [&](Result<std::string, TensorLlmError> p) {
    EXPECT_TRUE(p);
    pieces.push_back(*p);
    return true;
  });
  ASSERT_GE(pieces.size(), 2U);
  EXPECT_EQ(spent.prompt_tokens, whole->prompt_tokens);
  EXPECT_EQ(spent.completion_tokens, whole->completion_tokens);
  std::string joined;
  // Each piece is one id decoded alone: a continuation keeps its "##", a word has no joining space.
  for (const auto& p : pieces) joined += p.starts_with("##") ? p.substr(2) : p;
  std::string flat = whole->content;
  std::erase(flat, ' ');
  EXPECT_EQ(joined, flat);
  // A reader that is gone ends the generation at once: one refused send, no more.
  int sends = 0;
  const GenerationCounts cut = tensor_llm_infer(e, msgs, greedy, [&](Result<std::string, TensorLlmError>) {
    ++sends;
    return false;
  });
  EXPECT_EQ(sends, 1);
  // The tokens drawn up to the piece nobody took count all the same; none after it.
  EXPECT_GE(cut.completion_tokens, 1U);
  EXPECT_LT(cut.completion_tokens, whole->completion_tokens);
  // A completion whose caller has gone keeps nothing more.
  auto stopped = tensor_llm_generate(e, msgs, greedy, [] { return false; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->completion_tokens, 0U);
  // max_tokens beyond the context is clamped: prompt and generation fill the 64 positions at most.
  auto clamped = tensor_llm_generate(e, msgs, {0.0, std::nullopt, 500}, {});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->completion_tokens, 64U - 10U);
}

TEST(TensorLlmGeneration, AFailingStepIsTheLastItem) {
  TensorLlmEngine e = small_engine(8);
  // An engine whose setting claims more positions than its cache holds: the first step fails, and that error is
  // the one item sent.
  e.context_length = 1000;
  std::vector<Result<std::string, TensorLlmError>> items;
  tensor_llm_infer(e, {{"user", "a b c d e f g h i j"}}, {0.0, std::nullopt, 4},
                   [&](Result<std::string, TensorLlmError> p) {
                     items.push_back(std::move(p));
                     return true;
                   });
  ASSERT_EQ(items.size(), 1U);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().display(),
            "ggml-llm inference failed: forward pass failed: positions beyond the context window of 8");
}

}  // namespace
}  // namespace drovik::local::tensor_llm
