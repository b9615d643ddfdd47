"""Running the contenders' commands and measuring them (wall, CPU, peak RSS), waiting for
servers, and the random sources with their digests."""
import hashlib
import os
import socket
import subprocess
import tempfile
import time

from harness import MIB, Failure


# GNU time reports the command's own CPU and peak RSS: a child forked from this (large)
# Python process would carry its parent's size in its ru_maxrss across exec.
TIME_FORMAT = "%U %S %M"


def timed(argv, report):
    return ["/usr/bin/time", "-f", TIME_FORMAT, "-o", report, "--"] + argv


def read_time(report):
    with open(report) as f:
        user, system, rss = f.read().split()[-3:]
    os.unlink(report)
    return float(user) + float(system), int(rss)


def run_measured(argv, cwd=None):
    """Runs a command to its end: wall seconds, CPU seconds (utime+stime), peak RSS (KiB)."""
    figures, _ = run_parallel([argv], cwd)
    return figures


def run_parallel(commands, cwd=None):
    """Starts every command at once and waits for all: wall, summed CPU, largest RSS, outputs."""
    reports = [tempfile.mktemp(prefix="bench-time-") for _ in commands]
    procs = []
    try:
        start = time.monotonic()
        for c, r in zip(commands, reports):
            procs.append(subprocess.Popen(timed(c, r), stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, cwd=cwd))
        outputs = [p.communicate() for p in procs]
        wall = time.monotonic() - start
        return _parallel_figures(commands, procs, outputs, reports, wall)
    finally:  # on a failure or an interrupt: none of them outlives the call
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for r in reports:
            if os.path.exists(r):
                os.unlink(r)


def _parallel_figures(commands, procs, outputs, reports, wall):
    cpu, rss = 0.0, 0
    for command, proc, (out, err), report in zip(commands, procs, outputs, reports):
        if proc.returncode != 0:
            raise Failure(f"{command[0]} exited with {proc.returncode}: "
                          f"{err.decode(errors='replace').strip()[:500]}")
        c, r = read_time(report)
        cpu += c
        rss = max(rss, r)
    return dict(wall=wall, cpu=cpu, rss_kib=rss), [out.decode() for out, _ in outputs]


def run_to_end(argv):
    """Runs a benchmark program to its end; its output. Interrupted, it is sent SIGTERM and
    given time to clean up after itself before it is killed."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
        out, _ = process.communicate()
    except BaseException:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        raise
    return process.returncode, out


def add_figures(figures, more):
    figures["wall"] += more["wall"]
    figures["cpu"] += more["cpu"]
    return figures


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"{process.args[0]} exited with {process.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on port {port}")


def wait_for_file(path, process, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if process.poll() is not None:
            raise Failure(f"{process.args[0]} exited with {process.returncode}")
        if time.monotonic() > deadline:
            raise Failure(f"{path} did not appear")
        time.sleep(0.05)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n
