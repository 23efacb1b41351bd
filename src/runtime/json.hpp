// The engine's dynamic JSON value, one name for every use: event data, context state, metadata, request and
// response bodies. Records written with their fields in declaration order use nlohmann::ordered_json as a writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_alloc.hpp"
#include "runtime/json_object.hpp"
#include "runtime/json_reader.hpp"

namespace drovik {

namespace rt {
// Arrays are plain std::vector<Json> (callers hand vectors of values in and out); the allocator passed for them
// is not used.
template <class T, class... Ignored>
using JsonArray = std::vector<T>;
}  // namespace rt

// Objects keep their members in one sorted vector (runtime/json_object.hpp): the keys, their order and every text
// are those of nlohmann::json, at one allocation per object. The headers of objects, arrays, strings and binaries
// and the members' buffers come from rt::JsonAllocator's per-thread cache (runtime/json_alloc.hpp).
using Json = nlohmann::basic_json<rt::JsonObjectMap, rt::JsonArray, std::string, bool, std::int64_t, std::uint64_t,
                                  double, rt::JsonAllocator>;

namespace rt {
// Levels of a value freed by plain recursion; a deeper part is first flattened onto a heap stack.
inline constexpr int kJsonTeardownDepth = 128;

namespace detail {
// Destroys and frees one node of a value with the value type's allocator.
template <class Node>
void free_json_node(Node* node) {
  JsonAllocator<Node> alloc;
  std::allocator_traits<decltype(alloc)>::destroy(alloc, node);
  std::allocator_traits<decltype(alloc)>::deallocate(alloc, node, 1);
}
}  // namespace detail
}  // namespace rt
}  // namespace drovik

// The teardown of a value. The library's own moves every child of every object and array it frees onto a
// vector it allocates for the purpose (so that freeing never recurses); this one walks the tree and frees each
// node where it lies, children first, and flattens only what lies deeper than rt::kJsonTeardownDepth levels.
// It is declared here, with the type, so that every use of the type's destructor sees it.
template <>
inline void drovik::Json::json_value::destroy(value_t t) {
  static_assert(std::is_same_v<allocator_type, drovik::rt::JsonAllocator<basic_json>>, "frees with the type's allocator");
  struct Tree {
    static bool holds_memory(value_t t) noexcept {
      return t == value_t::object || t == value_t::array || t == value_t::string || t == value_t::binary;
    }
    // Frees what a member's value holds and ends the member (its key too): the object's list then only frees its
    // buffer, without a second pass over the members.
    static void end_member(typename object_t::value_type& member, int depth) noexcept {
      basic_json& child = member.second;
      if (holds_memory(child.m_type)) release(child.m_value, child.m_type, depth);
      // The value's own destructor would only free what was just freed; the key is destroyed as a string is.
      std::destroy_at(&member.first);
    }
    // Frees a child and leaves it null, so that its container's destructor has nothing left to free there.
    static void release_child(basic_json& child, int depth) {
      if (!holds_memory(child.m_type)) return;  // a scalar: nothing to free
      release(child.m_value, child.m_type, depth);
      child.m_type = value_t::null;
      child.m_value.object = nullptr;
    }
    // Moves every object and array below `v` onto a stack and frees them from there one level at a time: a
    // value taken off the stack keeps only leaves, which its own destructor frees.
    static void flatten(json_value& v, value_t t) {
      std::vector<basic_json> stack;
      auto push_children = [&stack](value_t type, json_value& of) {
        if (type == value_t::object) {
          for (auto& member : *of.object)
            if (member.second.is_structured()) stack.push_back(std::move(member.second));
        } else if (type == value_t::array) {
          for (auto& item : *of.array)
            if (item.is_structured()) stack.push_back(std::move(item));
        }
      };
      push_children(t, v);
      while (!stack.empty()) {
        basic_json current(std::move(stack.back()));
        stack.pop_back();
        push_children(current.m_type, current.m_value);
      }
    }
    static void release_object(json_value& v, value_t t, int depth) {
      if (depth >= drovik::rt::kJsonTeardownDepth) flatten(v, t);
      v.object->end_each_member([depth](typename object_t::value_type& member) { end_member(member, depth + 1); });
      drovik::rt::detail::free_json_node(v.object);
    }
    static void release_array(json_value& v, value_t t, int depth) {
      if (depth >= drovik::rt::kJsonTeardownDepth) flatten(v, t);
      for (auto& item : *v.array) release_child(item, depth + 1);
      drovik::rt::detail::free_json_node(v.array);
    }
    static void release(json_value& v, value_t t, int depth) {
      // A pointer that was never set (a constructor that threw) holds nothing.
      switch (t) {
        case value_t::object: {
          if (v.object == nullptr) break;
          if (v.object->size() >= drovik::rt::JsonBlocks::kBurstItems) {
            const drovik::rt::JsonBlocks::Burst burst;
            release_object(v, t, depth);
          } else {
            release_object(v, t, depth);
          }
          break;
        }
        case value_t::array: {
          if (v.array == nullptr) break;
          if (v.array->size() >= drovik::rt::JsonBlocks::kBurstItems) {
            const drovik::rt::JsonBlocks::Burst burst;
            release_array(v, t, depth);
          } else {
            release_array(v, t, depth);
          }
          break;
        }
        case value_t::string: {
          if (v.string == nullptr) break;
          if (!drovik::rt::JsonBlocks::keep_text(v.string)) drovik::rt::detail::free_json_node(v.string);
          break;
        }
        case value_t::binary: {
          if (v.binary == nullptr) break;
          drovik::rt::detail::free_json_node(v.binary);
          break;
        }
        case value_t::null:
        case value_t::boolean:
        case value_t::number_integer:
        case value_t::number_unsigned:
        case value_t::number_float:
        case value_t::discarded:
        default: break;
      }
    }
  };
  // A scalar holds nothing to free: most values torn down are (moved-from and null ones among them).
  if (Tree::holds_memory(t)) Tree::release(*this, t, 0);
}

namespace drovik::rt::detail {
// A string of the value made from `n` characters: a kept string whose buffer holds them, when there is one
// (runtime/json_alloc.hpp), else a new one.
inline std::string* make_json_text(const char* data, std::size_t n) {
  if (n >= JsonBlocks::kTextGrain) {
    if (std::string* kept = JsonBlocks::take_text(n)) {
      kept->assign(data, n);  // within its capacity: nothing is allocated
      return kept;
    }
  }
  JsonAllocator<std::string> alloc;
  std::string* s = std::allocator_traits<decltype(alloc)>::allocate(alloc, 1);
  try {
    std::allocator_traits<decltype(alloc)>::construct(alloc, s, data, n);
  } catch (...) {
    std::allocator_traits<decltype(alloc)>::deallocate(alloc, s, 1);
    throw;
  }
  return s;
}
}  // namespace drovik::rt::detail

// The strings of values made from text and copied from other strings take kept buffers where they can.
template <>
template <>
inline drovik::Json::string_t* drovik::Json::create<drovik::Json::string_t, const std::string_view&>(
    const std::string_view& text) {
  return drovik::rt::detail::make_json_text(text.data(), text.size());
}
template <>
template <>
inline drovik::Json::string_t* drovik::Json::create<drovik::Json::string_t, const drovik::Json::string_t&>(
    const drovik::Json::string_t& text) {
  return drovik::rt::detail::make_json_text(text.data(), text.size());
}

namespace drovik {

// The library's parser, with its grammar, errors and exceptions, for text from elsewhere (model files, service
// responses, callers' text). The library inserts members in text order, and keys out of order would cost a sorted
// object a move of every later member per key (seconds for a tokenizer's vocabulary): it reads into its own
// std::map objects, which then convert in key order at one pass.
template <class... Args>
Json parse_json_text_library(Args&&... args) {
  return Json(nlohmann::json::parse(std::forward<Args>(args)...));
}

namespace rt {
// Whether the arrays and objects of `text` nest at most `limit` deep (brackets inside strings do not count). Only
// the nesting is looked at: a text that is not JSON may pass.
inline bool json_nesting_within(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}
}  // namespace rt

// The library's reading of text from a service or a file (a model's tool-call arguments, a reply body, a model
// file's header), as parse_json_text_library(text, nullptr, false) reads it: discarded when it is not JSON, and when
// it nests deeper than the system's own reader takes (rt::kMaxJsonDepth), so that no text can take the stack of the
// thread that converts it.
inline Json parse_json_text_library_bounded(std::string_view text) {
  if (!rt::json_nesting_within(text, rt::kMaxJsonDepth)) return Json(Json::value_t::discarded);
  return parse_json_text_library(text, nullptr, false);
}

}  // namespace drovik
