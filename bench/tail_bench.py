#!/usr/bin/env python3
"""One large file from a server far away, on loopback: the devserver answers every GET after
--latency ms and sends each body at no more than --rate bytes a second, give or take
--spread percent drawn per GET (the connections of a far link, which differ), and one agent job fetches the file at --connections, alternating between the
agents given, for --rounds rounds. Prints each agent's time, the time of the file's last
tenth (from the progress event that first shows 90% to the job's end), and how many GETs the
server was answering at once, on average over the whole job and over its last tenth.

  bench/tail_bench.py --build build-release [--agent PATH ...] [--latency 40]
      [--rate 4000000] [--spread 50] [--size 536870912] [--connections 16] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_client  # noqa: E402  (the harness's agent driver)
import harness  # noqa: E402
import processes  # noqa: E402
import servers  # noqa: E402  (the harness's devserver driver)


TAIL_SLICES = 5  # the last tenth's GETs out are shown in this many equal slices of its time


def mean_in_flight(samples, start, end):
    """The time-weighted mean of a step function given as (time, value) changes."""
    if end <= start:
        return 0.0
    total, value, at = 0.0, 0, start
    for t, v in samples:
        if t <= start:
            value = v
            continue
        if t >= end:
            break
        total += value * (t - at)
        at, value = t, v
    total += value * (end - at)
    return total / (end - start)


def read_log(path):
    samples = []
    with open(path) as log:
        for line in log:
            ms, count = line.split()
            samples.append((int(ms) / 1000.0, int(count)))
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build-release"))
    parser.add_argument("--agent", action="append", help="an agent binary (default: the build's)")
    parser.add_argument("--latency", type=int, default=40, help="ms before each GET's answer")
    parser.add_argument("--rate", type=int, default=4_000_000, help="bytes a second per GET")
    parser.add_argument("--spread", type=int, default=50,
                        help="each GET's rate drawn from --rate ± this many percent")
    parser.add_argument("--size", type=int, default=512 * 1024 * 1024)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binaries = [os.path.abspath(a) for a in (args.agent or [os.path.join(build, "qvrn-agent")])]
    devserver_binary = os.path.join(build, "tools/devserver/devserver")

    scratch = tempfile.mkdtemp(prefix="qvrn-tail-", dir=build)
    server = None
    agents = []
    try:
        data = os.path.join(scratch, "cloud")
        os.makedirs(os.path.join(data, "files"))
        source = os.path.join(data, "files", "big.bin")
        processes.write_random(source, args.size)
        sha = processes.sha256_of(source)
        log_path = os.path.join(scratch, "in-flight.log")
        server = servers.Devserver(devserver_binary, data, extra=[
            "--get-latency", str(args.latency), "--get-rate", str(args.rate),
            "--get-rate-spread", str(args.spread), "--in-flight-log", log_path])
        agents = [agent_client.Agent(b, scratch, name=f"agent{i}") for i, b in enumerate(binaries)]
        files = [{"id": "big", "url": f"{server.origin}/files/big.bin", "size": args.size,
                  "relativePath": "big.bin"}]
        runs = {i: [] for i in range(len(agents))}
        for _ in range(args.rounds):
            for i, agent in enumerate(agents):
                out = os.path.join(scratch, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                run = fetch(agent, out, files, args.connections, args.size)
                if processes.sha256_of(os.path.join(out, "big.bin")) != sha:
                    raise harness.Failure("big.bin differs from its source")
                time.sleep(0.3)  # the in-flight log catches up
                samples = read_log(log_path)
                run["busy"] = mean_in_flight(samples, run["start"], run["end"])
                run["busy_tail"] = mean_in_flight(samples, run["tail"], run["end"])
                step = (run["end"] - run["tail"]) / TAIL_SLICES
                run["busy_slices"] = [
                    mean_in_flight(samples, run["tail"] + k * step, run["tail"] + (k + 1) * step)
                    for k in range(TAIL_SLICES)]
                runs[i].append(run)
                harness.log(f"{binaries[i]}: {run['end'] - run['start']:.2f} s, last tenth "
                            f"{run['end'] - run['tail']:.2f} s, GETs out {run['busy']:.1f} "
                            f"(last tenth {run['busy_tail']:.1f}: "
                            f"{' '.join(f'{b:.1f}' for b in run['busy_slices'])})")
        print(f"1 file of {args.size} bytes at {args.connections} connections, {args.latency} ms "
              f"before each answer, {args.rate} bytes/s ± {args.spread}% per GET, {args.rounds} rounds")
        print("| agent | median s | min..max s | last tenth s (median) | GETs out, mean "
              f"| GETs out in the last tenth, mean | the same in {TAIL_SLICES} slices of it |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for i, binary in enumerate(binaries):
            walls = [r["end"] - r["start"] for r in runs[i]]
            tails = [r["end"] - r["tail"] for r in runs[i]]
            slices = " ".join(
                "%.1f" % statistics.median(r["busy_slices"][k] for r in runs[i])
                for k in range(TAIL_SLICES))
            print(f"| {binary} | {statistics.median(walls):.2f} | {min(walls):.2f}.."
                  f"{max(walls):.2f} | {statistics.median(tails):.2f} "
                  f"| {statistics.median(r['busy'] for r in runs[i]):.1f} "
                  f"| {statistics.median(r['busy_tail'] for r in runs[i]):.1f} "
                  f"| {slices} |")
    finally:
        for running in agents + ([server] if server else []):
            running.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def fetch(agent, out, files, connections, size):
    """One job: its start, the moment a progress event first showed 90% of the bytes, its end
    (wall-clock seconds, as the devserver's log)."""
    start = time.time()
    job = agent.request("downloadStart", {"targetDir": out, "connections": connections,
                                          "more": False, "files": files})["jobId"]
    tail = None
    while True:
        event, _ = agent.next_event(600)
        data = event["data"]
        if data.get("jobId") != job:
            continue
        if event["event"] == "downloadProgress" and tail is None and \
                data["bytesDone"] >= 0.9 * size:
            tail = time.time()
        if event["event"] == "downloadJob":
            end = time.time()
            if data["state"] != "done":
                raise harness.Failure(f"download job {job} ended {data}")
            return dict(start=start, tail=tail if tail is not None else end, end=end)



if __name__ == "__main__":
    try:
        sys.exit(main())
    except harness.Failure as problem:
        sys.exit(f"tail_bench: {problem}")
