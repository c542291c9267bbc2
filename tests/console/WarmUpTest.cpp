// The start-up work on a second thread: it runs, is waited for, and leaves
// the thread free to use every processor the process may use.
#include "WarmUp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

class Work : public WarmUp {
  public:
    explicit Work(std::function<void()> work) { start(std::move(work)); }
};

#if defined(__linux__)
cpu_set_t OwnProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return set;
}

// Limits the calling thread to the processors `set` for its lifetime.
class Processors {
  public:
    explicit Processors(const cpu_set_t& set) : before_(OwnProcessors()) {
        sched_setaffinity(0, sizeof(set), &set);
    }
    ~Processors() { sched_setaffinity(0, sizeof(before_), &before_); }

  private:
    cpu_set_t before_;
};
#endif

TEST(WarmUp, FinishWaitsForTheWorkAndTheEndWaitsWhenFinishWasNotCalled) {
    std::atomic<int> runs{0};
    {
        Work work([&runs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++runs;
        });
        work.finish();
        EXPECT_EQ(runs.load(), 1);
        work.finish(); // a second wait has nothing left to wait for
    }
    {
        Work work([&runs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++runs;
        });
    }
    EXPECT_EQ(runs.load(), 2);
}

#if defined(__linux__)
TEST(WarmUp, TheWorkMayUseEveryProcessorTheProcessMay) {
    const cpu_set_t all = OwnProcessors();
    cpu_set_t seen;
    CPU_ZERO(&seen);
    Work work([&seen] { seen = OwnProcessors(); });
    work.finish();
    EXPECT_TRUE(CPU_EQUAL(&seen, &all)) << CPU_COUNT(&seen) << " of " << CPU_COUNT(&all);
}

TEST(WarmUp, OnASingleProcessorTheWorkRunsThere) {
    const int here = sched_getcpu();
    ASSERT_GE(here, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    const Processors only(one);
    cpu_set_t seen;
    CPU_ZERO(&seen);
    bool ran = false;
    Work work([&] {
        seen = OwnProcessors();
        ran = true;
    });
    work.finish();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(CPU_EQUAL(&seen, &one));
}
#endif

} // namespace
