#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "manager/model_manager.hpp"
#include "runtime/notify.hpp"

using namespace drovik;
using manager::ModelManager;

namespace {

template <class T>
T run(rt::Task<T> t) {
  return rt::Runtime::shared().block_on(std::move(t));
}

// A model that records every call into a shared journal and can be told to fail.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

struct FakeModel final : llm::LocalModel {
  FakeModel(std::string n, Journal& j) : name(std::move(n)), journal(j) {}
  std::string name;
  Journal& journal;
  bool fail_load = false, fail_unload = false, loaded = false;

  rt::Task<llm::LlmResult<void>> load() override {
    journal.add("load " + name);
    if (fail_load) co_return drovik::unexpected(llm::DrovikError::provider("fake", "load failed"));
    loaded = true;
    co_return llm::LlmResult<void>{};
  }
  rt::Task<llm::LlmResult<void>> unload() override {
    journal.add("unload " + name);
    if (fail_unload) co_return drovik::unexpected(llm::DrovikError::provider("fake", "unload failed"));
    loaded = false;
    co_return llm::LlmResult<void>{};
  }
  rt::Task<bool> is_loaded() override { co_return loaded; }
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override { co_return std::nullopt; }
};

struct Fixture {
  Journal journal;
  std::shared_ptr<ModelManager> mgr;
  std::map<std::string, std::shared_ptr<FakeModel>> models;
  explicit Fixture(std::uint64_t budget) : mgr(ModelManager::create(budget)) {}
  FakeModel& add(const std::string& id, std::uint64_t estimate) {
    auto m = std::make_shared<FakeModel>(id, journal);
    models[id] = m;
    run(mgr->register_model(id, m, estimate));
    return *m;
  }
  std::string load(const std::string& id) {
    auto r = run(mgr->load(id));
    return r ? "" : r.error().to_string();
  }
};

// Waits (bounded) until `pred` holds.
template <class P>
bool wait_for(P pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace

TEST(ModelManager, EvictsLeastRecentlyUsedUntilTheModelFits) {
  Fixture f(100);
  f.add("a", 40);
  f.add("b", 40);
  f.add("c", 50);
  f.add("free", 0);
  EXPECT_EQ(f.load("a"), "");
  EXPECT_EQ(f.load("b"), "");
  EXPECT_EQ(f.load("a"), "");  // already loaded: no call, only most recently used now
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"load a", "load b"}));
  EXPECT_EQ(f.load("c"), "");  // needs 50 of 20 free: b is the older one
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"unload b", "load c"}));
  EXPECT_EQ(run(f.mgr->used_bytes()), 90u);
  EXPECT_EQ(f.load("free"), "");  // counts nothing: no eviction
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"load free"}));

  f.add("whole", 100);  // equal to the budget: the others go, oldest first, until used is 0
  EXPECT_EQ(f.load("whole"), "");
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"unload a", "unload c", "load whole"}));
  EXPECT_EQ(run(f.mgr->available_bytes()), 0u);
  EXPECT_TRUE(run(f.mgr->is_loaded("whole")));
  EXPECT_FALSE(run(f.mgr->is_loaded("a")));
  EXPECT_FALSE(run(f.mgr->is_loaded("nobody")));
}

TEST(ModelManager, FailuresCarryTheirMessagesAndChangeNothingElse) {
  Fixture f(100);
  f.add("a", 60);
  f.add("big", 101);
  f.add("b", 60);
  EXPECT_EQ(f.load("x"), "invalid input: model 'x' is not registered");
  EXPECT_EQ(run(f.mgr->unload("x")).error().to_string(), "invalid input: model 'x' is not registered");
  EXPECT_EQ(f.load("a"), "");
  EXPECT_EQ(f.load("big"), "invalid input: model 'big' requires 101 bytes but total budget is only 100 bytes");
  EXPECT_TRUE(run(f.mgr->is_loaded("a")));  // nothing unloaded for a model that can never fit

  f.models["a"]->fail_unload = true;
  EXPECT_EQ(f.load("b"), "fake error: unload failed");
  EXPECT_TRUE(run(f.mgr->is_loaded("a")));
  EXPECT_FALSE(run(f.mgr->is_loaded("b")));
  f.models["a"]->fail_unload = false;
  f.models["b"]->fail_load = true;
  EXPECT_EQ(f.load("b"), "fake error: load failed");
  EXPECT_FALSE(run(f.mgr->is_loaded("a")));  // the room made stays made
  EXPECT_FALSE(run(f.mgr->is_loaded("b")));
  EXPECT_EQ(run(f.mgr->used_bytes()), 0u);
  f.journal.take();
  EXPECT_TRUE(run(f.mgr->unload("a")));  // not loaded: the model is not called
  EXPECT_TRUE(f.journal.take().empty());
}

TEST(ModelManager, NothingLeftToUnloadNamesTheNumbers) {
  Fixture f(100);
  f.add("a", 60);
  f.add("b", 60);
  EXPECT_EQ(f.load("a"), "");
  // Re-registering a loaded id drops it from the count at once, without unloading it.
  run(f.mgr->register_model("a", std::make_shared<FakeModel>("a2", f.journal), 70));
  EXPECT_EQ(run(f.mgr->used_bytes()), 0u);
  EXPECT_EQ(f.load("a"), "");
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"load a", "load a2"}));
  EXPECT_EQ(f.load("b"), "");
  EXPECT_EQ(f.journal.take(), (std::vector<std::string>{"unload a2", "load b"}));

  Fixture g(100);
  g.add("a", 60);
  auto rows = run(g.mgr->status());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].vram_estimate, 60u);
  EXPECT_FALSE(rows[0].loaded);
  EXPECT_TRUE(run(ModelManager::create(5)->status()).empty());
  EXPECT_EQ(run(ModelManager::create(ModelManager::kUnlimited)->available_bytes()), UINT64_MAX);
}

// A model whose load waits until released, so the manager's state can be seen mid-load.
struct GatedModel final : llm::LocalModel {
  std::shared_ptr<rt::Notify> gate = std::make_shared<rt::Notify>();
  std::atomic<bool> started{false};
  rt::Task<llm::LlmResult<void>> load() override {
    started = true;
    auto waiting = gate->wait();
    co_await std::move(waiting);
    co_return llm::LlmResult<void>{};
  }
  rt::Task<llm::LlmResult<void>> unload() override { co_return llm::LlmResult<void>{}; }
  rt::Task<bool> is_loaded() override { co_return false; }
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override { co_return std::nullopt; }
};

TEST(ModelManager, ALoadInProgressDoesNotHoldTheRegistry) {
  auto mgr = ModelManager::create(100);
  auto slow = std::make_shared<GatedModel>();
  run(mgr->register_model("slow", slow, 10));
  std::atomic<bool> done{false};
  rt::Runtime::shared().spawn([](std::shared_ptr<ModelManager> m, std::atomic<bool>* d) -> rt::Task<void> {
    auto loading = m->load("slow");
    auto r = co_await std::move(loading);
    EXPECT_TRUE(r);
    *d = true;
  }(mgr, &done));
  ASSERT_TRUE(wait_for([&] { return slow->started.load(); }));
  // Other operations go on while the load waits; the model does not count yet.
  EXPECT_FALSE(run(mgr->is_loaded("slow")));
  EXPECT_EQ(run(mgr->used_bytes()), 0u);
  // Re-registered while loading: the finished load must not mark the new model as loaded.
  Journal j;
  run(mgr->register_model("slow", std::make_shared<FakeModel>("new", j), 10));
  slow->gate->notify();
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_FALSE(run(mgr->is_loaded("slow")));
}
