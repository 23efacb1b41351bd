#include "runtime/deadline.hpp"

#include <vector>

namespace drovik::rt {

namespace detail {

using DeadlineClock = std::chrono::steady_clock;

struct DeadlineItem {
  std::function<void()> fire;
  std::multimap<DeadlineClock::time_point, std::shared_ptr<DeadlineItem>>::iterator pos;
  bool listed = false;
};

struct DeadlineList {
  std::mutex mu;
  std::multimap<DeadlineClock::time_point, std::shared_ptr<DeadlineItem>> items;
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

  DeadlineHandle add(DeadlineClock::time_point at, std::function<void()> fire) {
    auto item = std::make_shared<detail::DeadlineItem>();
    item->fire = std::move(fire);
    std::lock_guard lk(list_->mu);
    if (!list_->open) return {};
    item->pos = list_->items.emplace(at, item);
    item->listed = true;
    if (!armed_ || at < armed_at_) arm(at);
    return DeadlineHandle(list_, std::move(item));
  }

 private:
  void shutdown() override {
    std::lock_guard lk(list_->mu);
    list_->open = false;
    for (auto& [at, item] : list_->items) item->listed = false;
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
    std::vector<std::shared_ptr<detail::DeadlineItem>> due;
    {
      std::lock_guard lk(list->mu);
      if (!list->open) return;
      armed_ = false;
      const auto now = DeadlineClock::now();
      while (!list->items.empty() && list->items.begin()->first <= now) {
        auto it = list->items.begin();
        it->second->listed = false;
        due.push_back(std::move(it->second));
        list->items.erase(it);
      }
      if (!list->items.empty()) arm(list->items.begin()->first);
    }
    for (auto& item : due) item->fire();
  }

  std::shared_ptr<detail::DeadlineList> list_;
  asio::steady_timer timer_;
  bool armed_ = false;
  DeadlineClock::time_point armed_at_{};
};

}  // namespace

void DeadlineHandle::reset() noexcept {
  auto item = std::move(item_);
  auto list = std::move(list_);
  if (!item || !list) return;
  std::lock_guard lk(list->mu);
  if (item->listed) {
    list->items.erase(item->pos);
    item->listed = false;
  }
}

DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::function<void()> fire) {
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::use_service<DeadlineService>(io).add(at, std::move(fire));
}

}  // namespace drovik::rt
