// The pause and resume machine that uploads and download jobs share: every transition of
// its table, and the words and debug texts its owners report it in.
#include "transfer/pause_control.hpp"

#include <gtest/gtest.h>

namespace qvrn {
namespace {

using Kind = ControlState::Kind;
using Action = ControlAction;
using Signal = ControlSignal;

// The rows cover all twelve pairs of four states and three actions. Each row hands control_step
// its own starting state, so no row depends on the one before and their order is free. A new state
// or action needs its own rows here; nothing in the loop notices a pair that is absent.
TEST(PauseControl, EveryTransitionOfTheTable) {
  const ControlState running{Kind::Running, false};
  const ControlState pausing{Kind::Pausing, false};
  // The flag remembers a Resume that came while the pause was still under way. A later Pause
  // clears it again, so the last request wins.
  const ControlState pausing_resume{Kind::Pausing, true};
  const ControlState paused{Kind::Paused, false};
  struct Case {
    ControlState from;
    Action action;
    ControlState to;
    Signal signal;
    // True only for a Stopped that arrives when no pause is under way. A repeated Pause or Resume
    // also changes nothing, but it counts as handled.
    bool ignored;
  };
  // Traced through the rows: Pause takes running to pausing with StartPausing, Resume then sets
  // only the flag, and Stopped gives running with Restart. Without that Resume, the same Stopped
  // gives paused with Paused.
  const Case cases[] = {
      {running, Action::Pause, pausing, Signal::StartPausing, false},
      {running, Action::Resume, running, Signal::None, false},
      {running, Action::Stopped, running, Signal::None, true},
      {pausing, Action::Pause, pausing, Signal::None, false},
      {pausing_resume, Action::Pause, pausing, Signal::None, false},
      {pausing, Action::Resume, pausing_resume, Signal::None, false},
      {pausing_resume, Action::Resume, pausing_resume, Signal::None, false},
      {pausing, Action::Stopped, paused, Signal::Paused, false},
      {pausing_resume, Action::Stopped, running, Signal::Restart, false},
      {paused, Action::Pause, paused, Signal::None, false},
      {paused, Action::Resume, running, Signal::Restart, false},
      {paused, Action::Stopped, paused, Signal::None, true},
  };
  for (const Case& c : cases) {
    const ControlStep step = control_step(c.from, c.action);
    SCOPED_TRACE(debug_text(c.from) + " + " + debug_text(c.action));
    EXPECT_EQ(step.next, c.to);
    EXPECT_EQ(step.signal, c.signal);
    EXPECT_EQ(step.ignored, c.ignored);
  }
}

// The name leaves the resume flag out, so both pausing states read alike to whoever gets it; only
// the debug text tells them apart.
TEST(PauseControl, NamesAndDebugTexts) {
  const struct {
    ControlState state;
    const char* name;
    const char* debug;
  } cases[] = {
      {{Kind::Running, false}, "running", "Running"},
      {{Kind::Pausing, false}, "pausing", "Pausing { resume_after: false }"},
      {{Kind::Pausing, true}, "pausing", "Pausing { resume_after: true }"},
      {{Kind::Paused, false}, "paused", "Paused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_state_name(c.state.kind), c.name);
    EXPECT_EQ(debug_text(c.state), c.debug);
  }
  EXPECT_EQ(debug_text(Action::Pause), "Pause");
  EXPECT_EQ(debug_text(Action::Resume), "Resume");
  EXPECT_EQ(debug_text(Action::Stopped), "Stopped");
}

}  // namespace
}  // namespace qvrn
