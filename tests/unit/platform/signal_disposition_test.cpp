// What the platform layer tells about and changes in a signal's disposition and in a
// thread's signal mask. The signals whose disposition changes here (SIGUSR1, SIGUSR2) mean
// nothing else to the test process, and each case puts it back as it found it; masks are
// changed only in threads of the test's own.
#include <pthread.h>
#include <signal.h>

#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qvrn {
namespace {

// Sets `signal_number`'s disposition for the life of the object.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal_number, const struct sigaction& action) : number_(signal_number) {
    ::sigaction(number_, &action, &saved_);
  }
  ~ScopedDisposition() { ::sigaction(number_, &saved_, nullptr); }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int number_;
  struct sigaction saved_ {};
};

void empty_handler(int) {}

struct sigaction action_with(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  return action;
}

struct sigaction installed_action(int signal_number) {
  struct sigaction action {};
  ::sigaction(signal_number, nullptr, &action);
  return action;
}

TEST(SignalDisposition, OnlyAnIgnoredSignalReadsAsIgnored) {
  const struct {
    void (*handler)(int);
    bool ignored;
  } cases[] = {{SIG_IGN, true}, {SIG_DFL, false}, {empty_handler, false}};
  for (const auto& c : cases) {
    ScopedDisposition set(SIGUSR2, action_with(c.handler, 0));
    EXPECT_EQ(signal_ignored(SIGUSR2), c.ignored);
  }
}

TEST(SignalDisposition, InterruptedCallsResumeAndTheHandlerStays) {
  ScopedDisposition set(SIGUSR1, action_with(empty_handler, 0));
  ASSERT_EQ(installed_action(SIGUSR1).sa_flags & SA_RESTART, 0);
  resume_calls_interrupted_by(SIGUSR1);
  const struct sigaction after = installed_action(SIGUSR1);
  EXPECT_NE(after.sa_flags & SA_RESTART, 0);
  EXPECT_EQ(after.sa_handler, &empty_handler);
}

// Which stop signals the calling thread blocks.
std::vector<bool> blocked_stop_signals() {
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::vector<bool> blocked;
  for (const int number : STOP_SIGNALS) blocked.push_back(sigismember(&mask, number) == 1);
  return blocked;
}

TEST(SignalMask, BackgroundThreadsBlockTheStopSignalsAndTheIoThreadTakesThem) {
  const std::vector<bool> all(std::size(STOP_SIGNALS), true);
  const std::vector<bool> none(std::size(STOP_SIGNALS), false);
  std::vector<bool> background, started_by_background, io;
  std::thread([&] {
    run_as_background_thread();
    background = blocked_stop_signals();
    std::thread([&] { started_by_background = blocked_stop_signals(); }).join();
    // An io thread that inherited them blocked takes them all the same.
    take_stop_signals_in_this_thread();
    io = blocked_stop_signals();
  }).join();
  EXPECT_EQ(background, all);
  EXPECT_EQ(started_by_background, all);
  EXPECT_EQ(io, none);
}

}  // namespace
}  // namespace qvrn
