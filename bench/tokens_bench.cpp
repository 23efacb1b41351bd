// Throughput of the exact token counter.
//
//   bench_tokens [--encoding NAME] [--corpus FILE] [--mb N] [--repeat R]
//
// Without --corpus a mixed corpus of about N MB (English, code, CJK, emoji,
// white space) is generated. Prints one JSON line with the best of R runs of
// count() and of encode(). bench/tokens_bench.py compares the Python counter
// with the reference tokenizer in one process.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "llm/tokens/bpe.hpp"

namespace {

// Builds the text from whole pieces, so no multi-byte character is cut; the result can run past
// the requested size by less than one piece. A size of zero gives an empty string.
std::string generated_corpus(std::size_t bytes) {
  static const char* const pieces[] = {
      "The quick brown fox jumps over the lazy dog, and they're all watching it happen. ",
      "In 2024, about 1,234,567 requests were served at 99.95% availability.\n",
      "def handler(event, context):\n    return {\"status\": 200, \"body\": event.get('body')}\n\n",
      "    for (int i = 0; i < n; ++i) { total += values[i] * weights[i]; }\n",
      "机器学习是人工智能的一个分支，它使计算机能够从数据中学习。",
      "東京は日本の首都です。今日はいい天気ですね。",
      "Emoji time 🎉🚀👩‍💻 and flags 🇩🇪🇧🇷!\n",
      "Ünïcödé façade naïve coöperate — «quotes» and “curly” ones.\n",
      "\n\n\t\t    \n",
      "<p class=\"note\">HTML &amp; markup</p>\n",
  };
  std::string out;
  unsigned state = 12345;
  while (out.size() < bytes) {
    // The fixed seed gives the same text for a given size on each run. The index is taken from the
    // upper bits because the low bits of this kind of generator repeat in short cycles. With
    // 32-bit unsigned arithmetic the first step gives 3554416254, the shift gives 54236, and 54236
    // % 10 picks piece 6, the emoji line.
    state = state * 1103515245u + 12345u;
    out += pieces[(state >> 16) % (sizeof pieces / sizeof pieces[0])];
  }
  return out;
}

// Keeps the minimum, since interference from other work can only lengthen a run. With a repeat of
// zero or less, f is not called and 1e300 comes back.
template <class F>
double best_seconds(int repeat, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string encoding = "o200k_base", corpus_path;
  double mb = 4.0;
  int repeat = 5;
  // Options come as name and value pairs; testing i + 1 keeps argv[i + 1] in range.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--encoding") encoding = argv[i + 1];
    else if (a == "--corpus") corpus_path = argv[i + 1];
    else if (a == "--mb") mb = std::atof(argv[i + 1]);
    else if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  std::string text;
  if (!corpus_path.empty()) {
    std::ifstream in(corpus_path, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << corpus_path << "\n";
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    // The default of 4.0 asks for 4 * 1024 * 1024 = 4194304 bytes. The cast comes after the
    // product, so 0.5 gives half a megabyte rather than zero.
    text = generated_corpus(static_cast<std::size_t>(mb * 1024 * 1024));
  }

  std::string error;
  const auto t0 = std::chrono::steady_clock::now();  // first use builds the encoding
  const auto* enc = drovik::llm::tokens::get_encoding(encoding, &error);
  if (!enc) {
    std::cerr << error << "\n";
    return 1;
  }
  // The clock stops after this call, so work that count() does only the first time is charged to
  // build_seconds and not to the timed runs.
  enc->count("warm up");
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::size_t tokens = 0;
  const double count_s = best_seconds(repeat, [&] { tokens = enc->count(text); });
  std::size_t encoded = 0;
  const double encode_s = best_seconds(repeat, [&] { encoded = enc->encode(text).size(); });

  std::printf(
      "{\"encoding\": \"%s\", \"bytes\": %zu, \"tokens\": %zu, \"encode_tokens\": %zu, \"build_seconds\": %.6f, "
      "\"count_seconds\": %.6f, \"encode_seconds\": %.6f, \"count_tokens_per_s\": %.0f, \"encode_tokens_per_s\": %.0f}\n",
      encoding.c_str(), text.size(), tokens, encoded, build_s, count_s, encode_s, tokens / count_s,
      encoded / encode_s);
  // The two paths must agree on the number of tokens; a mismatch fails the process even though the
  // timings were printed.
  return tokens == encoded ? 0 : 1;
}
