"""The agent, aria2c and curl downloading across an emulated internet link.

Two network namespaces, the client's (the agent and its peers) and the server's (nginx), each
hold one tap device; a Debian vde_switch hub holds the client's tap, and wirefilter joins the
hub to the server's tap, delaying every frame by half the round trip in each direction (this
kernel has no netem). The taps' queues are raised so the relay drops nothing; the drops it did
are counted and printed. Nothing leaves the two namespaces.

Each row is measured at one round trip: the round trip is measured (TCP connects, idle and
while 16 connections fill the link) with the link's capacity, and printed beside the figures.
Contenders alternate within each round; aria2c and curl are each followed by one system-wide
`sync`, the agent's files are durable when its job is done; every output's sha256 is checked.

Run through bench/run: `bench/run --real-link [--quick]`; a full `bench/run` runs it too.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import threading
import time

import agent_client
import download_rows
import harness
import leave_nothing
import processes
import rounds
import servers

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
# The taps' own addresses, and the one every contender fetches from: the server's 127.0.0.1,
# reached across the link (the agent takes plain http from a loopback host only). The
# client's namespace has no loopback address of its own; it routes 127.0.0.1 to the server,
# and both taps accept 127.0.0.1 on the wire (route_localnet).
CLIENT_ADDRESS, SERVER_ADDRESS = "10.199.0.1", "10.199.0.2"
SERVED_ADDRESS = "127.0.0.1"
PREFIX_LENGTH = 24
TAP_QUEUE = 10000  # frames: the relay's bursts never overflow the taps' queues

# rows: (key, files, size, round trip in ms, over TLS)
FULL = dict(rounds=3, small=(2000, 64 * KIB), medium=(200, 4 * MIB), big=GIB,
            rows=[("small", 10, False), ("small", 40, False), ("small", 80, False),
                  ("medium", 40, False), ("big", 40, False),
                  ("small", 40, True), ("medium", 40, True), ("big", 40, True)],
            capacity_seconds=6, probes=20)
QUICK = dict(rounds=1, small=(200, 64 * KIB), medium=(20, 4 * MIB), big=64 * MIB,
             rows=[("small", 10, False), ("small", 40, False), ("small", 80, False),
                   ("medium", 40, False), ("big", 40, False), ("small", 40, True)],
             capacity_seconds=4, probes=10)
FILE_CONTENDERS = ["agent-6", "agent-16", "aria2c-6", "aria2c-16", "curl-6", "curl-16", "curl-50"]
BIG_CONTENDERS = ["agent-6", "agent-16", "aria2c-6", "aria2c-16", "curl-1"]
# argv: host, path, connections, seconds. Prints the bytes pulled after the first second, the
# window they took and the connect times (ms) taken meanwhile, as JSON.
CAPACITY_PROBE = """
import http.client, json, socket, sys, threading, time
host, path, connections, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
warm, end = start + 1.0, start + seconds
counted = [0] * connections
def pull(i):
    while time.monotonic() < end:
        c = http.client.HTTPConnection(host, 80, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            while time.monotonic() < end:
                chunk = r.read(1 << 18)
                if not chunk:
                    break
                if time.monotonic() >= warm:
                    counted[i] += len(chunk)
        except OSError:
            pass
        finally:
            c.close()
threads = [threading.Thread(target=pull, args=(i,)) for i in range(connections)]
for t in threads:
    t.start()
rtts = []
time.sleep(0.5)
while time.monotonic() < end - 0.3:
    t = time.monotonic()
    try:
        socket.create_connection((host, 80), 30).close()
    except OSError:
        break
    rtts.append((time.monotonic() - t) * 1000)
    time.sleep(0.2)
for t in threads:
    t.join()
print(json.dumps({"bytes": sum(counted), "window": time.monotonic() - warm, "rtts": rtts}))
"""
TOOLS = ("ip", "vde_switch", "wirefilter", "nginx", "aria2c", "curl", "sync")


def unavailable():
    """Why the real link cannot be built here, or None."""
    if os.geteuid() != 0:
        return "network namespaces and tap devices need root"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is missing (bench/run installs vde-switch, vde-wirefilter, iproute2)"
    return None


class Link:
    """The two namespaces, their taps, the hub and the delaying relay between them."""

    def __init__(self, scratch):
        self.folder = os.path.join(scratch, "link")
        os.makedirs(self.folder)
        self.ip = shutil.which("ip")
        tag = f"qvrn-bench-{os.getpid()}"
        self.client, self.server = f"{tag}-client", f"{tag}-server"
        self.switch = self.relay = None
        self.made = []
        for ns, tap, address in ((self.client, "qvrn-a", CLIENT_ADDRESS),
                                 (self.server, "qvrn-b", SERVER_ADDRESS)):
            self._ip("netns", "add", ns)
            self.made.append(ns)
            for argv in (["tuntap", "add", "dev", tap, "mode", "tap"],
                         ["addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", tap],
                         ["link", "set", tap, "up", "txqueuelen", str(TAP_QUEUE)]):
                self._ip("-n", ns, *argv)
            settings = [f"net.ipv4.conf.{dev}.{key}={value}" for dev in ("all", tap)
                        for key, value in (("route_localnet", 1), ("rp_filter", 0))]
            answer = subprocess.run([self.ip, "netns", "exec", ns, "sysctl", "-q", "-w",
                                     *settings], stderr=subprocess.PIPE, text=True)
            if answer.returncode != 0:
                raise harness.Failure(f"sysctl in {ns}: {answer.stderr.strip()}")
        self._ip("-n", self.server, "link", "set", "lo", "up")
        self._ip("-n", self.client, "route", "add", f"{SERVED_ADDRESS}/32", "via",
                 SERVER_ADDRESS, "dev", "qvrn-a")
        # The hub and the relay read commands on standard input and end at its end: each gets
        # a pipe that stays open for as long as it runs.
        sock = os.path.join(self.folder, "hub")
        self.switch = subprocess.Popen(
            self.in_client(["vde_switch", "--hub", "--tap", "qvrn-a", "--sock", sock]),
            stdin=subprocess.PIPE, stdout=self._log("hub"), stderr=subprocess.STDOUT)
        processes.wait_for_file(os.path.join(sock, "ctl"), self.switch)
        self.hub = sock
        self.rtt_ms = None

    def _log(self, name):
        return open(os.path.join(self.folder, f"{name}.log"), "ab")

    def _ip(self, *argv):
        answer = subprocess.run([self.ip, *argv], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        if answer.returncode != 0:
            raise harness.Failure(f"ip {' '.join(argv)}: {answer.stderr.strip()}")

    def in_client(self, argv):
        return [self.ip, "netns", "exec", self.client, *argv]

    def in_server(self, argv):
        return [self.ip, "netns", "exec", self.server, *argv]

    def delay(self, rtt_ms):
        """(Re)starts the relay so that a round trip takes rtt_ms more than it would."""
        if self.rtt_ms == rtt_ms:
            return
        self._stop_relay()
        self.relay = subprocess.Popen(
            self.in_server(["wirefilter", "-v", f"{self.hub}:tap://qvrn-b",
                            "-d", f"{rtt_ms / 2:g}"]),
            stdin=subprocess.PIPE, stdout=self._log("relay"), stderr=subprocess.STDOUT)
        self.rtt_ms = rtt_ms
        # The relay is up once a connection goes through.
        deadline = time.monotonic() + 10
        while self.connect_times(1, timeout=2) == []:
            if self.relay.poll() is not None or time.monotonic() > deadline:
                raise harness.Failure(f"the relay did not join the link (see {self.folder})")

    def connect_times(self, count, port=80, timeout=5):
        """count TCP connects from the client to the server, one after the other, in ms (one
        round trip each); [] when none got through."""
        probe = ("import socket, sys, time\n"
                 "out = []\n"
                 f"for _ in range({count}):\n"
                 "    t = time.monotonic()\n"
                 "    try:\n"
                 f"        socket.create_connection(('{SERVED_ADDRESS}', {port}), {timeout}).close()\n"
                 "    except OSError:\n"
                 "        break\n"
                 "    out.append((time.monotonic() - t) * 1000)\n"
                 "    time.sleep(0.05)\n"
                 "print(' '.join(f'{x:.3f}' for x in out))\n")
        answer = subprocess.run(self.in_client(["python3", "-c", probe]), stdout=subprocess.PIPE,
                                text=True)
        return [float(x) for x in answer.stdout.split()]

    def dropped(self):
        """Frames the taps dropped so far, by tap and direction (tx: from the kernel to the
        hub or the relay; rx: written by them into the kernel)."""
        found = {}
        for side, ns, tap in (("client", self.client, "qvrn-a"), ("server", self.server, "qvrn-b")):
            answer = subprocess.run([self.ip, "-n", ns, "-s", "-j", "link", "show", tap],
                                    stdout=subprocess.PIPE, text=True)
            stats = json.loads(answer.stdout)[0]["stats64"]
            for way in ("tx", "rx"):
                found[f"{side}_{way}"] = stats[way]["dropped"]
        return found

    def _stop_relay(self):
        if self.relay is not None:
            self.relay.terminate()
            self.relay.wait()
            self.relay = None

    def close(self):
        self._stop_relay()
        if self.switch is not None:
            self.switch.terminate()
            self.switch.wait()
            self.switch = None
        for ns in self.made:
            subprocess.run([self.ip, "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.made = []


class Activity:
    """What the client's connections to the server do while a contender runs: every 0.1 s,
    `ss` in the client's namespace lists them, and a connection whose received bytes grew
    since the sample before counts as busy (it had a request out and its answer moving)."""

    PERIOD = 0.1

    def __init__(self, link):
        loop = (f"while :; do ss -tinH state established '( dport = :80 or dport = :443 )'; "
                f"echo --; sleep {self.PERIOD}; done")
        self.process = subprocess.Popen(link.in_client(["sh", "-c", loop]),
                                        stdout=subprocess.PIPE, text=True)
        self.samples = []  # (open connections, busy connections)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        before, now, key = {}, {}, None
        for line in self.process.stdout:
            if line.startswith("--"):
                busy = sum(1 for k, v in now.items() if v > before.get(k, 0))
                self.samples.append((len(now), busy))
                before, now = now, {}
            elif line[:1].isspace():
                found = re.search(r"bytes_received:(\d+)", line)
                if key is not None:
                    now[key] = int(found.group(1)) if found else 0
            elif line.strip():
                key = " ".join(line.split()[2:4])  # local and peer address

    def stop(self):
        """Mean and peak of busy connections, and the mean of open ones, over the time bytes
        moved (from the first sample with a busy connection to the last)."""
        self.process.terminate()
        self.process.wait()
        self.thread.join(timeout=5)
        moving = [i for i, (_, busy) in enumerate(self.samples) if busy]
        if not moving:
            return dict(busy_mean=0.0, busy_peak=0, open_mean=0.0)
        window = self.samples[moving[0]:moving[-1] + 1]
        return dict(busy_mean=statistics.mean(b for _, b in window),
                    busy_peak=max(b for _, b in window),
                    open_mean=statistics.mean(o for o, _ in window))


class RealLink:
    """The real-link rows: sources, the link, nginx in the server's namespace, one agent (and
    one that trusts the throw-away CA) in the client's, and the contenders."""

    def __init__(self, build, scratch, quick=False, rounds=None, rtts=None, pki=None):
        self.size = dict(QUICK if quick else FULL)
        if rounds:
            self.size["rounds"] = rounds
        if rtts:
            self.size["rows"] = [row for row in self.size["rows"] if row[1] in rtts]
        self.agent_binary = os.path.join(build, "qvrn-agent")
        self.scratch = os.path.join(scratch, "real-link")
        os.makedirs(self.scratch)
        self.pki = pki
        self.link = self.nginx = self.agent = self.tls_agent = None
        self.tls_skipped = None
        self.results = {"sizes": self.size, "rows": []}

    # ------------------------------------------------------------ inputs and servers
    def prepare(self):
        s = self.size
        self.serve = os.path.join(self.scratch, "serve")
        os.makedirs(self.serve)
        harness.log(f"real link: making the sources: {s['small'][0]} x {s['small'][1] >> 10} KiB, "
                    f"{s['medium'][0]} x {s['medium'][1] >> 20} MiB, one of {s['big'] >> 20} MiB")
        self.sets = {key: servers.FileSet(self.serve, key, *s[key], connections=())
                     for key in ("small", "medium")}
        self.big_path = os.path.join(self.serve, "big.bin")
        processes.write_random(self.big_path, s["big"])
        self.big_sha = processes.sha256_of(self.big_path)
        if self.pki is None:
            try:
                self.pki = servers.Pki(os.path.join(self.scratch, "pki"))
            except (harness.Failure, OSError) as problem:
                self.tls_skipped = f"no throw-away CA: {problem}"
        os.sync()

    def start(self):
        self.link = Link(self.scratch)
        self.nginx = servers.Nginx(self.serve, self.scratch, self.pki, address=SERVED_ADDRESS,
                                   wrap=self.link.in_server([]), name="link-nginx")
        self.agent = agent_client.Agent(self.agent_binary, self.scratch, "link-agent",
                                        self.link.in_client([]))
        if self.pki is not None:
            prefix, reason = servers.trusting_namespace(self.pki.ca)
            if prefix is None:
                self.tls_skipped = reason
            else:
                self.tls_agent = agent_client.Agent(self.agent_binary, self.scratch,
                                                    "link-tls-agent", self.link.in_client(prefix))

    def stop(self):
        for part in ("tls_agent", "agent", "nginx"):
            if getattr(self, part) is not None:
                try:
                    getattr(self, part).stop()
                except (harness.Failure, OSError, subprocess.SubprocessError) as problem:
                    harness.log(f"stopping {part}: {problem}")
                setattr(self, part, None)
        if self.link is not None:
            self.link.close()
            self.link = None

    # ------------------------------------------------------------ the link's own figures
    def measure_link(self, rtt_ms):
        """The round trip idle and under load, and the capacity: 16 connections pull the large
        file (again and again) for a few seconds, the first second left out as slow start,
        while connects are timed."""
        link, s = self.link, self.size
        idle = link.connect_times(s["probes"])
        answer = subprocess.run(link.in_client(["python3", "-c", CAPACITY_PROBE, SERVED_ADDRESS,
                                                "/big.bin", "16", str(s["capacity_seconds"])]),
                                stdout=subprocess.PIPE, text=True)
        try:
            probe = json.loads(answer.stdout)
        except ValueError:
            probe = {"bytes": 0, "window": 1, "rtts": []}
            harness.log("the link's capacity probe gave no figures")
        loaded = probe["rtts"]
        figures = dict(rtt_ms=rtt_ms, rtt_idle_ms=statistics.median(idle),
                       rtt_idle_min_ms=min(idle), rtt_idle_max_ms=max(idle),
                       rtt_loaded_ms=statistics.median(loaded) if loaded else None,
                       capacity_mbps=(probe["bytes"] / probe["window"] / 1e6
                                      if probe["bytes"] else None))
        harness.log(f"link at {rtt_ms} ms: round trip {figures['rtt_idle_ms']:.1f} ms idle, "
                    f"{figures['rtt_loaded_ms'] or 0:.1f} ms loaded; capacity "
                    f"{figures['capacity_mbps'] or 0:.1f} MB/s")
        return figures

    # ------------------------------------------------------------ the contenders
    def fresh_dir(self, name):
        path = os.path.join(self.scratch, "out", name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def over(self, tls):
        if tls:
            return (self.tls_agent, self.nginx.tls_origin, ["--cacert", self.pki.ca],
                    [f"--ca-certificate={self.pki.ca}"])
        return self.agent, self.nginx.origin, [], []

    def sync_after(self, figures):
        """One system-wide sync, counted in the contender's time; its own wall time is kept as
        sync_wall (on a shared machine it carries whatever else the disk holds dirty)."""
        synced = processes.run_measured(["sync"])
        figures["sync_wall"] = synced["wall"]
        return processes.add_figures(figures, synced)

    def fetch(self, contender, out, files, tls):
        """files: [(url, name, size)]. The figures of one contender's run into out."""
        agent, _, curl_trust, aria_trust = self.over(tls)
        kind, _, count = contender.partition("-")
        if kind == "agent":
            return download_rows.agent_download(agent, out, [
                {"id": f"f{i}", "url": u, "size": size, "relativePath": n}
                for i, (u, n, size) in enumerate(files)], int(count))
        if kind == "aria2c":
            split = ([f"-x{count}", f"-s{count}", "-k1M"] if len(files) == 1 else
                     [f"-j{count}", "-x1"])
            listing = os.path.join(self.scratch, "aria2-input.txt")
            with open(listing, "w") as f:
                f.writelines(f"{u}\n  out={n}\n" for u, n, _ in files)
            figures = processes.run_measured(self.link.in_client(
                ["aria2c", "-q", *split, "--file-allocation=falloc", "--allow-overwrite=true",
                 "--auto-file-renaming=false", *aria_trust, "-d", out, "-i", listing]))
            return self.sync_after(figures)
        config = os.path.join(self.scratch, "curl-config.txt")
        with open(config, "w") as f:
            f.writelines(f'url = "{u}"\noutput = "{n}"\n' for u, n, _ in files)
        parallel = ["-Z", "--parallel-max", count] if len(files) > 1 else []
        figures = processes.run_measured(self.link.in_client(
            ["curl", "-s", "--fail", *curl_trust, *parallel, "--config", config]), cwd=out)
        return self.sync_after(figures)

    def row(self, key, rtt_ms, tls):
        self.link.delay(rtt_ms)
        link_figures = self.measure_link(rtt_ms)
        drops_before = self.link.dropped()
        _, origin, _, _ = self.over(tls)
        if key == "big":
            files = [(f"{origin}/big.bin", "big.bin", self.size["big"])]
            expected = {"big.bin": self.big_sha}
            contenders = BIG_CONTENDERS
        else:
            fileset = self.sets[key]
            files = [(f"{origin}/{key}/{n}", n, fileset.size) for n in fileset.names]
            expected = fileset.sha
            contenders = FILE_CONTENDERS

        def one(contender, out):
            activity = Activity(self.link)
            try:
                figures = self.fetch(contender, out, files, tls)
            finally:
                figures_activity = activity.stop()
            figures.update(figures_activity)
            for name, sha in expected.items():
                if processes.sha256_of(os.path.join(out, name)) != sha:
                    raise harness.Failure(f"{contender}: {name} differs from its source")
            return figures

        title = f"link {rtt_ms} ms{' https' if tls else ''} {self.title(key)}"
        results = rounds.alternate(title, contenders, one, self.size["rounds"], self.fresh_dir)
        count = 1 if key == "big" else self.sets[key].count
        size = self.size["big"] if key == "big" else self.sets[key].size
        return dict(key=key, rtt_ms=rtt_ms, tls=tls, files=count, size=size,
                    link=link_figures, dropped=sum(self.link.dropped().values())
                    - sum(drops_before.values()),
                    dropped_by_tap={k: v - drops_before[k] for k, v in self.link.dropped().items()},
                    contenders=results)

    def title(self, key):
        if key == "big":
            return f"1 file of {self.size['big'] >> 20} MiB"
        count, size = self.size[key]
        unit = f"{size >> 20} MiB" if size >= MIB else f"{size >> 10} KiB"
        return f"{count:,} files of {unit}"

    def run(self):
        try:
            self.prepare()
            self.start()
            for key, rtt_ms, tls in self.size["rows"]:
                if tls and self.tls_agent is None:
                    self.results["tls_skipped"] = self.tls_skipped
                    continue
                self.results["rows"].append(self.row(key, rtt_ms, tls))
        finally:
            with leave_nothing.deferred():
                self.stop()
        return self.results


# ---------------------------------------------------------------- the report

def best_peer(r, n):
    """The faster of aria2c and curl at n connections."""
    peers = [c for c in (f"aria2c-{n}", f"curl-{n}") if c in r]
    return min(peers, key=lambda c: r[c]["wall"])


def report(results):
    """The real-link section of the table (Markdown lines)."""
    s = results["sizes"]
    lines = ["## On an emulated link", "",
             f"({s['rounds']} rounds, contenders alternating, medians with the rounds' spread; "
             "nginx in one network namespace, the contenders in another, a vde_switch hub and "
             "wirefilter between them, no rate cap. aria2c and curl each followed by one "
             "system-wide `sync`; every output's sha256 checked.)", ""]
    if results.get("skipped"):
        return lines + [f"Skipped: {results['skipped']}.", ""]
    lines += ["| row | round trip set / measured idle / loaded | capacity MB/s | frames dropped "
              "| " + " | ".join(FILE_CONTENDERS) + " |",
              "|---|---|---:|---:|" + "---:|" * len(FILE_CONTENDERS)]
    for row in results["rows"]:
        link, r = row["link"], row["contenders"]
        loaded = f"{link['rtt_loaded_ms']:.1f}" if link["rtt_loaded_ms"] else "–"
        cells = []
        for c in FILE_CONTENDERS:
            name = c if c in r else ("curl-1" if c == "curl-6" and "curl-1" in r else None)
            if name is None:
                cells.append("")
                continue
            f = r[name]
            label = " (1 conn.)" if name == "curl-1" else ""
            cells.append(f"{f['wall']:.2f} ({f['wall_min']:.2f}–{f['wall_max']:.2f}){label}")
        what = f"{'HTTPS' if row['tls'] else 'HTTP'}, {row_title(row)}"
        capacity = f"{link['capacity_mbps']:.1f}" if link["capacity_mbps"] else "–"
        lines.append(f"| {what} | {row['rtt_ms']} / {link['rtt_idle_ms']:.1f} / {loaded} ms "
                     f"| {capacity} | {row['dropped']} | " + " | ".join(cells)
                     + " |")
    lines += ["", "(wall seconds, median (min–max); for the one large file aria2c splits it "
              "`-x N -s N -k1M`, curl fetches it over one connection, in the curl-6 column.)", "",
              "| row | round trip ms | " + " | ".join(FILE_CONTENDERS) + " |",
              "|---|---:|" + "---:|" * len(FILE_CONTENDERS)]
    for row in results["rows"]:
        r = row["contenders"]
        cells = []
        for c in FILE_CONTENDERS:
            name = c if c in r else ("curl-1" if c == "curl-6" and "curl-1" in r else None)
            runs = r[name]["runs"] if name else []
            if not runs or "busy_mean" not in runs[0]:
                cells.append("")
                continue
            busy = statistics.median(run["busy_mean"] for run in runs)
            peak = max(run["busy_peak"] for run in runs)
            opened = statistics.median(run["open_mean"] for run in runs)
            cells.append(f"{busy:.1f} / {peak} ({opened:.1f})")
        lines.append(f"| {'HTTPS' if row['tls'] else 'HTTP'}, {row_title(row)} "
                     f"| {row['rtt_ms']} | " + " | ".join(cells) + " |")
    lines += ["", "(connections busy: mean / peak, with the mean of those open in brackets, "
              "sampled every 0.1 s by `ss` in the client's namespace while bytes moved; busy is a "
              "connection whose received bytes grew since the sample before, that is one with a "
              "request out and its answer arriving. Medians of the rounds' means, the peak of "
              "their peaks.)", "",
              "| row | round trip ms | agent-6 ÷ faster peer at 6 | agent-16 ÷ faster peer at 16 "
              "| agent-16 ÷ curl-50 | agent-16 ÷ link floor at 16 |",
              "|---|---:|---:|---:|---:|---:|"]
    for row in results["rows"]:
        r = row["contenders"]
        cells = []
        for n in (6, 16):
            if row["key"] == "big":
                peer = f"aria2c-{n}"
            else:
                peer = best_peer(r, n)
            cells.append(f"{r[f'agent-{n}']['wall'] / r[peer]['wall']:.2f} ({peer})")
        cells.append(f"{r['agent-16']['wall'] / r['curl-50']['wall']:.2f}" if "curl-50" in r
                     else "")
        floor = ""
        if row["key"] != "big" and row["link"]["capacity_mbps"]:
            link = row["link"]
            floor_s = max(row["files"] * link["rtt_idle_ms"] / 1000 / 16,
                          row["files"] * row["size"] / (link["capacity_mbps"] * 1e6))
            floor = f"{r['agent-16']['wall'] / floor_s:.2f} (floor {floor_s:.2f} s)"
        cells.append(floor)
        lines.append(f"| {'HTTPS' if row['tls'] else 'HTTP'}, {row_title(row)} "
                     f"| {row['rtt_ms']} | " + " | ".join(cells) + " |")
    lines += ["", "(faster peer: the faster of aria2c and curl at the same width; for the large "
              "file, aria2c. Link floor for 16 requests out: max(files × round trip ÷ 16, "
              "bytes ÷ capacity), with the measured idle round trip and capacity.)", ""]
    if results.get("tls_skipped"):
        lines += [f"HTTPS rows skipped: {results['tls_skipped']}.", ""]
    return lines


def row_title(row):
    if row["key"] == "big":
        return f"1 file of {row['size'] >> 20} MiB"
    unit = f"{row['size'] >> 20} MiB" if row["size"] >= MIB else f"{row['size'] >> 10} KiB"
    return f"{row['files']:,} files of {unit}"
