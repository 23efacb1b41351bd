/*
 * Gives the built-in events their JSON and debug forms, and reads stop and input-request events
 * back from JSON. Asking for the type name of either of those two also registers its reader, which
 * ties deserialization to the first use of the name. Dynamic events hold their payload either as
 * their own value or as a shared read-only one, and move between the two on demand. Their memory
 * comes from a cache of fixed-size blocks.
 */
#include "core/event.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/event_registry.hpp"
#include "runtime/block_cache.hpp"
#include "runtime/util.hpp"

namespace drovik::core {

// The cast fixes the tick to nanoseconds whatever the platform clock uses. This is wall time,
// which can be set back, so it does not suit measuring durations.
UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The parser's error is dropped: callers learn only that the text is not a UUID.
std::optional<Uuid> uuid_from_text(std::string_view text) {
  auto r = rt::parse_uuid(text);
  if (!r) return std::nullopt;
  return *r;
}

// FNV-1a over the bytes: XOR first, then multiply, so the position of a byte matters. The unsigned
// product wraps by definition, and a narrower size_t keeps the low bits.
std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : u.bytes) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

std::string debug_quote(std::string_view s) { return rt::debug_quote(s); }

// Recurses into arrays and objects, naming the kind of each value. For example {"a": [1, true]}
// gives Object {"a": Array [Number(1), Bool(true)]}.
std::string json_debug(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "Null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "Number(" + v.dump() + ")";
    case Json::value_t::string:
      return "String(" + debug_quote(v.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(it.key()) + ": " + json_debug(it.value());
      }
      return out + "}";
    }
    // The bytes themselves are not shown.
    case Json::value_t::binary:
      return "Binary";
  }
  return "Null";
}

// ---- StartEvent

namespace {
// An object of one member, made in place: the initializer-list form copies the value through a temporary array.
Json one_member_object(std::string_view key, const Json& value) {
  // The value must start as an object, because get_ref to object_t throws for any other type.
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().try_emplace(key, value);
  return out;
}
}  // namespace

std::string StartEvent::debug() const { return "StartEvent { data: " + json_debug(data) + " }"; }

Json StartEvent::to_json() const { return one_member_object("data", data); }

// ---- StopEvent

namespace {
// Adapts from_json to the function form the registry takes; a null event reports that the JSON
// does not have the expected shape.
BoxedEvent read_stop_event(Json data) {
  auto e = StopEvent::from_json(data);
  if (!e) return nullptr;
  return std::make_unique<StopEvent>(std::move(*e));
}
BoxedEvent read_input_request_event(Json data) {
  auto e = InputRequestEvent::from_json(data);
  if (!e) return nullptr;
  return std::make_unique<InputRequestEvent>(std::move(*e));
}
}  // namespace

// The comma operator runs the registration and then yields true for the static. Threads that
// arrive during the first call wait until it is done.
std::string_view StopEvent::event_type_name() {
  // Registered once, by a static's initialisation (called for every routed event: no thread-local lookup).
  static const bool registered = (register_event_deserializer(STOP_EVENT_TYPE, &read_stop_event), true);
  (void)registered;
  return STOP_EVENT_TYPE;
}

// Accepts an object with "result" or an array of exactly one element: {"result": 5} and [5] both
// give 5. A null result is valid, a missing one is not, and other members are ignored.
std::optional<StopEvent> StopEvent::from_json(const Json& data) {
  if (data.is_object()) {
    auto it = data.find("result");
    if (it == data.end()) return std::nullopt;
    return StopEvent(*it);
  }
  if (data.is_array() && data.size() == 1) return StopEvent(data[0]);
  return std::nullopt;
}

std::string StopEvent::debug() const { return "StopEvent { result: " + json_debug(result) + " }"; }
Json StopEvent::to_json() const { return one_member_object("result", result); }

// ---- InputRequestEvent

std::string_view InputRequestEvent::event_type_name() {
  static const bool registered =
      (register_event_deserializer(INPUT_REQUEST_EVENT_TYPE, &read_input_request_event), true);
  (void)registered;
  return INPUT_REQUEST_EVENT_TYPE;
}

std::optional<InputRequestEvent> InputRequestEvent::from_json(const Json& data) {
  if (data.is_object()) {
    // Only the id is required: a request without a prompt asks with an empty one, and one without metadata
    // carries null, as a request built with the defaults does.
    auto rid = data.find("request_id");
    if (rid == data.end() || !rid->is_string()) return std::nullopt;
    std::string text;
    // A null prompt counts as absent, but a prompt of another non-text type rejects the whole
    // request.
    if (auto prompt = data.find("prompt"); prompt != data.end() && !prompt->is_null()) {
      if (!prompt->is_string()) return std::nullopt;
      text = prompt->get<std::string>();
    }
    auto meta = data.find("metadata");
    return InputRequestEvent(rid->get<std::string>(), std::move(text), meta == data.end() ? Json() : *meta);
  }
  // The positional form is stricter: all three elements must be there, in the order id, prompt,
  // metadata, and a null prompt is refused.
  if (data.is_array() && data.size() == 3) {
    if (!data[0].is_string() || !data[1].is_string()) return std::nullopt;
    return InputRequestEvent(data[0].get<std::string>(), data[1].get<std::string>(), data[2]);
  }
  return std::nullopt;
}

std::string InputRequestEvent::debug() const {
  return "InputRequestEvent { request_id: " + debug_quote(request_id) + ", prompt: " + debug_quote(prompt) +
         ", metadata: " + json_debug(metadata) + " }";
}
Json InputRequestEvent::to_json() const {
  // A list made up of pairs that start with a text becomes a JSON object. All three members are
  // written, so from_json can read the result back.
  return Json{{"request_id", request_id}, {"prompt", prompt}, {"metadata", metadata}};
}

// ---- InputResponseEvent

std::string InputResponseEvent::debug() const {
  return "InputResponseEvent { request_id: " + debug_quote(request_id) + ", response: " + json_debug(response) + " }";
}
Json InputResponseEvent::to_json() const { return Json{{"request_id", request_id}, {"response", response}}; }

// ---- DynamicEvent

DynamicEvent::DynamicEvent(std::string_view event_type, Json data)
    : name_(intern_event_type(event_type)), own_(std::move(data)) {}

std::string_view DynamicEvent::intern_pooled(std::string_view name) { return intern_event_type(name); }

using DynamicEventBlocks = rt::BlockCache<sizeof(DynamicEvent)>;

// A derived class inherits this operator and may ask for another size, which the fixed blocks
// cannot serve; such requests go to the global heap.
void* DynamicEvent::operator new(std::size_t size) {
  if (size != sizeof(DynamicEvent)) return ::operator new(size);
  return DynamicEventBlocks::allocate();
}

// Must make the same size test as operator new, so that memory returns to the allocator it came
// from.
void DynamicEvent::operator delete(void* p, std::size_t size) noexcept {
  if (size != sizeof(DynamicEvent)) return ::operator delete(p, size);
  DynamicEventBlocks::deallocate(p);
}

// A shared payload is immutable, so the copy just takes another handle to it; a payload of the
// event's own is copied in full.
DynamicEvent::DynamicEvent(const DynamicEvent& o) : EventBase(o), name_(o.name_) {
  if (o.shared_) {
    shared_ = o.shared_;
  } else {
    own_ = o.own_;
  }
}

Json& DynamicEvent::data_mut() {
  drop_twin();  // the twin shows the data as it was
  if (shared_) {
    // Other holders may still read the shared value, so it is copied before any change. The handle
    // is then dropped, or later copies and shared_data() would still use the old data.
    own_ = *shared_;
    shared_.reset();
  }
  return own_;
}

// The first call moves the payload into shared storage without a deep copy, and later calls return
// the same handle. A reference obtained earlier from data_mut() then sees null, so call data_mut()
// again before changing anything.
std::shared_ptr<const Json> DynamicEvent::shared_data() {
  if (!shared_) {
    shared_ = std::make_shared<const Json>(std::move(own_));
    own_ = nullptr;
  }
  return shared_;
}

std::string DynamicEvent::debug() const {
  return "DynamicEvent { event_type: " + debug_quote(name_) + ", data: " + json_debug(data()) + " }";
}

// ---- EventEnvelope

EventEnvelope::EventEnvelope(BoxedEvent event, std::optional<std::string> source_step)
    : event(std::move(event)), source_step(std::move(source_step)), timestamp(utc_now()) {}

}  // namespace drovik::core
