// Structured logging: events and spans with named fields, an environment filter, layers and one
// process-wide subscriber.
//
//   DROVIK_WARN("drovik_persist::valkey", "skipping malformed checkpoint entry", {"key", key},
//   {"error", e});
//
//   auto span = DROVIK_SPAN(Level::Info, "drovik_core::event_loop", "workflow.run", {"run_id", id},
//                           {"duration_ms", log::empty});
//   { auto entered = span.enter(); ... }          // nest spans on this thread
//   span.record("duration_ms", elapsed);           // fill a declared field later
//
// Coroutines hop threads, so an `Entered` guard must never live across a suspension point. Carry
// the `Span` handle in the coroutine frame instead and enter it for each synchronous stretch
// (`span.in_scope(...)` or a short-lived guard), create children with `Span::child_of(span, ...)`
// and emit events inside it with `event_in(span, ...)` / `DROVIK_EVENT_IN`.
//
// The macros evaluate nothing but the level check when the level is off for every layer, and
// neither the message nor the fields when the target is filtered out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/util.hpp"

namespace drovik::log {

// ---------------------------------------------------------------------------------------------
// Levels

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };
// The least severe level a directive lets through; Off lets nothing through.
enum class LevelFilter : uint8_t { Trace, Debug, Info, Warn, Error, Off };

constexpr bool passes(Level l, LevelFilter f) {
  return static_cast<uint8_t>(l) >= static_cast<uint8_t>(f);
}
std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
// Level names in any letter case ("trace" .. "error", "off"), or the digits 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Fields

struct Empty {};
inline constexpr Empty empty{};  // a span field declared now and recorded later

// monostate: declared but not recorded yet (not shown).
using FieldValue = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  template <class V>
  Field(std::string_view n, V&& v) : name(n), value(to_value(std::forward<V>(v))) {}

  template <class V>
  static FieldValue to_value(V&& v) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<D, FieldValue>) {
      return std::forward<V>(v);
    } else if constexpr (std::is_same_v<D, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_same_v<D, Empty> || std::is_same_v<D, std::monostate>) {
      return FieldValue();
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return FieldValue(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return FieldValue(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<V, std::string_view>) {
      return FieldValue(std::in_place_type<std::string>, std::string(std::string_view(v)));
    } else {
      static_assert(std::is_convertible_v<V, std::string_view>,
                    "log field values are strings, integers, floating-point numbers or booleans");
      return FieldValue();
    }
  }
};
using Fields = std::vector<Field>;

// Display form of a value: strings as they are, numbers in decimal (floats in their shortest
// round-trip form, "NaN", "inf", "-inf"), booleans as true/false; nothing for an empty field.
void append_value(std::string& out, const FieldValue& v);

// ---------------------------------------------------------------------------------------------
// Filter

inline constexpr const char* kFilterEnvVar = "DROVIK_LOG";

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level;
};

struct FilterParseError {
  std::string directive;  // the piece that did not parse
  std::string message() const;
};

// Comma-separated directives: `level`, `target=level` or `target` alone (all levels of that
// target). A directive target matches a target equal to it or starting with it followed by "::";
// the most specific (longest) matching directive decides, the bare level applies when no target
// directive matches, and nothing is enabled when no directive matches. Empty pieces are skipped;
// a later directive for the same target replaces an earlier one.
class Filter {
 public:
  Filter() = default;  // no directives: nothing enabled

  static rt::Expected<Filter, FilterParseError> parse(std::string_view text);
  static Filter parse_lenient(std::string_view text);  // pieces that do not parse are dropped
  // The rules for the value of DROVIK_LOG (nullptr: the variable is absent): absent or not valid
  // UTF-8 gives "warn"; empty gives no directives; otherwise every directive must parse or the
  // whole value is discarded for "warn".
  static Filter from_env_value(const char* value);
  static Filter from_env();

  bool enabled(std::string_view target, Level lvl) const;
  LevelFilter max_level() const { return max_; }  // most verbose level any directive lets through
  const std::vector<Directive>& directives() const { return dirs_; }
  std::string to_string() const;

 private:
  void add(Directive d);
  std::vector<Directive> dirs_;  // most specific first; the bare level, if any, last
  LevelFilter max_ = LevelFilter::Off;
};

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 text (nullptr: absent).
bool colour_from_env_value(const char* no_color);
bool colour_from_env();

// ---------------------------------------------------------------------------------------------
// Layers

namespace detail {
struct SpanData;
struct EnterToken;
}  // namespace detail

// A span as seen by one layer; valid for the duration of the callback only.
class SpanInfo {
 public:
  uint64_t id() const;
  std::string_view target() const;
  std::string_view name() const;
  Level level() const;
  Fields fields() const;                   // snapshot of the current values (empty ones included)
  std::optional<SpanInfo> parent() const;  // nearest enclosing span this layer sees
  uint64_t parent_id() const;              // 0 when there is none

 private:
  friend struct detail::SpanData;
  friend class EventInfo;
  friend class Subscriber;
  friend class Span;
  friend class Entered;
  SpanInfo(const detail::SpanData* d, uint64_t mask) : d_(d), mask_(mask) {}
  const detail::SpanData* d_;
  uint64_t mask_;
};

class Subscriber;

class EventInfo {
 public:
  std::string_view target() const { return target_; }
  Level level() const { return level_; }
  std::string_view message() const { return message_; }
  const Fields& fields() const { return fields_; }
  std::chrono::system_clock::time_point time() const { return time_; }
  std::optional<SpanInfo> parent() const;  // innermost enclosing span this layer sees
  std::vector<SpanInfo> scope() const;     // the enclosing spans, outermost first

 private:
  friend class Subscriber;
  EventInfo(std::string_view target, Level level, std::string_view message, const Fields& fields,
            std::chrono::system_clock::time_point time, const detail::SpanData* parent,
            const Subscriber* sub)
      : target_(target),
        level_(level),
        message_(message),
        fields_(fields),
        time_(time),
        parent_(parent),
        sub_(sub) {}
  std::string_view target_;
  Level level_;
  std::string_view message_;
  const Fields& fields_;
  std::chrono::system_clock::time_point time_;
  const detail::SpanData* parent_;
  const Subscriber* sub_;
  uint64_t mask_ = 0;
};

// Callbacks run on the thread that logs; implementations must be thread-safe and must not block
// for long. Every callback gets only what passes the layer's filter.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const EventInfo& event) {}
  virtual void on_span_new(const SpanInfo& span) {}
  virtual void on_span_enter(const SpanInfo& span) {}
  virtual void on_span_exit(const SpanInfo& span) {}
  virtual void on_span_record(const SpanInfo& span, const Field& field) {}
  // The span's last handle is gone; `duration` runs from its creation to now.
  virtual void on_span_close(const SpanInfo& span, std::chrono::nanoseconds duration) {}
};

// ---------------------------------------------------------------------------------------------
// Subscriber

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  static constexpr size_t kMaxLayers = 64;

  // The filter applies to every layer added without a filter of its own.
  static std::shared_ptr<Subscriber> create(Filter filter);
  explicit Subscriber(Filter filter);  // use create(): spans need shared ownership
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Layers can be added at any time, from any thread; spans already open stay unseen by a new
  // layer. False when kMaxLayers layers are present or the layer is null.
  bool add_layer(std::shared_ptr<Layer> layer);
  bool add_layer(std::shared_ptr<Layer> layer, Filter own_filter);
  size_t layer_count() const { return count_.load(std::memory_order_acquire); }

  // True when at least one layer's filter lets (target, lvl) through.
  bool enabled(std::string_view target, Level lvl) const;
  LevelFilter max_level() const {
    return static_cast<LevelFilter>(max_.load(std::memory_order_relaxed));
  }
  const Filter& filter() const { return filter_; }

  void event(std::string_view target, Level lvl, std::string_view msg, const Fields& fields,
             const detail::SpanData* parent);

 private:
  friend struct detail::SpanData;
  friend class Span;
  friend class Entered;
  uint64_t interest(std::string_view target, Level lvl) const;  // bit i: layer i lets it through
  template <class F>
  void each_layer(uint64_t mask, F&& f) const;

  struct Slot {
    std::shared_ptr<Layer> layer;
    std::optional<Filter> own;
  };
  Filter filter_;
  std::array<Slot, kMaxLayers> slots_{};  // written once before count_ is raised, never again
  std::atomic<size_t> count_{0};
  std::atomic<uint8_t> max_{static_cast<uint8_t>(LevelFilter::Off)};
  std::mutex add_mu_;
};

// ---------------------------------------------------------------------------------------------
// Spans

class Entered;

// A handle to an open span (shared; the span closes when the last handle and guard are gone).
// A default-constructed or disabled span is "none": every operation on it does nothing.
class Span {
 public:
  Span() = default;
  // Parent: the span entered most recently on this thread, if any.
  Span(std::string_view target, Level lvl, std::string_view name, Fields fields = {});
  // Explicit parent, e.g. a span carried into a coroutine; a none parent gives a root span.
  static Span child_of(const Span& parent, std::string_view target, Level lvl,
                       std::string_view name, Fields fields = {});
  static Span root(std::string_view target, Level lvl, std::string_view name, Fields fields = {});
  static Span current();  // innermost span entered on this thread (none when there is none)

  bool is_none() const { return d_ == nullptr; }
  explicit operator bool() const { return d_ != nullptr; }
  uint64_t id() const;  // 0 for none

  void record(std::string_view field, FieldValue value) const;
  template <class V>
  void record(std::string_view field, V&& v) const {
    if (d_) record(field, Field::to_value(std::forward<V>(v)));
  }

  [[nodiscard]] Entered enter() const;
  template <class F>
  decltype(auto) in_scope(F&& f) const;

  friend bool operator==(const Span& a, const Span& b) { return a.d_ == b.d_; }

 private:
  friend class Entered;
  friend class WeakSpan;
  friend void event_in(const Span&, std::string_view, Level, std::string_view, Fields);
  static Span make(const std::shared_ptr<detail::SpanData>& parent, std::string_view target,
                   Level lvl, std::string_view name, Fields fields);
  explicit Span(std::shared_ptr<detail::SpanData> d) : d_(std::move(d)) {}
  std::shared_ptr<detail::SpanData> d_;
};

// Refers to a span without keeping it open: `lock()` gives the span while some other handle keeps it open,
// none once it has closed.
class WeakSpan {
 public:
  WeakSpan() = default;
  explicit WeakSpan(const Span& span) : d_(span.d_) {}
  Span lock() const { return Span(d_.lock()); }

 private:
  std::weak_ptr<detail::SpanData> d_;
};

// Keeps a span entered on the current thread; exits on destruction. Do not hold one across a
// coroutine suspension point: the span would stay current on the suspending thread until the
// guard is destroyed (wherever that happens; the entry is then dropped from the right thread).
class [[nodiscard]] Entered {
 public:
  Entered() = default;
  Entered(Entered&& o) noexcept : d_(std::move(o.d_)), token_(std::move(o.token_)) {}
  Entered& operator=(Entered&& o) noexcept;
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered() { exit(); }
  void exit();

 private:
  friend class Span;
  Entered(std::shared_ptr<detail::SpanData> d, std::shared_ptr<detail::EnterToken> t)
      : d_(std::move(d)), token_(std::move(t)) {}
  std::shared_ptr<detail::SpanData> d_;
  std::shared_ptr<detail::EnterToken> token_;
};

template <class F>
decltype(auto) Span::in_scope(F&& f) const {
  Entered guard = enter();
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------------------------
// The current subscriber: this thread's scoped one, else the process-wide one.

namespace detail {
// Least severe level that any active subscriber may let through (Off: nothing); a cached gate so
// that a disabled level costs one relaxed load.
extern std::atomic<uint8_t> g_gate;
}  // namespace detail

inline bool level_gate(Level l) {
  return static_cast<uint8_t>(l) >= detail::g_gate.load(std::memory_order_relaxed);
}

bool enabled(std::string_view target, Level lvl);
void event(std::string_view target, Level lvl, std::string_view msg, Fields fields = {});
// An event whose enclosing span is `parent` (whatever is entered on this thread).
void event_in(const Span& parent, std::string_view target, Level lvl, std::string_view msg,
              Fields fields = {});
std::shared_ptr<Subscriber> current_subscriber();

enum class InstallState : uint8_t { NotInstalled, Installing, Installed };
// Makes `sub` the process-wide subscriber; only the first call in the process succeeds, later
// ones (and a null subscriber) are refused without a message and leave the first in place.
bool install_global_subscriber(std::shared_ptr<Subscriber> sub);
InstallState global_install_state();
std::shared_ptr<Subscriber> global_subscriber();  // null before installation

// The module's subscriber: filter from DROVIK_LOG, colour from NO_COLOR, one FmtLayer on stderr.
std::shared_ptr<Subscriber> make_default_subscriber();
// Builds the default subscriber and installs it unless a process-wide one exists already.
bool install_default_subscriber();

// Makes `sub` the current subscriber of this thread for the guard's lifetime (tests, tools).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> sub);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> sub_;
  Subscriber* previous_;
};

// ---------------------------------------------------------------------------------------------
// Formatting layer

using Writer = std::function<void(std::string_view line)>;

// Writes each line to file descriptor 2 with one write call (retried only for the remainder of a
// partial write).
Writer stderr_writer();

// Collects lines in memory (tests). Copies share the buffer.
class CaptureSink {
 public:
  CaptureSink();
  Writer writer() const;
  std::string contents() const;
  std::vector<std::string> lines() const;  // without their line ends
  void clear();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A pass over every formatted line before it is written (the model layer installs one that masks
// credentials); none by default. Set once at load time; thread-safe.
using LineFilter = std::string (*)(std::string_view line);
void set_line_filter(LineFilter filter);

// One line per event:
//   2025-03-01T12:00:05.123456Z  WARN outer{a=1}:inner{b=2}: drovik_core::event_loop: message k=v
// timestamp (UTC, microseconds), level right-aligned in five columns, the enclosing spans with
// their recorded fields, target, message, then the event's fields. With `ansi`, ANSI colour
// escapes.
class FmtLayer : public Layer {
 public:
  explicit FmtLayer(bool ansi = true, Writer writer = {});
  std::string format(const EventInfo& event) const;
  void on_event(const EventInfo& event) override;

 private:
  bool ansi_;
  Writer writer_;
};

}  // namespace drovik::log

// ---------------------------------------------------------------------------------------------
// Macros: DROVIK_INFO(target, message, {"name", value}...)

#define DROVIK_EVENT(lvl, target, msg, ...)                              \
  do {                                                                   \
    const ::drovik::log::Level drovik_log_lvl_ = (lvl);                  \
    if (::drovik::log::level_gate(drovik_log_lvl_)) {                    \
      const ::std::string_view drovik_log_target_ = (target);            \
      if (::drovik::log::enabled(drovik_log_target_, drovik_log_lvl_))   \
        ::drovik::log::event(drovik_log_target_, drovik_log_lvl_, (msg), \
                             ::drovik::log::Fields{__VA_ARGS__});        \
    }                                                                    \
  } while (0)

// An event inside an explicitly given span (e.g. one carried by a coroutine).
#define DROVIK_EVENT_IN(span, lvl, target, msg, ...)                                \
  do {                                                                              \
    const ::drovik::log::Level drovik_log_lvl_ = (lvl);                             \
    if (::drovik::log::level_gate(drovik_log_lvl_)) {                               \
      const ::std::string_view drovik_log_target_ = (target);                       \
      if (::drovik::log::enabled(drovik_log_target_, drovik_log_lvl_))              \
        ::drovik::log::event_in((span), drovik_log_target_, drovik_log_lvl_, (msg), \
                                ::drovik::log::Fields{__VA_ARGS__});                \
    }                                                                               \
  } while (0)

#define DROVIK_TRACE(target, msg, ...) \
  DROVIK_EVENT(::drovik::log::Level::Trace, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define DROVIK_DEBUG(target, msg, ...) \
  DROVIK_EVENT(::drovik::log::Level::Debug, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define DROVIK_INFO(target, msg, ...) \
  DROVIK_EVENT(::drovik::log::Level::Info, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define DROVIK_WARN(target, msg, ...) \
  DROVIK_EVENT(::drovik::log::Level::Warn, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define DROVIK_ERROR(target, msg, ...) \
  DROVIK_EVENT(::drovik::log::Level::Error, target, msg __VA_OPT__(, ) __VA_ARGS__)

// A span whose fields are built only when it is enabled; the parent is the current span.
#define DROVIK_SPAN(lvl, target, name, ...)                                      \
  ([&]() -> ::drovik::log::Span {                                                \
    const ::drovik::log::Level drovik_log_lvl_ = (lvl);                          \
    if (!::drovik::log::level_gate(drovik_log_lvl_)) return {};                  \
    const ::std::string_view drovik_log_target_ = (target);                      \
    if (!::drovik::log::enabled(drovik_log_target_, drovik_log_lvl_)) return {}; \
    return ::drovik::log::Span(drovik_log_target_, drovik_log_lvl_, (name),      \
                               ::drovik::log::Fields{__VA_ARGS__});              \
  }())

// The same with an explicit parent span.
#define DROVIK_SPAN_IN(parent, lvl, target, name, ...)                                          \
  ([&]() -> ::drovik::log::Span {                                                               \
    const ::drovik::log::Level drovik_log_lvl_ = (lvl);                                         \
    if (!::drovik::log::level_gate(drovik_log_lvl_)) return {};                                 \
    const ::std::string_view drovik_log_target_ = (target);                                     \
    if (!::drovik::log::enabled(drovik_log_target_, drovik_log_lvl_)) return {};                \
    return ::drovik::log::Span::child_of((parent), drovik_log_target_, drovik_log_lvl_, (name), \
                                         ::drovik::log::Fields{__VA_ARGS__});                   \
  }())
