#include "common/shared_guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread gets its turn (true) or is still held off after a
// while (false); a held-off thread is let go by release() and joined.
template <typename Take, typename Release>
bool OtherThreadGetsIn(Take take, Release release) {
  std::atomic<bool> in{false};
  std::thread other([&] {
    take();
    in.store(true);
  });
  for (int i = 0; i < 200 && !in.load(); i++) std::this_thread::sleep_for(1ms);
  bool got_in = in.load();
  release();
  other.join();
  return got_in;
}

TEST(SharedGuardedTest, WhoWaitsForWhom) {
  struct Case {
    const char* what;
    bool holder_exclusive;  // else shared
    bool other_exclusive;
    bool other_gets_in;
  };
  const Case cases[] = {
      {"shared beside shared", false, false, true},
      {"exclusive waits for shared", false, true, false},
      {"shared waits for exclusive", true, false, false},
      {"exclusive waits for exclusive", true, true, false},
  };
  for (const Case& c : cases) {
    SharedGuarded<int> guarded(0);
    std::optional<SharedGuarded<int>::Locked> locked;
    std::optional<SharedGuarded<int>::Reader> reader;
    if (c.holder_exclusive) {
      locked.emplace(guarded.Lock());
    } else {
      reader.emplace(guarded.Read());
    }
    bool got_in = OtherThreadGetsIn(
        [&] {
          if (c.other_exclusive) {
            *guarded.Lock() += 1;
          } else {
            EXPECT_GE(*guarded.Read(), 0);
          }
        },
        [&] {
          locked.reset();
          reader.reset();
        });
    EXPECT_EQ(got_in, c.other_gets_in) << c.what;
  }
}

// The owner takes the lock again either way, and only its last release
// lets another thread's reader in.
TEST(SharedGuardedTest, OwnerTakesItAgainAndReleasesLevelByLevel) {
  SharedGuarded<int> guarded(0);
  std::optional<SharedGuarded<int>::Locked> outer(guarded.Lock());
  {
    SharedGuarded<int>::Locked again = guarded.Lock();
    SharedGuarded<int>::Reader read = guarded.Read();
    *again = 7;
    EXPECT_EQ(*read, 7);
  }
  std::optional<SharedGuarded<int>::Reader> inner(guarded.Read());
  outer.reset();  // a level is still held, by the reader
  int seen = -1;
  std::atomic<bool> released{false};
  bool got_in = OtherThreadGetsIn(
      [&] {
        seen = *guarded.Read();
        EXPECT_TRUE(released.load()) << "read before the owner let go";
      },
      [&] {
        released.store(true);
        inner.reset();
      });
  EXPECT_FALSE(got_in);
  EXPECT_EQ(seen, 7);
}

// A writer waiting behind readers goes before readers that come after it,
// so readers arriving all the time cannot hold a change off.
TEST(SharedGuardedTest, WaitingWriterGoesBeforeNewReaders) {
  SharedGuarded<int> guarded(0);
  std::optional<SharedGuarded<int>::Reader> first(guarded.Read());
  std::atomic<bool> writer_waiting{false};
  std::thread writer([&] {
    writer_waiting.store(true);
    *guarded.Lock() = 1;
  });
  while (!writer_waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the writer is queued on the lock by now
  int seen = -1;
  bool got_in = OtherThreadGetsIn([&] { seen = *guarded.Read(); }, [&] { first.reset(); });
  writer.join();
  EXPECT_FALSE(got_in);
  EXPECT_EQ(seen, 1);
}

}  // namespace
