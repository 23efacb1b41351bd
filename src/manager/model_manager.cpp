#include "manager/model_manager.hpp"

namespace drovik::manager {
namespace {

using Clock = std::chrono::steady_clock;
using llm::DrovikError;
using Fail = drovik::Unexpected<DrovikError>;

DrovikError not_registered(const std::string& id) {
  return DrovikError::validation("model '" + id + "' is not registered");
}

}  // namespace

std::uint64_t ModelManager::used_locked() const {
  std::uint64_t used = 0;
  for (const auto& [id, e] : registry_) {
    if (e.loaded) used += e.vram_estimate;
  }
  return used;
}

rt::Task<llm::LlmResult<void>> ModelManager::call_and_record(const std::string& id, llm::LocalModelHandle model,
                                                             bool load, std::optional<rt::WriteGuard>& guard) {
  guard.reset();
  auto calling = load ? model->load() : model->unload();
  auto done = co_await std::move(calling);
  if (!done) co_return done;
  // The call is done: what it did is recorded also when the caller has given the operation up meanwhile, so that
  // a model loaded by a cancelled load counts and is freed by an unload, and one unloaded by a cancelled unload is
  // not taken for loaded. The cancellation ends the operation at its next await.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto relocking = mu_.write_past_cancellation();
  guard.emplace(co_await std::move(relocking));
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // Only the entry that still holds the model called: one registered again meanwhile stays as it is.
  if (auto e = registry_.find(id); e != registry_.end() && e->second.model == model) {
    e->second.loaded = load;
    if (load) {
      e->second.last_used = Clock::now();
    } else {
      e->second.last_used.reset();
    }
  }
  co_return done;
}

rt::Task<void> ModelManager::register_model(std::string id, llm::LocalModelHandle model, std::uint64_t vram_estimate) {
  auto locking = mu_.write();
  auto guard = co_await std::move(locking);
  registry_[id] = Entry{std::move(model), vram_estimate, false, std::nullopt};
}

std::uint64_t ModelManager::reserved_locked(const std::string& id) {
  std::uint64_t reserved = 0;
  for (auto f = flights_.begin(); f != flights_.end();) {
    if (!f->second.done->write_locked()) {
      f = flights_.erase(f);
      continue;
    }
    const auto e = registry_.find(f->first);
    // A load already recorded counts in used; one whose id was registered again meanwhile holds room until it ends.
    const bool recorded = e != registry_.end() && e->second.loaded && e->second.model == f->second.model;
    if (f->first != id && !recorded) reserved = reserved > UINT64_MAX - f->second.need ? UINT64_MAX : reserved + f->second.need;
    ++f;
  }
  return reserved;
}

rt::Task<llm::LlmResult<void>> ModelManager::load(std::string id) {
  auto self = shared_from_this();
  std::optional<rt::WriteGuard> guard;
  for (;;) {
    auto locking = mu_.write();
    guard.emplace(co_await std::move(locking));
    auto it = registry_.find(id);
    if (it == registry_.end()) co_return Fail{not_registered(id)};
    if (it->second.loaded) {
      it->second.last_used = Clock::now();
      co_return drovik::Result<void, DrovikError>{};
    }
    const std::uint64_t need = it->second.vram_estimate;
    if (need > budget_) {
      co_return Fail{DrovikError::validation("model '" + id + "' requires " + std::to_string(need) +
                                             " bytes but total budget is only " + std::to_string(budget_) + " bytes")};
    }
    std::uint64_t reserved = reserved_locked(id);
    // A load of this id already in flight is waited for, and so is one of another id when nothing loaded is left
    // to make room: the outcome is looked at again once it has ended.
    std::shared_ptr<rt::RwLock> wait_for;
    if (auto f = flights_.find(id); f != flights_.end()) wait_for = f->second.done;
    std::uint64_t used = used_locked();
    // used + reserved + need > budget, written so that it cannot overflow.
    auto over = [&] { return reserved > budget_ - need || used > budget_ - need - reserved; };
    auto pick_flight = [&] {
      for (const auto& [fid, f] : flights_) {
        if (fid != id) return f.done;
      }
      return std::shared_ptr<rt::RwLock>();
    };
    while (!wait_for && over()) {
      // Room held back for other loads leaves too little even with every loaded model gone: wait for one of them
      // before unloading anything.
      if (reserved > budget_ - need) {
        wait_for = pick_flight();
        break;
      }
      const std::string* victim_id = nullptr;
      const Entry* victim = nullptr;
      for (const auto& [vid, e] : registry_) {
        if (!e.loaded || vid == id) continue;
        if (victim == nullptr || (e.last_used && (!victim->last_used || *e.last_used < *victim->last_used))) {
          victim_id = &vid;
          victim = &e;
        }
      }
      if (victim == nullptr) {
        if (reserved > 0) {
          wait_for = pick_flight();
          break;
        }
        co_return Fail{DrovikError::validation("cannot free enough VRAM to load model '" + id + "' (need " +
                                               std::to_string(need) + ", used " + std::to_string(used) + ", budget " +
                                               std::to_string(budget_) + ")")};
      }
      const std::string vid = *victim_id;
      auto unloading = call_and_record(vid, victim->model, false, guard);
      auto unloaded = co_await std::move(unloading);
      if (!unloaded) co_return unloaded;
      if (registry_.find(id) == registry_.end()) co_return Fail{not_registered(id)};
      if (registry_.find(id)->second.loaded) {
        registry_.find(id)->second.last_used = Clock::now();
        co_return drovik::Result<void, DrovikError>{};
      }
      reserved = reserved_locked(id);
      if (auto f = flights_.find(id); f != flights_.end()) wait_for = f->second.done;
      used = used_locked();
    }
    if (wait_for) {
      guard.reset();
      auto waiting = wait_for->read();
      co_await std::move(waiting);
      continue;
    }
    auto model = registry_.find(id)->second.model;
    auto done = std::make_shared<rt::RwLock>();
    std::optional<rt::WriteGuard> flying = done->try_write();
    flights_[id] = Flight{model, need, done};
    auto loading = call_and_record(id, std::move(model), true, guard);
    auto loaded = co_await std::move(loading);
    flying.reset();
    co_return loaded;
  }
}

rt::Task<llm::LlmResult<void>> ModelManager::unload(std::string id) {
  auto self = shared_from_this();
  auto locking = mu_.write();
  std::optional<rt::WriteGuard> guard(co_await std::move(locking));
  auto it = registry_.find(id);
  if (it == registry_.end()) co_return Fail{not_registered(id)};
  if (!it->second.loaded) co_return drovik::Result<void, DrovikError>{};
  auto unloading = call_and_record(id, it->second.model, false, guard);
  co_return co_await std::move(unloading);
}

rt::Task<bool> ModelManager::is_loaded(std::string id) {
  auto locking = mu_.write();
  auto guard = co_await std::move(locking);
  auto it = registry_.find(id);
  co_return it != registry_.end() && it->second.loaded;
}

rt::Task<std::uint64_t> ModelManager::used_bytes() {
  auto locking = mu_.write();
  auto guard = co_await std::move(locking);
  co_return used_locked();
}

rt::Task<std::uint64_t> ModelManager::available_bytes() {
  auto locking = mu_.write();
  auto guard = co_await std::move(locking);
  const std::uint64_t used = used_locked();
  co_return used > budget_ ? 0 : budget_ - used;
}

rt::Task<std::vector<ModelStatus>> ModelManager::status() {
  auto locking = mu_.write();
  auto guard = co_await std::move(locking);
  std::vector<ModelStatus> rows;
  rows.reserve(registry_.size());
  for (const auto& [id, e] : registry_) rows.push_back({id, e.vram_estimate, e.loaded});
  co_return rows;
}

}  // namespace drovik::manager
