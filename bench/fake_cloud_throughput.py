#!/usr/bin/python3
"""Measures the fake cloud (tools/devserver) on loopback with curl: 16 concurrent
connections doing ranged GETs, then 16 concurrent part PUTs. Prints MB/s for each.

usage: bench/fake_cloud_throughput.py [build-dir] [md5|serial]
"""
import json, os, subprocess, sys, tempfile, time, urllib.request

import leave_nothing

leave_nothing.install()  # the server and the curls end with this script, however it ends

build = sys.argv[1] if len(sys.argv) > 1 else "build"
etags = sys.argv[2] if len(sys.argv) > 2 else "serial"
CONNECTIONS = 16
PART = 32 << 20          # bytes per connection per round
ROUNDS = 2

def run_parallel(commands):
    start = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in commands]
    codes = [p.wait() for p in procs]
    elapsed = time.monotonic() - start
    if any(codes):
        sys.exit(f"a curl failed: {codes}")
    return elapsed

# Memory-backed when available, so the figure is the server's and not the disk's.
with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as data:
    os.makedirs(f"{data}/files")
    blob = f"{data}/files/blob.bin"
    with open(blob, "wb") as f:
        f.write(os.urandom(PART) * CONNECTIONS)
    server = subprocess.Popen([f"{build}/tools/devserver/devserver", "--port", "0", "--data", data,
                               "--token", "t", "--device-id", "d", "--etags", etags], stdout=subprocess.PIPE, text=True)
    try:
        origin = server.stdout.readline().split()[3]
        url = f"{origin}/files/blob.bin"
        gets = []
        for c in range(CONNECTIONS):
            args = ["curl", "-s", "--fail", "-H", "Accept-Encoding: identity"]
            for r in range(ROUNDS):
                args += ["-r", f"{c * PART}-{(c + 1) * PART - 1}", "-o", "/dev/null", url]
            gets.append(args)
        seconds = run_parallel(gets)
        total = CONNECTIONS * ROUNDS * PART
        print(f"ranged GET: {total / seconds / 1e6:8.0f} MB/s  ({CONNECTIONS} connections, {total >> 20} MiB in {seconds:.2f} s)")

        part_file = f"{data}/part.bin"
        with open(part_file, "wb") as f:
            f.write(os.urandom(PART))
        body = json.dumps({"projectId": "bench", "fileName": "b.bin", "size": PART * CONNECTIONS * ROUNDS,
                           "parts": CONNECTIONS * ROUNDS}).encode()
        request = urllib.request.Request(f"{origin}/api/desktop/v1/uploads", data=body, method="POST",
                                         headers={"authorization": "Bearer t", "x-quorvelle-device-id": "d",
                                                  "content-type": "application/json"})
        parts = json.load(urllib.request.urlopen(request))["parts"]
        puts = []
        for c in range(CONNECTIONS):
            args = ["curl", "-s", "--fail", "-H", "Expect:"]
            for r in range(ROUNDS):
                args += ["-T", part_file, "-o", "/dev/null", parts[c * ROUNDS + r]["url"]]
            puts.append(args)
        seconds = run_parallel(puts)
        print(f"part PUT:   {total / seconds / 1e6:8.0f} MB/s  ({CONNECTIONS} connections, {total >> 20} MiB in {seconds:.2f} s)")
    finally:
        with leave_nothing.deferred():
            server.terminate()
            server.wait()
            leave_nothing.end_children()
