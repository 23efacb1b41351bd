#include "runtime/deadline.hpp"

#include <vector>

namespace drovik::rt {

namespace detail {

using DeadlineClock = std::chrono::steady_clock;

// What a deadline calls when it comes: `call(target)` while the target lives, or `fire`. The function is kept on
// the heap: most deadlines (a run's limit) are of the other form, and every listed entry would keep its room.
struct DeadlineItem {
  std::weak_ptr<void> target;
  void (*call)(void*) = nullptr;
  std::unique_ptr<std::function<void()>> fire;

  void run() {
    if (call) {
      if (auto t = target.lock()) call(t.get());
      return;
    }
    if (fire && *fire) (*fire)();
  }
};

struct DeadlineList {
  std::mutex mu;
  std::map<DeadlineKey, DeadlineItem> items;
  std::uint64_t next_seq = 0;
  bool open = true;  // false once the context shuts down
};

}  // namespace detail

namespace {

using detail::DeadlineClock;

// The per-context service: the list and the one timer that watches its earliest entry. Every use of the timer
// happens under the list's mutex.
class DeadlineService final : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;

  explicit DeadlineService(asio::io_context& ctx)
      : service(ctx), list_(std::make_shared<detail::DeadlineList>()), timer_(ctx) {}

  DeadlineHandle add(DeadlineClock::time_point at, detail::DeadlineItem item) {
    std::lock_guard lk(list_->mu);
    if (!list_->open) return {};
    const detail::DeadlineKey key{at, list_->next_seq++};
    // Most deadlines come later than every one listed (one limit for every run): the hint then finds the place.
    list_->items.emplace_hint(list_->items.end(), key, std::move(item));
    if (!armed_ || at < armed_at_) arm(at);
    return DeadlineHandle(list_, key);
  }

 private:
  void shutdown() override {
    std::lock_guard lk(list_->mu);
    list_->open = false;
    list_->items.clear();
    timer_.cancel();
    armed_ = false;
  }

  // Locked.
  void arm(DeadlineClock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, list = list_](std::error_code ec) {
      if (ec) return;  // replaced by an earlier deadline, or shut down
      on_timer(list);
    });
  }

  void on_timer(const std::shared_ptr<detail::DeadlineList>& list) {
    std::vector<detail::DeadlineItem> due;
    {
      std::lock_guard lk(list->mu);
      if (!list->open) return;
      armed_ = false;
      const auto now = DeadlineClock::now();
      while (!list->items.empty() && list->items.begin()->first.at <= now) {
        auto it = list->items.begin();
        due.push_back(std::move(it->second));
        list->items.erase(it);
      }
      if (!list->items.empty()) arm(list->items.begin()->first.at);
    }
    for (auto& item : due) item.run();
  }

  std::shared_ptr<detail::DeadlineList> list_;
  asio::steady_timer timer_;
  bool armed_ = false;
  DeadlineClock::time_point armed_at_{};
};

DeadlineHandle add_item(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                        detail::DeadlineItem item) {
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::use_service<DeadlineService>(io).add(at, std::move(item));
}

}  // namespace

void DeadlineHandle::reset() noexcept {
  auto list = std::move(list_);
  if (!list) return;
  std::lock_guard lk(list->mu);
  list->items.erase(key_);  // nothing to take out once it fired (or the context shut down)
}

DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::function<void()> fire) {
  return add_item(ex, at, detail::DeadlineItem{.fire = std::make_unique<std::function<void()>>(std::move(fire))});
}

DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::weak_ptr<void> target, void (*fire)(void*)) {
  return add_item(ex, at, detail::DeadlineItem{.target = std::move(target), .call = fire});
}

}  // namespace drovik::rt
