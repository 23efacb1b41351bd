/*
 * Checks that a seal tag changes with the key name, the bytes and the state key held in the
 * environment, and that verification refuses mismatched input. Each scope installs one state key
 * through a guard object, and tags kept outside the scopes are compared under later keys. The
 * environment is process-wide, so the scopes must run one after another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/state_seal.hpp"

using namespace drovik::core;

namespace {

// Sets DROVIK_STATE_KEY (or unsets it) for the scope and puts back what was there.
class StateKeyEnv {
 public:
  explicit StateKeyEnv(const char* value) {
    // Copied into a string before the change below, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(STATE_KEY_ENV.data())) old_ = old;
    if (value) {
      ::setenv(STATE_KEY_ENV.data(), value, 1);
    } else {
      ::unsetenv(STATE_KEY_ENV.data());
    }
  }
  ~StateKeyEnv() {
    if (old_) {
      ::setenv(STATE_KEY_ENV.data(), old_->c_str(), 1);
    } else {
      ::unsetenv(STATE_KEY_ENV.data());
    }
  }

 private:
  // Empty means the variable was unset, which the destructor restores differently from a variable
  // set to "".
  std::optional<std::string> old_;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(StateSeal, TagsBindTheKeyTheBytesAndTheStateKey) {
  const Bytes data = bytes_of("\x80\x04\x95pickled");
  std::string tag_a, tag_unset;
  {
    StateKeyEnv env("secret-a");
    tag_a = state_seal("k", data);
    EXPECT_EQ(tag_a.size(), 64u);
    EXPECT_EQ(tag_a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(state_seal("k", data), tag_a);  // the same inputs, the same tag
    EXPECT_TRUE(state_seal_verifies("k", data, tag_a));

    // The shifted row joins to the same bytes as the accepted call: "k" + 80 04 95... equals
    // "k\x80" + 04 95...
    const struct {
      const char* name;
      std::string key;
      Bytes bytes;
      std::string tag;
    } refused[] = {
        {"other state key name", "k2", data, tag_a},
        {"other bytes", "k", bytes_of("\x80\x04\x95pickleD"), tag_a},
        {"no tag", "k", data, ""},
        {"cut tag", "k", data, tag_a.substr(0, 63)},
        {"upper-case tag", "k", data, std::string(64, 'A')},
        // the length prefix keeps "k" + "1..." apart from "k1" + "..."
        {"key and bytes shifted", "k\x80", bytes_of("\x04\x95pickled"), tag_a},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(state_seal_verifies(c.key, c.bytes, c.tag));
    }
  }
  {
    StateKeyEnv env("secret-b");
    EXPECT_NE(state_seal("k", data), tag_a);
    EXPECT_FALSE(state_seal_verifies("k", data, tag_a));
  }
  {
    // Unset (or empty): the process's own key, the same for every call of this process.
    StateKeyEnv env(nullptr);
    tag_unset = state_seal("k", data);
    EXPECT_NE(tag_unset, tag_a);
    EXPECT_TRUE(state_seal_verifies("k", data, tag_unset));
  }
  {
    StateKeyEnv env("");
    EXPECT_EQ(state_seal("k", data), tag_unset);
  }
  // The tag from the first scope must verify again, so a key used in between may not stick.
  StateKeyEnv env("secret-a");
  EXPECT_TRUE(state_seal_verifies("k", data, tag_a));
}
