// A small value-or-error type: failures travel as values through the engine.
//
//   drovik::Result<int, MyError> f() {
//     if (bad) return drovik::unexpected(MyError{...});
//     return 42;
//   }
//   auto r = f();
//   if (!r) handle(r.error()); else use(*r);
//
// Result<void, E> holds nothing on success (`return {};`).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace drovik {

// Tags an error so that Result can tell it from a value even when both have the same type: in
// Result<int, int>, 5 becomes the value and unexpected(5) the error.
template <class E>
struct Unexpected {
  E error;
};

// Decay makes the wrapper own its error instead of referring to the argument; a string literal,
// however, is kept as a const char*.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Value-initializes T, so a default Result<int, E> is a success holding 0.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  // Excluding Result itself leaves copies and moves to the implicit constructors, which this
  // forwarding template would otherwise beat for a non-const lvalue.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT(implicit)

  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT(implicit)

  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}  // NOLINT(implicit)

  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  // Tests the index, not the type, so T and E may coincide.
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // With NDEBUG the assert vanishes, and std::get throws std::bad_variant_access on the wrong
  // alternative.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // The reference points into this Result, so a temporary's value must be moved out before the
  // full expression ends.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the held value even from a temporary, so T must be copyable.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so std::monostate fills index 0 and the error stays at index 1.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() : v_(std::in_place_index<0>) {}

  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT(implicit)

  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}  // NOLINT(implicit)

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // With NDEBUG this does nothing on an error, whereas the primary template's value() throws.
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace drovik
