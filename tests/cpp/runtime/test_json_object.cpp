#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/json.hpp"

using drovik::Json;
using MapJson = nlohmann::json;  // the library's std::map objects: the order and results to match

namespace {

// The same value in both types, through the text.
MapJson as_map(const Json& v) { return MapJson::parse(v.dump()); }

}  // namespace

// Random edits of one object, applied to both types alike: every member order, lookup, size and text stays the
// library's, whatever order keys arrive in (appended, inserted in front or in the middle, repeated, erased).
TEST(JsonObject, RandomEditsMatchTheLibrarysMapObjects) {
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {"",   "a",  "b",    "aa", "ab", "z", "\xC3\xA9", "\x7F", "A", "key0",
                                         "k1", "k10", "k2", "long key past the inline buffer of a string"};
  for (int round = 0; round < 200; ++round) {
    Json ours = Json::object();
    MapJson theirs = MapJson::object();
    for (int op = 0; op < 40; ++op) {
      const std::string& k = keys[rng() % keys.size()];
      const int value = static_cast<int>(rng() % 100);
      switch (rng() % 7) {
        case 0: ours[k] = value; theirs[k] = value; break;
        case 1: ours.emplace(k, value); theirs.emplace(k, value); break;
        case 2: EXPECT_EQ(ours.erase(k), theirs.erase(k)); break;
        case 3: {
          auto a = ours.find(k);
          auto b = theirs.find(k);
          ASSERT_EQ(a == ours.end(), b == theirs.end());
          if (a != ours.end()) {
            EXPECT_EQ(*a, Json(*b));
            ours.erase(a);
            theirs.erase(b);
          }
          break;
        }
        case 4: {  // into a nested object (made where the key is missing)
          const auto at = theirs.find(k);
          if (at == theirs.end() || at->is_object()) {
            ours[k]["inner"][k] = value;
            theirs[k]["inner"][k] = value;
          }
          break;
        }
        case 5: EXPECT_EQ(ours.contains(k), theirs.contains(k)); EXPECT_EQ(ours.count(k), theirs.count(k)); break;
        default: {
          auto& o = ours.get_ref<Json::object_t&>();
          auto [it, fresh] = o.try_emplace(k, value);
          auto [it2, fresh2] = theirs.get_ref<MapJson::object_t&>().try_emplace(k, value);
          EXPECT_EQ(fresh, fresh2);
          EXPECT_EQ(it->first, it2->first);
        }
      }
      ASSERT_EQ(ours.dump(), theirs.dump());
      ASSERT_EQ(ours.size(), theirs.size());
    }
    std::vector<std::string> order;
    for (const auto& [k, v] : ours.items()) order.push_back(k);
    std::vector<std::string> expected;
    for (const auto& [k, v] : theirs.items()) expected.push_back(k);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(as_map(ours), theirs);
  }
}

// Comparison of objects is std::map's (lexicographic over key, then value), and building from members in any
// order keeps the first of a repeated key, as std::map's range constructor does.
TEST(JsonObject, ComparesAndBuildsAsTheLibrarysMapObjects) {
  const char* texts[] = {"{}", R"({"a":1})", R"({"a":2})", R"({"b":0})", R"({"a":1,"b":0})", R"({"a":[1]})",
                         R"({"a":null,"c":3})", R"({"":1})"};
  for (const char* x : texts) {
    for (const char* y : texts) {
      const Json a = Json::parse(x), b = Json::parse(y);
      const MapJson ma = MapJson::parse(x), mb = MapJson::parse(y);
      EXPECT_EQ(a == b, ma == mb) << x << " " << y;
      EXPECT_EQ(a < b, ma < mb) << x << " " << y;
      EXPECT_EQ(a <= b, ma <= mb) << x << " " << y;
    }
  }
  const std::vector<std::pair<std::string, Json>> members = {{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}};
  const std::map<std::string, MapJson> as_std(members.begin(), members.end());
  const Json::object_t built(members.begin(), members.end());
  EXPECT_EQ(Json(built).dump(), MapJson(as_std).dump());
  EXPECT_EQ(Json(built).dump(), R"({"a":2,"b":1,"c":4})");

  // Other containers and the hand-ordered records convert in key order.
  const std::unordered_map<std::string, int> hashed = {{"z", 1}, {"m", 2}, {"a", 3}};
  EXPECT_EQ(Json(hashed).dump(), R"({"a":3,"m":2,"z":1})");
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = {{"y", 2}, {"b", 3}};
  EXPECT_EQ(Json(record).dump(), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(nlohmann::ordered_json(Json(record)).dump(), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ((Json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}).dump(), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(Json::parse(R"({"b":1,"a":2,"b":3})").dump(), R"({"a":2,"b":3})");  // the library's parser: last wins
  const auto back = Json::parse(R"({"x":{"k":"v"}})").get<std::map<std::string, std::map<std::string, std::string>>>();
  EXPECT_EQ(back.at("x").at("k"), "v");
}

// Freeing a value frees every node once, however deep or wide it is: nesting far past the levels freed by plain
// recursion (which would otherwise exhaust the stack), subtrees moved between values, replaced, erased or copied,
// and every kind that holds memory (objects, arrays, strings past the inline buffer, binary). The sanitizers of
// the test build report any node freed twice, used after it was freed or never freed.
TEST(JsonObject, FreesEveryNodeOfDeepAndWideValues) {
  const std::string text = "a string long enough to live outside the inline buffer";
  for (const int depth : {1, 127, 128, 129, 300, 100000}) {
    Json deep = text;
    for (int i = 0; i < depth; ++i) {
      if (i % 2 == 0) {
        Json o = Json::object();
        o["child"] = std::move(deep);
        o["s"] = text;
        o["bin"] = Json::binary({1, 2, 3});
        o["empty"] = Json::array();
        deep = std::move(o);
      } else {
        deep = Json::array({text, std::move(deep), Json::object(), 1.5});
      }
    }
    // Copies and comparisons recurse, so the deepest value is only taken apart and freed.
    Json copy = depth <= 300 ? deep : Json::array({text, Json::object({{"child", text}})});
    if (depth <= 300) EXPECT_EQ(copy, deep);
    // A subtree moved out of one value into another, one erased, one replaced in place.
    Json* inner = &copy;
    for (int i = 0; i < depth / 2 && inner->is_structured(); ++i) {
      inner = inner->is_object() ? &(*inner)["child"] : &(*inner)[1];
    }
    Json taken = std::move(*inner);
    *inner = Json::array({text, text});
    if (deep.is_object()) deep.erase("child");
    if (deep.is_array()) deep[1] = text;
    Json wide = Json::array();
    for (int i = 0; i < 2000; ++i) wide.push_back(Json{{"id", i}, {"name", text}, {"tags", {text, i}}});
    wide.push_back(std::move(taken));
  }
  Json moved_from = Json::object();
  Json other = std::move(moved_from);
  moved_from = Json::object({{"k", text}});
}
