// What the platform layer tells about and changes in a signal's disposition. The signals
// used here (SIGUSR1, SIGUSR2) mean nothing else to the test process; each case puts the
// disposition back as it found it.
#include <signal.h>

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

}  // namespace
}  // namespace qvrn
