/*
 * Checks SessionRefRegistry: its capacity limit, keys, lifetimes, removal, bulk clearing and
 * replacement under a given key. An entry lives in a main table, with its lifetime and an optional
 * serializable handle kept beside it; descriptors of remote refs are held separately. The tests
 * mainly verify that these parts change together. Both forms of the interface are used, the one
 * driven through run_local and the _blocking one, often mixed on one registry to show that they
 * act on the same data. Every test builds its own registry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/run_local.hpp"
#include "core/session_ref.hpp"

namespace drovik::core {
namespace {

using testing::run_local;

struct Conn {
  int id = 0;
};

// Smallest serializable value: the bytes are fixed, and only the tag differs, which lets a test
// tell two instances apart.
class Saveable final : public SessionRefSerializable {
 public:
  explicit Saveable(std::string tag) : tag_(std::move(tag)) {}
  Result<std::vector<std::uint8_t>, SessionRefError> serialize() const override { return std::vector<std::uint8_t>{1}; }
  std::string drovik_type_tag() const override { return tag_; }

 private:
  std::string tag_;
};

TEST(SessionRef, CapacityIsCheckedUnderTheInsertLock) {
  SessionRefRegistry reg;
  // Stops one short of the limit, at 9999 of 10000 entries, so that the next insert tests the last
  // free place and the one after it the refusal.
  for (std::size_t i = 0; i + 1 < MAX_SESSION_REFS; ++i) ASSERT_TRUE(reg.insert_blocking(AnyObject::make<Conn>()));
  EXPECT_EQ(reg.len_blocking(), 9999u);

  auto last = run_local(reg.insert(AnyObject::make<Conn>()));
  ASSERT_TRUE(last);
  EXPECT_EQ(reg.len_blocking(), 10000u);

  auto offered = std::make_shared<Conn>();
  std::weak_ptr<Conn> watch = offered;
  // Ownership moves into the call, leaving watch as the test's only link to the object. If a
  // refused insert kept a reference anywhere, watch would not expire.
  auto refused = run_local(reg.insert(AnyObject(std::move(offered))));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get_if<SessionRefError::CapacityExceeded>(), nullptr);
  // The literal pins the limit itself; comparing with MAX_SESSION_REFS would pass for any value.
  EXPECT_EQ(refused.error().get_if<SessionRefError::CapacityExceeded>()->limit, 10000u);
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("(10000 entries)"));
  EXPECT_TRUE(watch.expired()) << "the offered value is released";
  EXPECT_EQ(reg.len_blocking(), 10000u);

  // Every insert form is refused the same way, with a given key too.
  auto s = std::make_shared<Saveable>("t");
  EXPECT_FALSE(run_local(reg.insert_serializable(s)));
  EXPECT_FALSE(run_local(reg.insert_serializable_with_key(Uuid::new_v4(), s)));
  EXPECT_FALSE(reg.insert_serializable_blocking(AnyObject(s), s));
  EXPECT_FALSE(reg.insert_with_lifetime_blocking(AnyObject::make<Conn>(), RefLifetime::UntilExplicitDrop));
  EXPECT_EQ(run_local(reg.len()), 10000u);
  // A refused serializable insert must not leave its handle behind without a main entry.
  EXPECT_TRUE(run_local(reg.serializable_entries()).empty());
}

TEST(SessionRef, InsertRecordsLifetimeAndKeepsIdentity) {
  SessionRefRegistry reg;
  auto conn = std::make_shared<Conn>(Conn{5});
  auto key = run_local(reg.insert(AnyObject(conn)));
  ASSERT_TRUE(key);
  EXPECT_EQ(run_local(reg.lifetime_of(*key)), RefLifetime::UntilContextDrop);
  auto got = run_local(reg.get(*key));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get<Conn>(), conn) << "the same object, not a copy";
  // Asking for the wrong type yields null instead of a reinterpreted pointer.
  EXPECT_EQ(got->get<Saveable>(), nullptr);

  auto k2 = run_local(reg.insert_with_lifetime(AnyObject::make<Conn>(), RefLifetime::UntilSnapshot));
  ASSERT_TRUE(k2);
  EXPECT_EQ(reg.lifetime_of_blocking(*k2), RefLifetime::UntilSnapshot);
  EXPECT_FALSE(run_local(reg.lifetime_of(Uuid::new_v4())));

  // Text form: 36 lower-case hex digits and hyphens (8-4-4-4-12), version 4, RFC 4122 variant.
  const std::string text = key->to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant's top two bits are binary 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
}

TEST(SessionRef, BlockingSerializableInsertFillsEverySidecar) {
  SessionRefRegistry reg;
  auto s = std::make_shared<Saveable>("mod.Saveable");
  // The same object goes in twice: as the type-erased main entry and as the handle that
  // get_serializable_blocking returns.
  auto key = reg.insert_serializable_blocking(AnyObject(s), s);
  ASSERT_TRUE(key);
  EXPECT_EQ(reg.get_blocking(*key)->get<Saveable>(), s);
  EXPECT_EQ(reg.get_serializable_blocking(*key), s);
  EXPECT_EQ(reg.lifetime_of_blocking(*key), RefLifetime::UntilContextDrop);
  // Inserting one object again is not treated as a duplicate: it gets a second key and a second
  // entry.
  auto other = reg.insert_serializable_blocking(AnyObject(s), s);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key) << "every insert gets a fresh key";
  EXPECT_EQ(reg.serializable_entries_blocking().size(), 2u);
}

TEST(SessionRef, RemoveClearsEverySidecar) {
  SessionRefRegistry reg;
  auto s = std::make_shared<Saveable>("mod.Saveable");
  auto key = run_local(reg.insert_serializable(s));
  ASSERT_TRUE(key);
  ASSERT_EQ(run_local(reg.serializable_entries()).size(), 1u);
  EXPECT_EQ(run_local(reg.get_serializable(*key)), s);
  EXPECT_EQ(run_local(reg.get(*key))->get<Saveable>(), s) << "main entry keeps the concrete type";

  auto removed = run_local(reg.remove(*key));
  ASSERT_TRUE(removed);
  // The removed value is handed back to the caller, while its lifetime and serializable handle are
  // gone from the registry.
  EXPECT_EQ(removed->get<Saveable>(), s);
  EXPECT_TRUE(run_local(reg.serializable_entries()).empty());
  EXPECT_FALSE(run_local(reg.lifetime_of(*key)));
  EXPECT_FALSE(run_local(reg.remove(*key))) << "absent key: nothing, no change";

  // A key only in remote_refs: remove yields nothing but drops the descriptor.
  const Uuid remote = Uuid::new_v4();
  run_local(reg.add_remote(remote, RemoteRefDescriptor{"t", 17, "node-b"}));
  EXPECT_TRUE(run_local(reg.is_remote(remote)));
  EXPECT_EQ(run_local(reg.get_remote(remote))->origin_node_id, "node-b");
  EXPECT_EQ(run_local(reg.remote_entries()).size(), 1u);
  // The false result says only that there was no main entry; the descriptor is dropped all the
  // same, as the next check shows.
  EXPECT_FALSE(run_local(reg.remove(remote)));
  EXPECT_FALSE(run_local(reg.is_remote(remote)));
  EXPECT_TRUE(run_local(reg.is_empty()));
}

TEST(SessionRef, ClearOnContextDropSelectsByLifetime) {
  // owns is the argument passed to clear_on_context_drop, removed its expected return value, and
  // kept the lifetimes that should survive.
  struct Case {
    bool owns;
    std::size_t removed;
    std::vector<RefLifetime> kept;
  };
  // Without ownership nothing is cleared. With it, UntilContextDrop and UntilParentFinish go, two
  // of the four entries, and the other two stay.
  const std::vector<Case> cases = {
      {false, 0,
       {RefLifetime::UntilContextDrop, RefLifetime::UntilExplicitDrop, RefLifetime::UntilSnapshot,
        RefLifetime::UntilParentFinish}},
      {true, 2, {RefLifetime::UntilExplicitDrop, RefLifetime::UntilSnapshot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owns);
    // A new registry per case, since survivors of the previous one would distort the count.
    SessionRefRegistry reg;
    for (auto l : {RefLifetime::UntilContextDrop, RefLifetime::UntilExplicitDrop, RefLifetime::UntilSnapshot,
                   RefLifetime::UntilParentFinish}) {
      ASSERT_TRUE(run_local(reg.insert_with_lifetime(AnyObject::make<Conn>(), l)));
    }
    EXPECT_EQ(run_local(reg.clear_on_context_drop(c.owns)), c.removed);
    std::vector<RefLifetime> kept;
    for (const auto& k : run_local(reg.keys())) kept.push_back(*run_local(reg.lifetime_of(k)));
    // Compared without order, so the test does not rely on how keys are listed.
    EXPECT_THAT(kept, ::testing::UnorderedElementsAreArray(c.kept));
  }
  SessionRefRegistry reg;
  ASSERT_TRUE(reg.insert_blocking(AnyObject::make<Conn>()));
  EXPECT_EQ(reg.clear_on_context_drop_blocking(true), 1u);
}

TEST(SessionRef, DrainCountsMainEntriesAndEmptiesSidecars) {
  SessionRefRegistry reg;
  ASSERT_TRUE(run_local(reg.insert(AnyObject::make<Conn>())));
  ASSERT_TRUE(run_local(reg.insert_serializable(std::make_shared<Saveable>("t"))));
  run_local(reg.add_remote(Uuid::new_v4(), RemoteRefDescriptor{"t", 1, "n"}));
  // One plain and one serializable entry make 2: the serializable one counts once despite its
  // extra handle.
  EXPECT_EQ(run_local(reg.drain()), 2u) << "remote descriptors are not counted";
  EXPECT_TRUE(run_local(reg.is_empty()));
  EXPECT_TRUE(run_local(reg.serializable_entries()).empty());
  EXPECT_TRUE(run_local(reg.remote_entries()).empty());
  // Draining an empty registry is allowed and returns zero.
  EXPECT_EQ(reg.drain_blocking(), 0u);
}

TEST(SessionRef, InsertWithKeyReplaces) {
  SessionRefRegistry reg;
  const Uuid key = Uuid::new_v4();
  auto first = std::make_shared<Saveable>("one");
  auto second = std::make_shared<Saveable>("two");
  // The first insert uses the awaitable form and the second the blocking one, so replacement is
  // shown to work across the two.
  ASSERT_TRUE(run_local(reg.insert_serializable_with_key(key, first)));
  ASSERT_TRUE(reg.insert_serializable_with_key_blocking(key, AnyObject(second), second));
  EXPECT_EQ(run_local(reg.len()), 1u);
  EXPECT_EQ(run_local(reg.get(key))->get<Saveable>(), second);
  // The serializable handle has to be replaced along with the main entry, or the key would pair
  // the new object with the old one's saved form.
  EXPECT_EQ(run_local(reg.get_serializable(key))->drovik_type_tag(), "two");
  EXPECT_EQ(run_local(reg.lifetime_of(key)), RefLifetime::UntilContextDrop);
}

}  // namespace
}  // namespace drovik::core
