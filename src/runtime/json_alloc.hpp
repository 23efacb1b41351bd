// Memory of the engine's dynamic JSON value: the headers of its objects, arrays and strings and the member lists
// of its objects come from a per-thread cache of freed blocks, by size, before the general allocator is asked.
//
// A value is built and freed in bursts: converting a payload of a few thousand records makes some 6,000 blocks of
// a few sizes, and freeing it gives them all back at once. The general allocator keeps only a few freed blocks of
// each size per thread; the rest of such a burst goes through its slower paths (bins, merging of neighbours) at
// some 200-350 instructions a block. Here a freed block of up to kLargest bytes goes onto its thread's list of its
// size class (16-byte steps) and the next request of that class takes it back in a few instructions.
//
// Only blocks freed while a thread takes a large value apart (a Burst scope: an object or array of at least
// kBurstItems items) are kept, and those of the small values that are made and freed one after another in bursts
// (a Small scope: the data of the events a step writes to a stream, freed as a reader takes them) while the thread
// keeps at most kSmallKeepBytes; any other block goes straight back to the allocator. Kept blocks pin the heap pages
// they lie on, so that blocks of many small values, kept from values freed among other memory (the events and
// states of many runs ending together), would keep that memory resident; a large value's blocks mostly lie on its
// own pages. A block may be freed on another thread than the one that made it: it joins the freeing thread's
// lists. A thread keeps at most kKeepBytes bytes of freed blocks (beyond that a block goes straight back to the
// allocator), and gives all of them back when it ends.
//
// A string of the value whose characters have a buffer of their own (16 characters or more) would take that
// buffer from the general allocator: a freed one inside a Burst is kept whole, its header with its buffer
// (keep_text), on a stack by capacity, and the next string made of at most that many characters takes it back
// (take_text) and copies its characters into the buffer it already has. Kept strings count towards kKeepBytes.
// Under AddressSanitizer every block goes straight to the allocator, so that the checker sees each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "runtime/block_cache.hpp"  // DROVIK_BLOCK_CACHE

namespace drovik::rt {

// The lists of one kind of build: JsonBlockLists<true> keeps freed blocks, JsonBlockLists<false> hands every
// request to the allocator (the value type uses the latter under AddressSanitizer; the tests use both).
template <bool Cached>
class JsonBlockLists {
  struct Lists;  // a thread's lists (below)

 public:
  static constexpr std::size_t kGrain = 16;
  // The member list of an object of up to 21 members (48 bytes each) among them: a record's list is mostly the
  // largest block it takes, and one left to the allocator costs its slow paths on every read of a payload.
  static constexpr std::size_t kLargest = 1024;
  static constexpr std::size_t kClasses = kLargest / kGrain;
  // Enough for a payload of a few thousand records freed at once, on the thread that then converts the next one.
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  // Items of an object or array whose teardown keeps the blocks it frees.
  static constexpr std::size_t kBurstItems = 32;

  // Blocks kept from Small scopes while the thread keeps at most this many bytes: a full stream's event data.
  static constexpr std::size_t kSmallKeepBytes = std::size_t{64} << 10;

  // While one is alive, the thread keeps the blocks it frees (scopes nest). A scope ends on the thread that
  // began it, so it keeps the address of that thread's lists.
  class Burst {
   public:
    Burst() noexcept {
      if constexpr (Cached) ++(l_ = &lists())->bursts;
    }
    ~Burst() {
      if constexpr (Cached) --l_->bursts;
    }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    [[maybe_unused]] Lists* l_ = nullptr;
  };

  // While one is alive (and no Burst), the thread keeps the blocks it frees up to kSmallKeepBytes in all.
  class Small {
   public:
    Small() noexcept {
      if constexpr (Cached) ++(l_ = &lists())->smalls;
    }
    ~Small() {
      if constexpr (Cached) --l_->smalls;
    }
    Small(const Small&) = delete;
    Small& operator=(const Small&) = delete;

   private:
    [[maybe_unused]] Lists* l_ = nullptr;
  };

  static void* allocate(std::size_t bytes) {
    if constexpr (Cached) {
      if (bytes - 1 < kLargest) {  // 1 to kLargest bytes (0 wraps around to the allocator)
        const std::size_t c = (bytes - 1) / kGrain;
        Lists& l = lists();
        if (Free* f = l.head[c]) {
          l.head[c] = f->next;
          // The next request of this class reads that block's link: fetch its line now (a burst's blocks were
          // freed long before and are no longer in the caches), so that the next request does not wait for it.
          if (f->next) __builtin_prefetch(f->next, 1, 3);
          l.kept -= (c + 1) * kGrain;
          return f;
        }
        return ::operator new((c + 1) * kGrain);
      }
    }
    return ::operator new(bytes);
  }

  static void deallocate(void* p, std::size_t bytes) noexcept {
    if constexpr (Cached) {
      if (bytes - 1 < kLargest) {
        const std::size_t c = (bytes - 1) / kGrain;
        const std::size_t size = (c + 1) * kGrain;
        Lists& l = lists();
        if (l.bursts == 0 && (l.smalls == 0 || l.kept + size > kSmallKeepBytes)) {
          ::operator delete(p, size);
          return;
        }
        if (l.state != State::Live) [[unlikely]] {
          if (l.state == State::Gone) {
            ::operator delete(p, size);
            return;
          }
          t_flush.arm();  // its destructor gives the lists back when the thread ends
        }
        if (l.kept + size <= kKeepBytes) {
          Free* f = static_cast<Free*>(p);
          f->next = l.head[c];
          l.head[c] = f;
          l.kept += size;
          return;
        }
        ::operator delete(p, size);
        return;
      }
    }
    ::operator delete(p, bytes);
  }

  // Strings kept whole: capacities from kTextGrain to kTextGrain * (kTextClasses + 1) - 1, one list per
  // kTextGrain of them.
  static constexpr std::size_t kTextGrain = 16;
  static constexpr std::size_t kTextClasses = 16;

  // A kept string whose capacity is at least `n` (n >= kTextGrain), taken off its list, or nullptr. The caller
  // owns it as a header made by JsonAllocator<std::string>, with whatever characters it holds.
  static std::string* take_text(std::size_t n) noexcept {
    if constexpr (Cached) {
      std::size_t c = n / kTextGrain - 1;
      if (c >= kTextClasses) return nullptr;
      Lists& l = lists();
      TextStack* t = &l.texts[c];
      // The last one kept of this list may hold fewer than n characters; every one of the next list holds more.
      if (t->count == 0 || t->items[t->count - 1]->capacity() < n) {
        if (++c == kTextClasses || (t = &l.texts[c])->count == 0) return nullptr;
      }
      std::string* s = t->items[--t->count];
      // The next request of this list reads the header of the one below: fetch its line now.
      if (t->count != 0) __builtin_prefetch(t->items[t->count - 1], 0, 3);
      l.kept -= text_bytes(s->capacity());
      return s;
    }
    (void)n;
    return nullptr;
  }

  // Keeps `s`, a header made by JsonAllocator<std::string> that is being freed, whole; false (nothing done) for a
  // string that is not kept (its characters fit in the header, no Burst is alive, or the thread keeps enough):
  // the caller frees it then.
  static bool keep_text(std::string* s) noexcept {
    if constexpr (Cached) {
      const std::size_t cap = s->capacity();
      const std::size_t c = cap / kTextGrain - 1;  // wraps around for the capacity of a string in its header
      if (c >= kTextClasses) return false;
      Lists& l = lists();
      const std::size_t size = text_bytes(cap);
      if (l.bursts == 0 || l.kept + size > kKeepBytes) return false;
      if (l.state != State::Live) [[unlikely]] {
        if (l.state == State::Gone) return false;
        t_flush.arm();
      }
      TextStack& t = l.texts[c];
      if (t.count == t.cap && !grow(t)) return false;
      t.items[t.count++] = s;
      l.kept += size;
      return true;
    }
    (void)s;
    return false;
  }

  // Bytes the calling thread keeps on its lists.
  static std::size_t kept_bytes() noexcept { return Cached ? lists().kept : 0; }

 private:
  struct Free {
    Free* next;
  };
  enum class State : std::uint8_t { Unused, Live, Gone };
  // The size of the block a request of `bytes` (at most kLargest) is given.
  static constexpr std::size_t block_size(std::size_t bytes) noexcept { return ((bytes - 1) / kGrain + 1) * kGrain; }
  // What a kept string holds: its header's block and its buffer.
  static constexpr std::size_t text_bytes(std::size_t cap) noexcept { return block_size(sizeof(std::string)) + cap + 1; }
  // The kept strings of one capacity class, the last kept on top.
  struct TextStack {
    std::string** items;
    std::uint32_t count;
    std::uint32_t cap;
  };
  // Room for more on `t` (false if none can be had).
  [[gnu::noinline]] static bool grow(TextStack& t) noexcept {
    const std::uint32_t cap = t.cap == 0 ? 64 : t.cap * 2;
    auto* items = static_cast<std::string**>(std::realloc(t.items, cap * sizeof(std::string*)));
    if (items == nullptr) return false;
    t.items = items;
    t.cap = cap;
    return true;
  }
  // Trivially destructible, so that reading it costs no check of whether it has been made.
  struct Lists {
    Free* head[kClasses];
    TextStack texts[kTextClasses];
    std::size_t kept;  // bytes on the lists
    std::uint32_t bursts;  // Burst scopes alive
    std::uint32_t smalls;  // Small scopes alive
    State state;
  };
  struct Flush {
    void arm() noexcept { t_lists.state = State::Live; }
    ~Flush() {
      Lists& l = t_lists;
      l.state = State::Gone;  // blocks freed later in the thread's teardown go to the allocator
      for (std::size_t c = 0; c < kClasses; ++c) {
        while (Free* f = l.head[c]) {
          l.head[c] = f->next;
          ::operator delete(f, (c + 1) * kGrain);
        }
      }
      for (TextStack& t : l.texts) {
        while (t.count != 0) {
          std::string* s = t.items[--t.count];
          std::destroy_at(s);
          ::operator delete(s, block_size(sizeof(std::string)));
        }
        std::free(t.items);
        t.items = nullptr;
        t.cap = 0;
      }
      l.kept = 0;
    }
  };
  // The thread's lists, their address looked up once per call (the compiler would otherwise look it up again
  // after every call it cannot see into, each time through the thread-local lookup of a shared library).
  static Lists& lists() noexcept {
    Lists* l = &t_lists;
    asm("" : "+r"(l));
    return *l;
  }
  static inline thread_local Lists t_lists{};
  static inline thread_local Flush t_flush;
};

using JsonBlocks = JsonBlockLists<DROVIK_BLOCK_CACHE != 0>;

// The allocator the value type is made with (stateless: any instance frees what any other made).
template <class T>
struct JsonAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  JsonAllocator() noexcept = default;
  template <class U>
  JsonAllocator(const JsonAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the allocator's default alignment");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(JsonBlocks::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { JsonBlocks::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const JsonAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace drovik::rt
