// A per-thread stack of freed memory blocks of one size, handed out again before the general allocator is asked.
//
// For objects that are made and freed in bursts, such as the events a step writes to a run's stream and a reader
// then takes in one go: the allocator's own per-thread cache keeps only a few blocks of each size, so most of a
// burst would go through its slower paths. A block may be freed on another thread than the one that made it;
// it then joins that thread's stack. A thread's stack is given back to the allocator when the thread ends.
// A stack keeps up to 256 blocks, as many events as a run's stream holds: a step that fills the stream and a
// reader that then takes it all in one go, on the same thread, reuse the whole burst's blocks from one run to the
// next (with fewer kept, the rest of every burst goes through the allocator's slow paths and is later merged by
// it, at a cost of several hundred instructions per block). A kept block also keeps its page of the heap
// resident: that is at most 256 blocks of each cached size per thread (some 20 KB for the event blocks).
// Under AddressSanitizer every block goes straight to the allocator, so that the checker sees each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define DROVIK_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROVIK_BLOCK_CACHE 0
#endif
#endif
#ifndef DROVIK_BLOCK_CACHE
#define DROVIK_BLOCK_CACHE 1
#endif

namespace drovik::rt {

template <std::size_t Size, std::size_t Keep = 256>
class BlockCache {
  static_assert(Size > 0 && Keep > 0);

 public:
  static void* allocate() {
#if DROVIK_BLOCK_CACHE
    Stack& s = stack();
    if (s.count > 0) {
      void* block = s.blocks[--s.count];
      if (s.count > 0) prefetch_for_write(s.blocks[s.count - 1]);
      return block;
    }
#endif
    return ::operator new(Size);
  }

  // Asks for the lines of the block the next allocate hands out, for writing. The blocks of a burst were mostly
  // freed long before (a reader took the previous burst) and are no longer in the caches: the line is on its way
  // while the caller fills this block, instead of being waited for when the next one is made.
  static void prefetch_for_write(const void* block) noexcept {
    __builtin_prefetch(block, 1, 3);
    if constexpr (Size > 16) __builtin_prefetch(static_cast<const char*>(block) + Size - 1, 1, 3);
  }

  static void deallocate(void* p) noexcept {
#if DROVIK_BLOCK_CACHE
    Stack& s = stack();
    if (s.state != State::Live) [[unlikely]] {
      if (s.state == State::Gone) {
        ::operator delete(p, Size);
        return;
      }
      t_flush.arm();  // its destructor gives the stack back when the thread ends
    }
    if (s.count < Keep) {
      s.blocks[s.count++] = p;
      return;
    }
#endif
    ::operator delete(p, Size);
  }

 private:
  enum class State : std::uint8_t { Unused, Live, Gone };
  // Trivially destructible, so that reading it costs no check of whether it has been made.
  struct Stack {
    void* blocks[Keep];
    std::size_t count;
    State state;
  };
  struct Flush {
    void arm() noexcept { t_stack.state = State::Live; }
    ~Flush() {
      Stack& s = t_stack;
      s.state = State::Gone;  // blocks freed later in the thread's teardown go to the allocator
      while (s.count > 0) ::operator delete(s.blocks[--s.count], Size);
    }
  };
  // The thread's stack, its address looked up once per call (the compiler would otherwise look it up again after
  // a call it cannot see into, each time through the thread-local lookup of a shared library).
  static Stack& stack() noexcept {
    Stack* s = &t_stack;
    asm("" : "+r"(s));
    return *s;
  }
  static thread_local Stack t_stack;
  static thread_local Flush t_flush;
};

template <std::size_t Size, std::size_t Keep>
thread_local typename BlockCache<Size, Keep>::Stack BlockCache<Size, Keep>::t_stack{};
template <std::size_t Size, std::size_t Keep>
thread_local typename BlockCache<Size, Keep>::Flush BlockCache<Size, Keep>::t_flush;

}  // namespace drovik::rt
