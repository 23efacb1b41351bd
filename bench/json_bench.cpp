// The engine's JSON writer and reader on the payload of bench/json_bench.py (2,000 records of five scalars),
// against the JSON library's own dump() and parse() in the same run, and what a tree of the dynamic value costs
// by itself: a copy (every node and string allocated again) and its destruction.
//
// Each line prints the median time per operation of both and the ratio library time / engine time (above 1:
// the engine is faster). Variants alternate within every round, so that both see the same load.
//
//   json_bench [rounds=15] [number=20] [only=all|write|read|tree|engine-write|engine-read] [text-file]
// (engine-write and engine-read time the engine alone, for a profiler; a text file replaces the payload: the one
// bench/json_bench.py reads, written by orjson with the records' keys in insertion order, can be given so.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_value.hpp"

using Json = drovik::Json;
using Clock = std::chrono::steady_clock;

namespace {

Json payload() {
  std::mt19937_64 rng(11);
  auto word = [&] {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string w(4 + rng() % 9, ' ');
    for (char& c : w) c = letters[rng() % 52];
    return w;
  };
  std::uniform_real_distribution<double> score(-1e3, 1e3);
  Json rows = Json::array();
  for (std::uint64_t i = 0; i < 2000; ++i) {
    Json row = Json::object();
    row["id"] = i * 7919;
    row["name"] = word();
    row["score"] = score(rng);
    row["ok"] = i % 3 == 0;
    row["note"] = i % 5 ? Json(nullptr) : Json(word());
    rows.push_back(std::move(row));
  }
  return Json{{"rows", std::move(rows)}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::function<void()>& fn, int number) {
  const auto start = Clock::now();
  for (int k = 0; k < number; ++k) fn();
  return std::chrono::duration<double>(Clock::now() - start).count() / number;
}

void compare(const char* name, const std::function<void()>& ours, const std::function<void()>& theirs, int rounds,
             int number) {
  std::vector<double> mine, ref;
  for (int r = 0; r < rounds; ++r) {
    mine.push_back(timed(ours, number));
    ref.push_back(timed(theirs, number));
  }
  const double m = median(mine), t = median(ref);
  std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", name, m * 1e6, t * 1e6, t / m);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int number = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string_view only = argc > 3 ? argv[3] : "all";
  Json v = payload();
  std::string text = drovik::rt::json_text(v);
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto read = drovik::rt::parse_json_value(text);
    if (!read) {
      std::printf("%s does not read: %s\n", argv[4], read.error().message.c_str());
      return 1;
    }
    v = std::move(*read);
  }
  if (text != v.dump()) std::printf("note: the engine's text differs from dump() (float digits or key order)\n");
  auto parsed = drovik::rt::parse_json_value(text);
  if (!parsed || *parsed != v) {
    std::printf("the engine's reader does not read its own text back\n");
    return 1;
  }
  std::printf("payload: 10,000 scalars, %zu KiB as JSON\n", text.size() / 1024);
  std::printf("%-34s %12s %12s %8s\n", "operation", "engine", "library", "ratio");
  volatile std::size_t sink = 0;
  if (only == "all" || only == "write") {
    compare("engine value -> JSON text", [&] { sink = sink + drovik::rt::json_text(v).size(); },
            [&] { sink = sink + v.dump().size(); }, rounds, number);
  }
  if (only == "all" || only == "read") {
    compare("JSON text -> engine value", [&] { sink = sink + drovik::rt::parse_json_value(text)->size(); },
            [&] { sink = sink + Json::parse(text).size(); }, rounds, number);
  }
  if (only == "engine-write" || only == "engine-read") {
    const bool write = only == "engine-write";
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      t.push_back(write ? timed([&] { sink = sink + drovik::rt::json_text(v).size(); }, number)
                        : timed([&] { sink = sink + drovik::rt::parse_json_value(text)->size(); }, number));
    }
    std::printf("%-34s %10.1fus\n", write ? "engine value -> JSON text" : "JSON text -> engine value",
                median(t) * 1e6);
  }
  if (only == "all" || only == "tree") {
    // A copy allocates every node and string of the tree again and frees them: the floor of any reader that builds
    // this value type.
    compare("copy + free of the tree (library)", [&] { sink = sink + Json(v).size(); },
            [&] { sink = sink + Json(v).size(); }, rounds, number);
    std::vector<Json> held;
    held.reserve(static_cast<std::size_t>(number));
    std::vector<double> copy, destroy;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      for (int k = 0; k < number; ++k) held.push_back(v);
      auto mid = Clock::now();
      held.clear();
      auto end = Clock::now();
      copy.push_back(std::chrono::duration<double>(mid - start).count() / number);
      destroy.push_back(std::chrono::duration<double>(end - mid).count() / number);
    }
    std::printf("%-34s %10.1fus\n", "  of which the copy", median(copy) * 1e6);
    std::printf("%-34s %10.1fus\n", "  of which the destruction", median(destroy) * 1e6);
  }
  return 0;
}
