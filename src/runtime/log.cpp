/*
 * Decides which log events and spans are wanted and hands them to the layers of a subscriber, one
 * of which formats lines for a writer. An event first meets the process-wide level gate, then the
 * current subscriber (the thread's scoped one, else the global one), whose filters yield a bit
 * mask of interested layers. Spans fix that mask when they are made and keep their parent and
 * subscriber alive; a per-thread stack of entered spans supplies the default parent. The gate is
 * derived state, so refresh_gate() has to follow a change of layers, of the global subscriber or
 * of the scoped count.
 */
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "runtime/util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

namespace drovik::log {

// =============================================================================================
// Levels and values

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale; bytes from 0x80 up must
// be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Characters a directive target may hold.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    // Through unsigned char, so that bytes from 0x80 up are not negative and do not fall under the
    // 0x20 test: non-ASCII targets are accepted.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == '"' || u == 0x7F)
      return false;
  }
  return true;
}

// Prefix match on whole "::" segments: the directive "db" covers "db" and "db::pool" but not
// "dbx". An empty directive covers every target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

// Takes a level name in any ASCII case or one digit. The text is not trimmed here, so callers pass
// it without surrounding blanks.
std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& [name, lvl] : kNames)
    if (iequals(text, name)) return lvl;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    // Digits count verbosity upwards, against the enum's own order: "0" is off, "3" is info, "5"
    // is trace.
    static constexpr LevelFilter kByDigit[6] = {LevelFilter::Off,   LevelFilter::Error,
                                                LevelFilter::Warn,  LevelFilter::Info,
                                                LevelFilter::Debug, LevelFilter::Trace};
    return kByDigit[text[0] - '0'];
  }
  return std::nullopt;
}

void append_value(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An empty value writes nothing. The branch has to exist, since the last one would hand
        // monostate to std::to_chars, which does not compile.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities are spelled out here, so that a NaN reads the same whatever its
          // sign bit.
          if (std::isnan(x)) {
            out += "NaN";
          } else if (std::isinf(x)) {
            out += x < 0 ? "-inf" : "inf";
          } else {
            char buf[32];
            // Without a precision to_chars gives the shortest digits that read back as the same
            // double, at most 24 characters, so 32 bytes suffice.
            auto res = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, res.ptr);
          }
        } else {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, res.ptr);
        }
      },
      v);
}

// =============================================================================================
// Filter

std::string FilterParseError::message() const {
  return "invalid log filter directive `" + directive + "`";
}

// A later directive for the same target replaces the earlier one's level, so "db=info,db=warn"
// leaves db at warn. The order set up below is what enabled() relies on: its first match must be
// the most specific.
void Filter::add(Directive d) {
  auto same = std::find_if(dirs_.begin(), dirs_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  if (same != dirs_.end()) {
    same->level = d.level;
  } else {
    dirs_.push_back(std::move(d));
  }
  // Longest target first; ties keep their order; the bare level (empty target) ends up last.
  std::stable_sort(dirs_.begin(), dirs_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // Verbose levels have the smaller numbers, so the minimum is the most verbose level that some
  // directive admits: "warn,db=debug" gives Debug. enabled() uses it to refuse early.
  uint8_t m = static_cast<uint8_t>(LevelFilter::Off);
  for (const auto& x : dirs_) m = std::min(m, static_cast<uint8_t>(x.level));
  max_ = static_cast<LevelFilter>(m);
}

namespace {

std::optional<Directive> parse_directive(std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is tried as a level before it is taken for a target: "info" sets the default
    // level, while "db" admits that target at trace.
    if (auto lvl = parse_level_filter(piece)) return Directive{"", *lvl};
    if (!valid_target(piece)) return std::nullopt;
    return Directive{std::string(piece), LevelFilter::Trace};
  }
  // The first '=' splits the piece. A second one ends up in the level text and makes the piece
  // invalid, as in "a=b=info".
  const std::string_view target = trim(piece.substr(0, eq));
  const std::string_view level = trim(piece.substr(eq + 1));
  if (!valid_target(target)) return std::nullopt;
  auto lvl = parse_level_filter(level);
  if (!lvl) return std::nullopt;
  return Directive{std::string(target), *lvl};
}

// Calls on_piece with the trimmed, non-empty pieces between commas until it returns false. Stray
// commas, as in "info,,db=warn,", are therefore harmless.
template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece&& on_piece) {
  size_t start = 0;
  // A trailing comma leaves start equal to the size, which substr still accepts; after the last
  // piece start is size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty() && !on_piece(piece)) return;
    start = end + 1;
  }
}

}  // namespace

// Strict form: stops at the first bad piece and returns it, trimmed, in the error; the directives
// gathered before it are dropped.
rt::Expected<Filter, FilterParseError> Filter::parse(std::string_view text) {
  Filter f;
  std::optional<FilterParseError> err;
  for_each_piece(text, [&](std::string_view piece) {
    auto d = parse_directive(piece);
    if (!d) {
      err = FilterParseError{std::string(piece)};
      return false;
    }
    f.add(std::move(*d));
    return true;
  });
  if (err) return rt::unexpected(std::move(*err));
  return f;
}

// Lenient form: bad pieces are skipped and the good ones around them still count.
Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  for_each_piece(text, [&](std::string_view piece) {
    if (auto d = parse_directive(piece)) f.add(std::move(*d));
    return true;
  });
  return f;
}

// Unset, ill-formed UTF-8 and unparsable values fall back to "warn". A variable that is set but
// empty is a case of its own and gives a default-constructed Filter.
Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return parse_lenient("warn");
  const std::string_view v(value);
  if (!rt::is_valid_utf8(v)) return parse_lenient("warn");
  if (v.empty()) return Filter();
  auto parsed = parse(v);
  if (!parsed) return parse_lenient("warn");
  return std::move(parsed).value();
}

Filter Filter::from_env() {
  return from_env_value(std::getenv(kFilterEnvVar));
}

bool Filter::enabled(std::string_view target, Level lvl) const {
  if (!passes(lvl, max_)) return false;
  // The first match decides, even when it refuses: with "trace,db=error" an info event from
  // "db::pool" is dropped, although the bare "trace" would admit it.
  for (const auto& d : dirs_)
    if (target_matches(d.target, target)) return passes(lvl, d.level);
  return false;
}

std::string Filter::to_string() const {
  // Indexed by the numeric value of LevelFilter, so the order must stay that of the enum, trace at
  // 0 to off at 5.
  static constexpr std::string_view kLower[6] = {"trace", "debug", "info", "warn", "error", "off"};
  std::string out;
  // Directives come out in match order, not as typed: "warn,db=debug" is written as
  // "db=debug,warn".
  for (const auto& d : dirs_) {
    if (!out.empty()) out.push_back(',');
    if (!d.target.empty()) {
      out += d.target;
      out.push_back('=');
    }
    out += kLower[static_cast<size_t>(d.level)];
  }
  return out;
}

bool colour_from_env_value(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view v(no_color);
  // Colour goes off only for a non-empty, well-formed value; an empty NO_COLOR counts as unset.
  return v.empty() || !rt::is_valid_utf8(v);
}

bool colour_from_env() {
  return colour_from_env_value(std::getenv("NO_COLOR"));
}

// =============================================================================================
// Span data

namespace detail {

// Starts at Off, so the gate stays shut until refresh_gate() finds a subscriber.
std::atomic<uint8_t> g_gate{static_cast<uint8_t>(LevelFilter::Off)};

namespace {
// Starts at 1 because 0 is what Span::id() and SpanInfo::parent_id() return for "no span".
std::atomic<uint64_t> g_next_span_id{1};
}

// Shared by a guard and its stack entry. Its address tells apart two entries of the same span, and
// the flag lets another thread retire the entry.
struct EnterToken {
  std::atomic<bool> exited{false};
};

// State of one span, shared by its handles, guards, stack entries and children; the last of them
// to go closes it. Span::make() fills it in before layers see it, and after that only `fields`
// changes, under `mu`.
struct SpanData {
  uint64_t id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  // Owning, so an ancestor outlives its descendants. It is released after the destructor's body,
  // so a child's close is reported before its parent's.
  std::shared_ptr<SpanData> parent;
  // Owning, because the destructor still has to reach the layers.
  std::shared_ptr<Subscriber> sub;
  uint64_t mask = 0;  // layers that see this span
  std::string target;
  std::string name;
  Level level = Level::Info;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  mutable std::mutex mu;
  Fields fields;

  // Runs on whichever thread drops the last reference. The duration counts from creation, not from
  // the first enter, and the SpanInfo given to the layers must not be kept: the object is going
  // away.
  ~SpanData() {
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    sub->each_layer(
        mask, [&](Layer& l, uint64_t bit) { l.on_span_close(SpanInfo(this, bit), duration); });
  }
};

namespace {

// The spans entered on this thread, innermost last. A guard that is destroyed on another thread
// (a coroutine resumed elsewhere while holding it) cannot touch this stack; it marks its token and
// the owning thread drops the entry the next time it looks at its stack.
struct StackEntry {
  std::shared_ptr<SpanData> span;
  std::shared_ptr<EnterToken> token;
};

std::vector<StackEntry>& span_stack() {
  thread_local std::vector<StackEntry> stack;
  // The acquire pairs with the release store in Entered::exit().
  auto dead = [](const StackEntry& e) { return e.token->exited.load(std::memory_order_acquire); };
  if (std::any_of(stack.begin(), stack.end(), dead))
    stack.erase(std::remove_if(stack.begin(), stack.end(), dead), stack.end());
  return stack;
}

// Points into the thread's stack, so the pointer must be used before the stack is changed.
const std::shared_ptr<SpanData>* innermost() {
  auto& stack = span_stack();
  return stack.empty() ? nullptr : &stack.back().span;
}

// Borrowed; the ScopedSubscriber that set it holds the owning reference.
thread_local Subscriber* tls_subscriber = nullptr;
// Counts scoped subscribers over all threads, since the gate they open is shared by all threads.
std::atomic<size_t> g_scoped_count{0};
std::atomic<Subscriber*> g_global{nullptr};
std::atomic<uint8_t> g_install_state{0};
// The reference that keeps the process-wide subscriber alive: static storage, never destroyed.
alignas(
    std::shared_ptr<Subscriber>) unsigned char g_global_keep[sizeof(std::shared_ptr<Subscriber>)];
// May be called only once the object has been constructed in the storage; a non-null g_global is
// the sign of that.
std::shared_ptr<Subscriber>& global_keep() {
  return *std::launder(reinterpret_cast<std::shared_ptr<Subscriber>*>(g_global_keep));
}
// Keeps reading the state and storing the gate one step, so that a slower thread cannot overwrite
// a newer gate with an older result.
std::mutex g_gate_mu;

// Nearest ancestor (or d itself when include_self) that the layers in `mask` see and that
// belongs to the same subscriber.
const SpanData* visible(const SpanData* d, uint64_t mask, const Subscriber* sub) {
  // Ancestors the layer does not see are skipped, not treated as the end. With masks A=3, B=1, C=2
  // from the outside in, the parent of C for the layer with bit 2 is A.
  for (; d != nullptr; d = d->parent.get())
    if ((d->mask & mask) != 0 && d->sub.get() == sub) return d;
  return nullptr;
}

}  // namespace

// Recomputes the gate from current state, so calling it too often does no harm. add_layer() calls
// it with add_mu_ held, so nothing in here may take that lock.
void refresh_gate() {
  std::lock_guard lock(g_gate_mu);
  uint8_t gate = static_cast<uint8_t>(LevelFilter::Off);
  if (g_scoped_count.load(std::memory_order_acquire) > 0) {
    gate = static_cast<uint8_t>(LevelFilter::Trace);  // scoped subscribers are for tests: no gate
  } else if (Subscriber* g = g_global.load(std::memory_order_acquire)) {
    // A subscriber that is not installed does not count here; adding layers to it leaves the gate
    // as it was.
    gate = static_cast<uint8_t>(g->max_level());
  }
  g_gate.store(gate, std::memory_order_relaxed);
}

}  // namespace detail

using detail::SpanData;

// =============================================================================================
// Views

uint64_t SpanInfo::id() const {
  return d_->id;
}
std::string_view SpanInfo::target() const {
  return d_->target;
}
std::string_view SpanInfo::name() const {
  return d_->name;
}
Level SpanInfo::level() const {
  return d_->level;
}
// A copy made under the lock, since record() may change the fields from another thread meanwhile.
Fields SpanInfo::fields() const {
  std::lock_guard lock(d_->mu);
  return d_->fields;
}
// Hands on mask_, so that walking further up keeps to what the same layer sees.
std::optional<SpanInfo> SpanInfo::parent() const {
  if (const SpanData* p = detail::visible(d_->parent.get(), mask_, d_->sub.get()))
    return SpanInfo(p, mask_);
  return std::nullopt;
}
uint64_t SpanInfo::parent_id() const {
  auto p = parent();
  return p ? p->id() : 0;
}

std::optional<SpanInfo> EventInfo::parent() const {
  if (parent_ == nullptr) return std::nullopt;
  // The span may have been made under another subscriber; such spans are passed over, so the
  // layers meet only spans they were told about.
  if (const SpanData* p = detail::visible(parent_, mask_, sub_)) return SpanInfo(p, mask_);
  return std::nullopt;
}

// The walk goes from the innermost span outwards, and the reversal puts the outermost first. The
// entries are views and do not keep the spans alive.
std::vector<SpanInfo> EventInfo::scope() const {
  std::vector<SpanInfo> out;
  for (auto p = parent(); p; p = p->parent()) out.push_back(*p);
  std::reverse(out.begin(), out.end());
  return out;
}

// =============================================================================================
// Subscriber

std::shared_ptr<Subscriber> Subscriber::create(Filter filter) {
  // Subscribers have to be owned by a shared_ptr: current_subscriber() and Span::make() call
  // shared_from_this().
  return std::make_shared<Subscriber>(std::move(filter));
}

Subscriber::Subscriber(Filter filter) : filter_(std::move(filter)) {}

// Adds a layer that follows the subscriber's own filter. Slots are only appended, and a filled
// slot is not changed again, which is why readers go without the lock. False for a null layer or
// when the slots are used up.
bool Subscriber::add_layer(std::shared_ptr<Layer> layer) {
  if (!layer) return false;
  std::lock_guard lock(add_mu_);
  const size_t n = count_.load(std::memory_order_relaxed);
  if (n >= kMaxLayers) return false;
  slots_[n].layer = std::move(layer);
  max_.store(
      std::min(max_.load(std::memory_order_relaxed), static_cast<uint8_t>(filter_.max_level())),
      std::memory_order_relaxed);
  // Published last: a reader that sees the new count with acquire also sees the finished slot.
  count_.store(n + 1, std::memory_order_release);
  detail::refresh_gate();
  return true;
}

// The layer's own filter takes the place of the subscriber's for this layer; the two are not
// combined.
bool Subscriber::add_layer(std::shared_ptr<Layer> layer, Filter own_filter) {
  if (!layer) return false;
  std::lock_guard lock(add_mu_);
  const size_t n = count_.load(std::memory_order_relaxed);
  if (n >= kMaxLayers) return false;
  slots_[n].layer = std::move(layer);
  // Read before the filter is moved into its slot.
  const auto lvl = static_cast<uint8_t>(own_filter.max_level());
  slots_[n].own = std::move(own_filter);
  max_.store(std::min(max_.load(std::memory_order_relaxed), lvl), std::memory_order_relaxed);
  count_.store(n + 1, std::memory_order_release);
  detail::refresh_gate();
  return true;
}

// Bit i of the result stands for slot i: of three layers, a refusal by the first alone gives
// 0b110, that is 6. Zero means nobody wants it.
uint64_t Subscriber::interest(std::string_view target, Level lvl) const {
  if (!passes(lvl, max_level())) return 0;
  const size_t n = count_.load(std::memory_order_acquire);
  uint64_t mask = 0;
  std::optional<bool> shared;  // the subscriber filter's verdict, computed once
  for (size_t i = 0; i < n; ++i) {
    bool on;
    if (slots_[i].own) {
      on = slots_[i].own->enabled(target, lvl);
    } else {
      if (!shared) shared = filter_.enabled(target, lvl);
      on = *shared;
    }
    if (on) mask |= uint64_t{1} << i;
  }
  return mask;
}

// Calls f in slot order, on the calling thread and without a lock. The layer's single bit goes
// along so that views can be narrowed to what that layer sees.
template <class F>
void Subscriber::each_layer(uint64_t mask, F&& f) const {
  const size_t n = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && mask != 0; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if ((mask & bit) != 0) f(*slots_[i].layer, bit);
  }
}

bool Subscriber::enabled(std::string_view target, Level lvl) const {
  return interest(target, lvl) != 0;
}

void Subscriber::event(std::string_view target, Level lvl, std::string_view msg,
                       const Fields& fields, const detail::SpanData* parent) {
  const uint64_t mask = interest(target, lvl);
  if (mask == 0) return;
  // Built after the mask test, so an unwanted event costs no clock reading, and the layers share
  // one timestamp.
  EventInfo info(target, lvl, msg, fields, std::chrono::system_clock::now(), parent, this);
  each_layer(mask, [&](Layer& l, uint64_t bit) {
    // The same EventInfo is retargeted for each layer, so parent() and scope() answer for the
    // layer being called; a layer must not hold on to it.
    info.mask_ = bit;
    l.on_event(info);
  });
}

// =============================================================================================
// Current subscriber, installation

namespace {

// The thread's scoped subscriber wins over the global one. The pointer is borrowed: the
// ScopedSubscriber or the permanent global reference keeps it valid.
Subscriber* current_raw() {
  if (detail::tls_subscriber != nullptr) return detail::tls_subscriber;
  return detail::g_global.load(std::memory_order_acquire);
}

}  // namespace

std::shared_ptr<Subscriber> current_subscriber() {
  Subscriber* s = current_raw();
  return s ? s->shared_from_this() : nullptr;
}

bool enabled(std::string_view target, Level lvl) {
  if (!level_gate(lvl)) return false;
  Subscriber* s = current_raw();
  return s != nullptr && s->enabled(target, lvl);
}

void event(std::string_view target, Level lvl, std::string_view msg, Fields fields) {
  if (!level_gate(lvl)) return;
  Subscriber* s = current_raw();
  if (s == nullptr) return;
  const auto* top = detail::innermost();
  s->event(target, lvl, msg, fields, top ? top->get() : nullptr);
}

// The parent is the given span, not the thread's current one; an empty Span leaves the event
// without a parent.
void event_in(const Span& parent, std::string_view target, Level lvl, std::string_view msg,
              Fields fields) {
  if (!level_gate(lvl)) return;
  Subscriber* s = current_raw();
  if (s == nullptr) return;
  s->event(target, lvl, msg, fields, parent.d_.get());
}

bool install_global_subscriber(std::shared_ptr<Subscriber> sub) {
  if (!sub) return false;
  uint8_t expected = static_cast<uint8_t>(InstallState::NotInstalled);
  // Only the first caller gets past this exchange, and the state never returns to NotInstalled.
  // Later callers and those racing with it get false.
  if (!detail::g_install_state.compare_exchange_strong(
          expected, static_cast<uint8_t>(InstallState::Installing), std::memory_order_acq_rel))
    return false;
  // The process-wide subscriber is never torn down: keep one reference forever.
  auto* keep = new (detail::g_global_keep) std::shared_ptr<Subscriber>(std::move(sub));
  // The release store comes after the reference is constructed, so global_subscriber() may read
  // the storage once it sees a non-null pointer.
  detail::g_global.store(keep->get(), std::memory_order_release);
  detail::g_install_state.store(static_cast<uint8_t>(InstallState::Installed),
                                std::memory_order_release);
  detail::refresh_gate();
  return true;
}

InstallState global_install_state() {
  return static_cast<InstallState>(detail::g_install_state.load(std::memory_order_acquire));
}

std::shared_ptr<Subscriber> global_subscriber() {
  if (detail::g_global.load(std::memory_order_acquire) == nullptr) return nullptr;
  return detail::global_keep();
}

std::shared_ptr<Subscriber> make_default_subscriber() {
  const bool colour = colour_from_env();
  auto sub = Subscriber::create(Filter::from_env());
  sub->add_layer(std::make_shared<FmtLayer>(colour, stderr_writer()));
  return sub;
}

bool install_default_subscriber() {
  // Spares building a subscriber that would be turned down; a race past this check is settled by
  // the exchange in install_global_subscriber().
  if (global_install_state() != InstallState::NotInstalled) return false;
  return install_global_subscriber(make_default_subscriber());
}

// Applies to the constructing thread. Scopes nest by restoring previous_, so they must end on the
// same thread in reverse order of creation.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> sub)
    : sub_(std::move(sub)), previous_(detail::tls_subscriber) {
  detail::tls_subscriber = sub_.get();
  detail::g_scoped_count.fetch_add(1, std::memory_order_acq_rel);
  detail::refresh_gate();
}

ScopedSubscriber::~ScopedSubscriber() {
  detail::tls_subscriber = previous_;
  detail::g_scoped_count.fetch_sub(1, std::memory_order_acq_rel);
  detail::refresh_gate();
}

// =============================================================================================
// Spans

Span Span::make(const std::shared_ptr<SpanData>& parent, std::string_view target, Level lvl,
                std::string_view name, Fields fields) {
  // A span nobody wants becomes an empty handle, on which enter() and record() do nothing.
  if (!level_gate(lvl)) return {};
  Subscriber* s = current_raw();
  if (s == nullptr) return {};
  const uint64_t mask = s->interest(target, lvl);
  if (mask == 0) return {};
  auto d = std::make_shared<SpanData>();
  d->parent = parent;
  d->sub = s->shared_from_this();
  // The mask is fixed here, so layers added later hear nothing of this span.
  d->mask = mask;
  d->target = std::string(target);
  d->name = std::string(name);
  d->level = lvl;
  d->fields = std::move(fields);
  // Comes after the data is filled in, because layers may read all of it from the SpanInfo.
  s->each_layer(mask, [&](Layer& l, uint64_t bit) { l.on_span_new(SpanInfo(d.get(), bit)); });
  return Span(std::move(d));
}

Span::Span(std::string_view target, Level lvl, std::string_view name, Fields fields) {
  const auto* top = detail::innermost();
  *this = make(top ? *top : nullptr, target, lvl, name, std::move(fields));
}

// With an empty parent, for instance one that was filtered out, the child becomes a root; the
// thread's current span is not consulted.
Span Span::child_of(const Span& parent, std::string_view target, Level lvl, std::string_view name,
                    Fields fields) {
  return make(parent.d_, target, lvl, name, std::move(fields));
}

Span Span::root(std::string_view target, Level lvl, std::string_view name, Fields fields) {
  return make(nullptr, target, lvl, name, std::move(fields));
}

Span Span::current() {
  const auto* top = detail::innermost();
  return top ? Span(*top) : Span();
}

uint64_t Span::id() const {
  return d_ ? d_->id : 0;
}

void Span::record(std::string_view field, FieldValue value) const {
  if (!d_) return;
  Field f(field, std::move(value));
  {
    std::lock_guard lock(d_->mu);
    // A field recorded again keeps its place and takes the new value; a new name goes to the end.
    auto it = std::find_if(d_->fields.begin(), d_->fields.end(),
                           [&](const Field& x) { return x.name == field; });
    if (it != d_->fields.end()) {
      it->value = f.value;
    } else {
      d_->fields.push_back(f);
    }
  }
  // Outside the lock: a layer that calls SpanInfo::fields() takes the same mutex, which is not
  // recursive.
  d_->sub->each_layer(
      d_->mask, [&](Layer& l, uint64_t bit) { l.on_span_record(SpanInfo(d_.get(), bit), f); });
}

Entered Span::enter() const {
  if (!d_) return Entered();
  auto token = std::make_shared<detail::EnterToken>();
  // Pushed before the layers are told, so the span is already the current one during
  // on_span_enter.
  detail::span_stack().push_back({d_, token});
  d_->sub->each_layer(d_->mask,
                      [&](Layer& l, uint64_t bit) { l.on_span_enter(SpanInfo(d_.get(), bit)); });
  return Entered(d_, std::move(token));
}

Entered& Entered::operator=(Entered&& o) noexcept {
  if (this != &o) {
    // The span held so far is exited first; otherwise its entry would stay on the stack.
    exit();
    d_ = std::move(o.d_);
    token_ = std::move(o.token_);
  }
  return *this;
}

void Entered::exit() {
  if (!d_) return;
  // Emptying the members first makes a second exit() do nothing, and the local reference keeps the
  // span alive past the removal of its stack entry.
  auto d = std::move(d_);
  auto token = std::move(token_);
  d->sub->each_layer(d->mask,
                     [&](Layer& l, uint64_t bit) { l.on_span_exit(SpanInfo(d.get(), bit)); });
  auto& stack = detail::span_stack();
  // Guards may end out of order, so the entry is looked up from the top, by token: the same span
  // can be on the stack twice.
  auto it = std::find_if(stack.rbegin(), stack.rend(),
                         [&](const detail::StackEntry& e) { return e.token == token; });
  if (it != stack.rend()) {
    // A reverse iterator's base() is one element further on. In [A, B, C] with `it` at B,
    // it.base() is C and std::next(it).base() is B.
    stack.erase(std::next(it).base());
  } else {
    // The entry holds its reference until the owning thread next uses its stack, so the span's
    // close can come later than this exit.
    token->exited.store(true, std::memory_order_release);  // entered on another thread
  }
}

// =============================================================================================
// Writers and the formatting layer

Writer stderr_writer() {
  return [](std::string_view line) {
    // write() may take part of the line, so the rest is sent again. An interrupted call is
    // repeated; on other errors the rest of the line is dropped.
    while (!line.empty()) {
      const ssize_t n = ::write(2, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

// Shared with the writers handed out, which may therefore outlive the sink.
struct CaptureSink::State {
  mutable std::mutex mu;
  std::string buf;
};

CaptureSink::CaptureSink() : st_(std::make_shared<State>()) {}

Writer CaptureSink::writer() const {
  return [st = st_](std::string_view line) {
    std::lock_guard lock(st->mu);
    st->buf.append(line);
  };
}

std::string CaptureSink::contents() const {
  std::lock_guard lock(st_->mu);
  return st_->buf;
}

// Works on a copy of the contents. A final newline adds no empty line, while empty lines within
// are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> CaptureSink::lines() const {
  const std::string all = contents();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(st_->mu);
  st_->buf.clear();
}

FmtLayer::FmtLayer(bool ansi, Writer writer)
    : ansi_(ansi), writer_(writer ? std::move(writer) : stderr_writer()) {}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

void styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  // The reset ends every style in force, so styled pieces are written one after another and not
  // nested.
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

// Text that may come from outside (a key on a shared server, a message a remote service sent) is written so that
// it can neither act on the terminal nor break the line: control characters (C0 but the tab, DEL and C1) become
// \n, \r, \x1b or \u{9b}, and a byte that begins no well-formed UTF-8 sequence becomes \xff.
void append_text(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto plain = [](unsigned char b) { return (b >= 0x20 && b < 0x7f) || b == '\t'; };
  // Plain ASCII, the usual case, is copied in one go without decoding.
  if (std::all_of(s.begin(), s.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
    out += s;
    return;
  }
  for (size_t i = 0; i < s.size();) {
    const auto seq = rt::utf8::decode(s, i);
    const uint32_t c = seq.code_point;
    if (seq.length == 0 || c == 0x7f || (c < 0x20 && c != '\t')) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else {
        out += "\\x";
        // High nibble first: the byte 0x1b becomes \x1b.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      // Steps over one byte, so that what follows a broken lead byte is decoded afresh.
      ++i;
      continue;
    }
    // C1 controls are well-formed two-byte sequences, so they are caught by code point. Below 0xa0
    // two hex digits are enough: U+009B gives 9 and b.
    if (c >= 0x80 && c < 0xa0) {
      out += "\\u{";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
    } else {
      out.append(s, i, seq.length);
    }
    i += seq.length;
  }
}

// " k=v" for each recorded field; returns whether anything was written.
bool append_fields(std::string& out, bool ansi, const Fields& fields, bool leading_space) {
  bool any = false;
  for (const auto& f : fields) {
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    if (leading_space || any) out.push_back(' ');
    styled(out, ansi, kItalic, f.name);
    styled(out, ansi, kDim, "=");
    // Strings may carry control characters and are escaped; the other kinds of value come out as
    // plain ASCII.
    if (const auto* text = std::get_if<std::string>(&f.value))
      append_text(out, *text);
    else
      append_value(out, f.value);
    any = true;
  }
  return any;
}

}  // namespace

// One line ending in a newline, laid out as time, level, spans, target, message, fields: "<time>
// INFO outer{a=1}:inner: db: opened n=2".
std::string FmtLayer::format(const EventInfo& ev) const {
  std::string out;
  out.reserve(160);
  styled(out, ansi_, kDim,
         rt::format_rfc3339(rt::UtcTimestamp::from_sys(
                                std::chrono::time_point_cast<std::chrono::nanoseconds>(ev.time())),
                            rt::SecondsFormat::Micros, true));
  out.push_back(' ');
  const std::string_view name = level_name(ev.level());
  // Right-aligns the level to five columns, " INFO" beside "ERROR". A longer level name would wrap
  // the unsigned subtraction.
  std::string padded(5 - name.size(), ' ');
  padded += name;
  styled(out, ansi_, level_colour(ev.level()), padded);
  out.push_back(' ');

  const auto scope = ev.scope();
  for (const auto& span : scope) {
    styled(out, ansi_, kBold, span.name());
    // One snapshot for both the test and the output, so that a concurrent record() cannot make
    // them disagree.
    const Fields fields = span.fields();
    const bool has = std::any_of(fields.begin(), fields.end(), [](const Field& f) {
      return !std::holds_alternative<std::monostate>(f.value);
    });
    if (has) {
      styled(out, ansi_, kBold, "{");
      append_fields(out, ansi_, fields, false);
      styled(out, ansi_, kBold, "}");
    }
    out.push_back(':');
  }
  if (!scope.empty()) out.push_back(' ');

  styled(out, ansi_, kDim, ev.target());
  styled(out, ansi_, kDim, ":");
  out.push_back(' ');
  append_text(out, ev.message());
  // The space after the target is already there, so with an empty message the first field needs
  // none of its own.
  append_fields(out, ansi_, ev.fields(), !ev.message().empty());
  out.push_back('\n');
  return out;
}

namespace {
// Constant-initialised, so it is ready even for events logged while other static objects are still
// being constructed.
constinit std::atomic<LineFilter> g_line_filter{nullptr};
}  // namespace

// There is one filter for the process: a later call replaces it and null removes it.
void set_line_filter(LineFilter filter) { g_line_filter.store(filter, std::memory_order_release); }

void FmtLayer::on_event(const EventInfo& ev) {
  std::string line = format(ev);
  // Loaded once, so the pointer tested is the one called. It receives the finished line, with
  // colour codes and newline, and what it returns is written instead.
  if (LineFilter filter = g_line_filter.load(std::memory_order_acquire)) line = filter(line);
  writer_(line);
}

}  // namespace drovik::log
