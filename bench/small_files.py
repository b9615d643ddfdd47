#!/usr/bin/python3
"""Many small files from nginx on loopback: one or more agent builds against `curl -Z
--parallel-max N` followed by one system-wide `sync`, on the same files in the same run,
contenders alternating round by round; wall and CPU seconds per round and their medians.
Every output's sha256 is checked. The agent's CPU is its process's (utime + stime), curl's
and sync's their own (GNU time).

    bench/small_files.py --agents old=build-a/qvrn-agent new=build-b/qvrn-agent \
        [--count 20000] [--size 4096] [--conn 16] [--rounds 5]
    # a profiler beside the first agent's second round ({pid} is the agent's):
    bench/small_files.py --agents new=build-release/qvrn-agent --rounds 2 --no-curl \
        --profile "exec perf record -e cpu-clock -g -o new.data -p {pid}"
    bench/small_files.py ... --profile "exec strace -c -f -o new.strace -p {pid}"
"""
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_client, download_rows, harness, processes, servers

p = argparse.ArgumentParser()
p.add_argument("--agents", nargs="+", required=True)  # name=binary
p.add_argument("--count", type=int, default=20000)
p.add_argument("--size", type=int, default=4096)
p.add_argument("--conn", type=int, default=16)
p.add_argument("--rounds", type=int, default=3)
p.add_argument("--work", default=os.path.join(harness.ROOT, "build-release", "small-files"))
p.add_argument("--no-curl", action="store_true")
p.add_argument("--curl-prefix", default="", help="a command that runs curl (perf record ... --)")
p.add_argument("--profile", default=None)  # command with {pid}, run during round 2 of the first agent
a = p.parse_args()

os.makedirs(a.work, exist_ok=True)
scratch = tempfile.mkdtemp(prefix="small-", dir=a.work)
serve = os.path.join(scratch, "serve"); os.makedirs(serve)
fs = servers.FileSet(serve, "tiny", a.count, a.size, (a.conn,), aria2c=False)
os.sync()
nginx = servers.Nginx(serve, scratch)
agents = {}
for spec in a.agents:
    name, binary = spec.split("=", 1)
    agents[name] = agent_client.Agent(binary, scratch, name=name)
urls = [f"{nginx.origin}/tiny/{n}" for n in fs.names]

def fresh(name):
    out = os.path.join(scratch, "out", name)
    shutil.rmtree(out, ignore_errors=True); os.makedirs(out); return out

def check(out):
    for n in fs.names:
        if processes.sha256_of(os.path.join(out, n)) != fs.sha[n]:
            raise harness.Failure(f"{n} differs")

def run(contender, out):
    if contender == "curl":
        config = os.path.join(scratch, "curl-config.txt")
        with open(config, "w") as f:
            f.writelines(f'url = "{u}"\noutput = "{n}"\n' for u, n in zip(urls, fs.names))
        fig = processes.run_measured(a.curl_prefix.split() + ["curl", "-s", "--fail", "-Z", "--parallel-max", str(a.conn),
                                      "--config", config], cwd=out)
        processes.add_figures(fig, processes.run_measured(["sync"]))
    else:
        files = [{"id": f"f{i}", "url": u, "size": a.size, "relativePath": n}
                 for i, (u, n) in enumerate(zip(urls, fs.names))]
        prof = None
        if a.profile and contender == list(agents)[0] and len(runs[contender]) == 1:
            prof = subprocess.Popen(a.profile.format(pid=agents[contender].pid), shell=True)
            time.sleep(1.0)
        # The full benchmark's job runner.
        fig = download_rows.agent_download(agents[contender], out, files, a.conn)
        if prof:
            subprocess.run(["kill", "-INT", str(prof.pid)]); prof.wait()
    check(out)
    return fig

contenders = list(agents) + ([] if a.no_curl else ["curl"])
runs = {c: [] for c in contenders}
for r in range(a.rounds):
    order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
    for c in order:
        out = fresh(c); os.sync()
        f = run(c, out)
        shutil.rmtree(out)
        runs[c].append(f)
        print(f"round {r+1} {c:10s} wall {f['wall']:6.3f} s cpu {f['cpu']:6.2f} s", flush=True)
for c in contenders:
    w = statistics.median(x["wall"] for x in runs[c]); u = statistics.median(x["cpu"] for x in runs[c])
    print(f"median {c:10s} wall {w:6.3f} s cpu {u:6.2f} s  walls {[round(x['wall'],2) for x in runs[c]]} cpus {[round(x['cpu'],2) for x in runs[c]]}")
if "curl" in runs:
    cw = statistics.median(x["wall"] for x in runs["curl"]); cc = statistics.median(x["cpu"] for x in runs["curl"])
    for c in agents:
        w = statistics.median(x["wall"] for x in runs[c]); u = statistics.median(x["cpu"] for x in runs[c])
        print(f"ratio {c}: wall {w/cw:.2f}x cpu {u/cc:.2f}x")
for ag in agents.values(): ag.stop()
nginx.stop()
shutil.rmtree(scratch)
