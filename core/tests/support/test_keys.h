// Keys in the real Secret Service for tests: names unique to this run, removed at the end.
#pragma once

#include "base/common.h"
#include "library/keys.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vernair::test {

inline bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

#define REQUIRE_KEYRING()                                                                            \
  if (!::vernair::test::have_session_bus())                                                          \
  GTEST_SKIP() << "no D-Bus session bus: run the tests under dbus-run-session with gnome-keyring " \
                  "unlocked (scripts/test.sh does)"

// Key names of this run only, so a developer's own keyring keeps nothing from the tests.
class TestKeys {
 public:
  // A fresh name (nothing stored under it).
  std::string name(const std::string& base) { return fmt("vernair-test-{}-{}-{}", ::getpid(), base, ++count_); }
  // A fresh name with the secret stored under it.
  std::string stored(const std::string& base, const std::string& secret) {
    std::string n = name(base);
    names_.push_back(n);
    open_key_entry(n).set_secret(secret);
    return n;
  }
  ~TestKeys() {
    for (const auto& n : names_) {
      try {
        open_key_entry(n).delete_secret();
      } catch (const std::exception&) {
      }
    }
  }

 private:
  std::vector<std::string> names_;
  int count_ = 0;
};

}  // namespace vernair::test
