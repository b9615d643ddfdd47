"""Leaves no process behind when a benchmark script ends, fails or is stopped.

    import leave_nothing
    leave_nothing.install()         # first thing in main
    try:
        ...                         # start servers, make folders
    finally:
        with leave_nothing.deferred():  # a signal now waits for the cleanup's end
            leave_nothing.end_children()
            shutil.rmtree(folder)   # folders after the processes that may write into them

install() makes this process the subreaper of everything it starts (an orphaned grandchild is
handed to it, not to init) and turns SIGTERM and SIGHUP into Interrupted, as SIGINT is turned
into KeyboardInterrupt, so that every `finally` runs. end_children() stops every process still
below this one: SIGTERM first, so a benchmark program can clean up after itself, then SIGKILL.
"""
import contextlib
import ctypes
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the script was."""


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _interrupted(signum):
    if signum == signal.SIGINT:
        return KeyboardInterrupt()
    return Interrupted(f"stopped by {signal.Signals(signum).name}")


def _stop(signum, _frame):
    # Once: what follows is the cleanup, which runs to its end.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    raise _interrupted(signum)


def install():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for sig in STOP_SIGNALS:
        signal.signal(sig, _stop)


@contextlib.contextmanager
def deferred():
    """Runs its block (a cleanup) to its end whatever signal comes; the first SIGINT, SIGTERM
    or SIGHUP that came meanwhile is raised after it, as install() would have."""
    came = []
    before = {sig: signal.getsignal(sig) for sig in STOP_SIGNALS}
    for sig in STOP_SIGNALS:
        signal.signal(sig, lambda signum, _frame: came.append(signum))
    try:
        yield
    finally:
        for sig, handler in before.items():
            signal.signal(sig, handler)
    if came and before[came[0]] is not signal.SIG_IGN:
        raise _interrupted(came[0])


def children():
    """The pids of this process's children, as the kernel lists them for each thread."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += [int(pid) for pid in f.read().split()]
        except OSError:
            pass
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_children(grace=10.0):
    """SIGTERM to every process below this one, SIGKILL to what is left after grace seconds,
    until none is left. Their exit statuses are consumed."""
    deadline = time.monotonic() + grace
    signalled = set()
    while True:
        _reap()
        left = children()
        if not left:
            return
        late = time.monotonic() > deadline
        for pid in left:
            if late or pid not in signalled:
                try:
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                except ProcessLookupError:
                    pass
                signalled.add(pid)
        time.sleep(0.05)
