// A sleep that a notification cuts short.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace qvrn {

// Sleeps for `duration`, or until `wake` is notified, whichever comes first. True when the
// whole duration passed. As with Notifier::wait(), check the condition the notification
// stands for before calling.
asio::awaitable<bool> sleep_or_notify(std::chrono::nanoseconds duration, Notifier& wake);

}  // namespace qvrn
