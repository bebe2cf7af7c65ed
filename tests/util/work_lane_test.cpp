#include "util/work_lane.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Jobs run one after another in the order posted, on one thread that is not the poster's;
// WaitFor returns once its job (and every earlier one) has run, while later ones are still
// queued.
TEST(WorkLane, JobsRunInOrderAndWaitForEndsWithItsJob) {
  WorkLane lane;
  std::vector<int> ran;  // written by the lane, read here only while the lane is held
  std::atomic<bool> release{false};
  std::thread::id lane_thread;
  lane.Post([&] { lane_thread = std::this_thread::get_id(); });
  unsigned long long third = 0;
  for (int i = 1; i <= 3; ++i) third = lane.Post([&ran, i] { ran.push_back(i); });
  lane.Post([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 4; i <= 6; ++i) lane.Post([&ran, i] { ran.push_back(i); });
  lane.WaitFor(third);
  EXPECT_NE(lane_thread, std::this_thread::get_id());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));  // the later ones wait behind the held job
  release = true;
  lane.WaitIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(WorkLane, TheDestructorRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    WorkLane lane;
    lane.Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    for (int i = 0; i < 100; ++i) lane.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

// A lane made before the service blocks its stop signals must not take one: the default
// action of SIGTERM in any thread that does not block it ends the whole process.
TEST(WorkLane, ItsThreadTakesNoStopSignalWhateverTheCreatorsMask) {
  sigset_t none, before;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &before);
  WorkLane lane;
  sigset_t seen;
  sigemptyset(&seen);
  lane.Post([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
  lane.WaitIdle();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) EXPECT_EQ(sigismember(&seen, sig), 1) << sig;
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, &before, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);  // the creator's own mask is as it was
}

}  // namespace
