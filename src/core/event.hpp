// Events: the common event interface, the built-in event records, the dynamic
// event, the copyable event box used on broadcast streams and the envelope of
// a run's event queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::core {

// The engine's dynamic value: object members kept in ascending byte order of their keys.
using Json = drovik::Json;

// UTC wall-clock instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
UtcTime utc_now();

// UUIDs are the run time's (16 bytes; text form 36 lower-case characters,
// hyphenated 8-4-4-4-12).
using Uuid = rt::Uuid;
// The UUID of a text in any standard form; nothing when it does not parse.
std::optional<Uuid> uuid_from_text(std::string_view text);

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

// Debug-form helpers shared by the records of the engine.
// Quoted text (rt::debug_quote): quote and backslash escaped, controls and other characters that are not
// printable or extend a grapheme as \n, \0, \u{200b}, ...: "a\"b\n".
std::string debug_quote(std::string_view s);
// A JSON value in its debug form: Null, Bool(true), Number(1), String("x"),
// Array [..], Object {"k": ..}.
std::string json_debug(const Json& v);

// Built-in event type names.
inline constexpr std::string_view START_EVENT_TYPE = "drovik::StartEvent";
inline constexpr std::string_view STOP_EVENT_TYPE = "drovik::StopEvent";
inline constexpr std::string_view INPUT_REQUEST_EVENT_TYPE = "drovik::InputRequestEvent";
inline constexpr std::string_view INPUT_RESPONSE_EVENT_TYPE = "drovik::InputResponseEvent";

// The interface of every event. Events are immutable once built; they are held
// as exclusively owned, type-erased values (BoxedEvent) and may be read from
// several threads at once.
class AnyEvent {
 public:
  virtual ~AnyEvent() = default;

  // Developer-facing text: `TypeName { field: value, ... }`.
  virtual std::string debug() const = 0;
  // The event's type name; the text stays valid for the life of the process.
  virtual std::string_view event_type() const = 0;
  // Concrete-type identity of the record.
  virtual std::type_index as_any() const = 0;
  // Independent deep copy of the same concrete type.
  virtual std::unique_ptr<AnyEvent> clone_boxed() const = 0;
  // JSON form of the payload (a copy; never fails).
  virtual Json to_json() const = 0;

  // The record as its concrete type T, or nullptr when it is another type.
  template <class T>
  const T* as() const {
    return as_any() == std::type_index(typeid(T)) ? static_cast<const T*>(this) : nullptr;
  }
  template <class T>
  bool is() const {
    return as_any() == std::type_index(typeid(T));
  }
};

using BoxedEvent = std::unique_ptr<AnyEvent>;

// Helper base that implements as_any and clone_boxed for a final record type.
template <class Derived>
class EventBase : public AnyEvent {
 public:
  std::type_index as_any() const final { return std::type_index(typeid(Derived)); }
  std::unique_ptr<AnyEvent> clone_boxed() const final {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// Opens a run; `data` is the caller's input. JSON form {"data": data}.
class StartEvent final : public EventBase<StartEvent> {
 public:
  explicit StartEvent(Json data = nullptr) : data(std::move(data)) {}
  Json data;

  std::string debug() const override;
  std::string_view event_type() const override { return START_EVENT_TYPE; }
  Json to_json() const override;
};

// Ends a run with its `result`. JSON form {"result": result}.
class StopEvent final : public EventBase<StopEvent> {
 public:
  explicit StopEvent(Json result = nullptr) : result(std::move(result)) {}
  Json result;

  // The type name without an instance; the first call in the process
  // registers the JSON reader of this type.
  static std::string_view event_type_name();
  // The reader: {"result": any} (other keys ignored) or [result]; else nothing.
  static std::optional<StopEvent> from_json(const Json& data);

  std::string debug() const override;
  std::string_view event_type() const override { return STOP_EVENT_TYPE; }
  Json to_json() const override;
};

// Asks a human for input. JSON form {"metadata", "prompt", "request_id"}.
class InputRequestEvent final : public EventBase<InputRequestEvent> {
 public:
  InputRequestEvent() = default;
  InputRequestEvent(std::string request_id, std::string prompt, Json metadata = nullptr)
      : request_id(std::move(request_id)), prompt(std::move(prompt)), metadata(std::move(metadata)) {}
  std::string request_id;
  std::string prompt;
  Json metadata;

  static std::string_view event_type_name();
  // The reader: an object with "request_id" (string), "prompt" (string; absent
  // or null reads as "") and "metadata" (any; absent reads as null), other keys
  // ignored; or a 3-element array in that order; else nothing.
  static std::optional<InputRequestEvent> from_json(const Json& data);

  std::string debug() const override;
  std::string_view event_type() const override { return INPUT_REQUEST_EVENT_TYPE; }
  Json to_json() const override;
};

// The answer to an input request. JSON form {"request_id", "response"}.
class InputResponseEvent final : public EventBase<InputResponseEvent> {
 public:
  InputResponseEvent() = default;
  InputResponseEvent(std::string request_id, Json response)
      : request_id(std::move(request_id)), response(std::move(response)) {}
  std::string request_id;
  Json response;

  std::string debug() const override;
  std::string_view event_type() const override { return INPUT_RESPONSE_EVENT_TYPE; }
  Json to_json() const override;
};

// An event of any type name with JSON data (events defined in Python, events
// restored without a typed reader). Its JSON form is `data()` alone. A dynamic
// event that carries a built-in name is routed as that built-in event.
//
// The data is either the event's own or a value shared with other holders (the
// Python event it was made from, copies of this event): nobody changes a shared
// value, so handing an event on costs no copy of its data. data_mut() makes the
// data the event's own first (copy on write).
class DynamicEvent final : public EventBase<DynamicEvent> {
 public:
  DynamicEvent(std::string_view event_type, Json data);
  // Shares `data`, which must not be null (a template, so that a null literal still means JSON null).
  template <class P>
    requires std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<const Json>>
  DynamicEvent(std::string_view event_type, P&& data)
      : name_(intern_pooled(event_type)), shared_(std::forward<P>(data)) {}
  // A name pooled already: `pooled` is a text that intern_event_type returned (no lookup is made).
  struct Pooled {
    std::string_view name;
  };
  template <class P>
    requires std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<const Json>>
  DynamicEvent(Pooled pooled, P&& data) : name_(pooled.name), shared_(std::forward<P>(data)) {}
  // A copy shares shared data and copies data of the original's own (which the original may still change).
  // It carries no twin.
  DynamicEvent(const DynamicEvent& o);
  DynamicEvent& operator=(const DynamicEvent&) = delete;
  ~DynamicEvent() override { drop_twin(); }

  // The twin: an object of the embedding layer that stands for this very event there (the Python event a step
  // wrote to the stream), kept with the event so that a reader on that side can be handed that object back
  // instead of a new one made from the event. It goes only with this event (a copy has none) and is dropped when
  // the data is changed; `release` frees it wherever the event ends, on any thread. One at a time: a new twin
  // replaces the one held.
  void set_twin(void* object, void (*release)(void*) noexcept) noexcept {
    drop_twin();
    twin_ = object;
    twin_release_ = release;
  }
  // Hands over the twin that was given with `release` (the event keeps none); null when it holds none or one of
  // another kind.
  void* take_twin(void (*release)(void*) noexcept) noexcept {
    if (!twin_ || twin_release_ != release) return nullptr;
    twin_release_ = nullptr;
    return std::exchange(twin_, nullptr);
  }

  // The twin held, whatever its kind, without handing it over (null when there is none): for a reader that
  // fetches ahead the memory it will touch.
  const void* twin_object() const noexcept { return twin_; }

  // The name (the pooled copy, as event_type() gives it).
  std::string_view type_name() const { return name_; }

  const Json& data() const noexcept { return shared_ ? *shared_ : own_; }
  Json& data_mut();
  // The data for another holder; the event's own data is moved into a shared value first, so that the event
  // itself keeps reading the same.
  std::shared_ptr<const Json> shared_data();
  // The shared value holding the data, or null when the data is the event's own.
  const std::shared_ptr<const Json>& data_if_shared() const noexcept { return shared_; }

  std::string debug() const override;
  std::string_view event_type() const override { return name_; }
  Json to_json() const override { return data(); }

  // Kept in a per-thread cache of freed blocks: a step writing to a stream makes one per event, and the reader
  // frees them in a burst.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 private:
  static std::string_view intern_pooled(std::string_view name);  // intern_event_type
  void drop_twin() noexcept {
    if (twin_) twin_release_(std::exchange(twin_, nullptr));
  }

  // The name as intern_event_type pooled it (pooled names are never freed): an event holds no copy of its own.
  std::string_view name_;
  Json own_;
  std::shared_ptr<const Json> shared_;  // set: the data is this shared value (own_ is null)
  void* twin_ = nullptr;
  void (*twin_release_)(void*) noexcept = nullptr;
};

// A copyable owner of a boxed event: copying clones the event (clone_boxed).
// The item type of a run's broadcast stream.
class EventBox {
 public:
  EventBox() = default;
  EventBox(BoxedEvent ev) : ev_(std::move(ev)) {}  // NOLINT(implicit)
  template <class E>
    requires std::is_base_of_v<AnyEvent, E>
  EventBox(E ev) : ev_(std::make_unique<E>(std::move(ev))) {}  // NOLINT(implicit)

  EventBox(const EventBox& o) : ev_(o.ev_ ? o.ev_->clone_boxed() : nullptr) {}
  EventBox& operator=(const EventBox& o) {
    if (this != &o) ev_ = o.ev_ ? o.ev_->clone_boxed() : nullptr;
    return *this;
  }
  EventBox(EventBox&&) noexcept = default;
  EventBox& operator=(EventBox&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(ev_); }
  const AnyEvent* get() const { return ev_.get(); }
  const AnyEvent& operator*() const { return *ev_; }
  const AnyEvent* operator->() const { return ev_.get(); }
  // Hands the event over; the box is empty afterwards.
  BoxedEvent take() && { return std::move(ev_); }

 private:
  BoxedEvent ev_;
};

// Source-step names that the event loop puts on envelopes it makes itself.
inline constexpr std::string_view HUMAN_INPUT_SOURCE = "__human_input";
inline constexpr std::string_view INPUT_HANDLER_SOURCE = "__input_handler";

// An item of a run's event queue. The timestamp is the time it was made; its id, a random (version 4) UUID of its
// own, is made the first time it is asked for (nothing on a run's path reads it).
struct EventEnvelope {
  explicit EventEnvelope(BoxedEvent event, std::optional<std::string> source_step = std::nullopt);

  const Uuid& id() const {
    if (!id_) id_ = Uuid::new_v4();
    return *id_;
  }

  BoxedEvent event;
  std::optional<std::string> source_step;
  UtcTime timestamp;

 private:
  mutable std::optional<Uuid> id_;
};

}  // namespace drovik::core
