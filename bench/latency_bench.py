#!/usr/bin/env python3
"""Many small files from a server far away, on loopback: the devserver answers every GET of a
file only after --latency ms (a stand-in for the round trip of a real link), and one agent job
fetches --count files of --size bytes at each of the --connections widths, alternating, for
--rounds rounds. Prints each job's time (from downloadStart to downloadJob, every file durable)
beside the floor of its width, files x latency / connections.

  bench/latency_bench.py --build build-release [--agent PATH] [--latency 40] [--count 2000]
      [--size 65536] [--connections 6,16] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_client  # noqa: E402  (the harness's agent driver)
import download_rows  # noqa: E402
import harness  # noqa: E402
import processes  # noqa: E402
import servers  # noqa: E402  (the harness's devserver driver)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(harness.ROOT, "build-release"))
    parser.add_argument("--agent", help="the agent binary (default: the build's)")
    parser.add_argument("--latency", type=int, default=40, help="ms before each GET's answer")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--size", type=int, default=65536)
    parser.add_argument("--connections", default="6,16")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    widths = [int(w) for w in args.connections.split(",")]
    build = os.path.abspath(args.build)
    agent_binary = os.path.abspath(args.agent or os.path.join(build, "qvrn-agent"))
    devserver_binary = os.path.join(build, "tools/devserver/devserver")

    scratch = tempfile.mkdtemp(prefix="qvrn-latency-", dir=build)
    server = agent = None
    try:
        data = os.path.join(scratch, "cloud")
        os.makedirs(os.path.join(data, "files"))
        shas = {}
        for i in range(args.count):
            name = f"f{i:05d}.bin"
            path = os.path.join(data, "files", name)
            processes.write_random(path, args.size)
            shas[name] = processes.sha256_of(path)
        server = servers.Devserver(devserver_binary, data,
                                   extra=["--get-latency", str(args.latency)])
        agent = agent_client.Agent(agent_binary, scratch)
        files = [{"id": f"f{i}", "url": f"{server.origin}/files/{name}", "size": args.size,
                  "relativePath": name} for i, name in enumerate(sorted(shas))]
        walls = {w: [] for w in widths}
        for _ in range(args.rounds):
            for width in widths:
                out = os.path.join(scratch, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                figures = download_rows.agent_download(agent, out, files, width)
                for name, sha in shas.items():
                    if processes.sha256_of(os.path.join(out, name)) != sha:
                        raise harness.Failure(f"{name} differs from its source")
                walls[width].append(figures["wall"])
                harness.log(f"{width} connections: {figures['wall']:.2f} s, "
                            f"{figures['cpu']:.2f} CPU s")
        print(f"{args.count} files of {args.size} bytes, {args.latency} ms before each answer, "
              f"{args.rounds} rounds ({agent_binary})")
        print("| connections | median s | min..max s | floor s (files x latency / connections) |")
        print("|---:|---:|---:|---:|")
        for width in widths:
            w = walls[width]
            floor = args.count * args.latency / 1000 / width
            print(f"| {width} | {statistics.median(w):.2f} | {min(w):.2f}..{max(w):.2f} "
                  f"| {floor:.2f} |")
    finally:
        for running in (agent, server):
            if running:
                running.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0



if __name__ == "__main__":
    try:
        sys.exit(main())
    except harness.Failure as problem:
        sys.exit(f"latency_bench: {problem}")
