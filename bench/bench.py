#!/usr/bin/python3
"""The agent's transfers side by side with the tools its users would run instead.

Run through bench/run, which installs the tools and builds the Release build first:

    bench/run            # the full run (1 GiB, 1,000 files, 5 rounds; about 5 minutes)
    bench/run --quick    # small sizes, one round: checks the harness in a minute or two

Downloads come from nginx on loopback (sendfile on, its own configuration on a free port),
uploads go to the devserver (--etags serial). Contenders alternate within each round; every
output's sha256 is checked against its source. Prints one table of medians and ratios,
writes it to bench/results/latest.md (with latest.json and the chart latest.png).
"""
import argparse
import collections
import datetime
import hashlib
import json
import mmap
import os
import platform
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
TOKEN = "bench-token"
DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000"
PROJECT_ID = "00000000-0000-4000-8000-000000000001"
CLK_TCK = os.sysconf("SC_CLK_TCK")
LIMITER_RATES = (1_000_000, 10_000_000, 50_000_000)  # bytes per second ("MB/s")

FULL = dict(big=GIB, files=1000, file_size=64 * KIB, rounds=5, window=10.0, load_part=16 * MIB)
QUICK = dict(big=64 * MIB, files=100, file_size=64 * KIB, rounds=1, window=2.0, load_part=5 * MIB)


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    pass


# ---------------------------------------------------------------- processes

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


def run_measured(argv, stdout=subprocess.DEVNULL):
    """Runs a command to its end: wall seconds, CPU seconds (utime+stime), peak RSS (KiB)."""
    figures, _ = run_parallel([argv])
    return figures


def run_parallel(commands):
    """Starts every command at once and waits for all: wall, summed CPU, largest RSS, outputs."""
    reports = [tempfile.mktemp(prefix="bench-time-") for _ in commands]
    start = time.monotonic()
    procs = [subprocess.Popen(timed(c, r), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for c, r in zip(commands, reports)]
    outputs = [p.communicate() for p in procs]
    wall = time.monotonic() - start
    cpu, rss = 0.0, 0
    for command, proc, (out, err), report in zip(commands, procs, outputs, reports):
        if proc.returncode != 0:
            raise Failure(f"{command[0]} exited with {proc.returncode}: "
                          f"{err.decode(errors='replace').strip()[:500]}")
        c, r = read_time(report)
        cpu += c
        rss = max(rss, r)
    return dict(wall=wall, cpu=cpu, rss_kib=rss), [out.decode() for out, _ in outputs]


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


def direct_write(pairs):
    """What `dd oflag=direct` does, for many files in one process: every source file read
    (from the page cache) and written to its target with O_DIRECT, in 1 MiB aligned pieces."""
    buffer = mmap.mmap(-1, MIB)  # page-aligned, as O_DIRECT wants
    view = memoryview(buffer)
    for source, target in pairs:
        with open(source, "rb", buffering=0) as src:
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT, 0o644)
            try:
                while True:
                    n = src.readinto(view)
                    if not n:
                        break
                    if os.write(fd, view[:n]) != n:
                        raise OSError("short direct write")
            finally:
                os.close(fd)


# ---------------------------------------------------------------- nginx and the devserver

class Nginx:
    def __init__(self, root, scratch):
        self.port = free_port()
        prefix = os.path.join(scratch, "nginx")
        os.makedirs(prefix)
        user = "user root;" if os.geteuid() == 0 else ""  # workers read the files we made
        temps = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                          for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes 2;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
{temps}
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
    location / {{ }}
  }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e",
                                         f"{prefix}/error.log"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)
        self.origin = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Devserver:
    def __init__(self, binary, data):
        os.makedirs(os.path.join(data, "files"), exist_ok=True)
        self.data = data
        self.process = subprocess.Popen([binary, "--port", "0", "--data", data, "--token", TOKEN,
                                         "--device-id", DEVICE_ID, "--etags", "serial"],
                                        stdout=subprocess.PIPE, text=True)
        self.origin = self.process.stdout.readline().split()[3]

    def api(self, path, body):
        request = urllib.request.Request(
            f"{self.origin}/api/desktop/v1/uploads{path}", data=json.dumps(body).encode(),
            method="POST", headers={"authorization": f"Bearer {TOKEN}",
                                    "x-quorvelle-device-id": DEVICE_ID,
                                    "content-type": "application/json"})
        with urllib.request.urlopen(request) as answer:
            return json.load(answer)

    def assembled(self, upload_id):
        return os.path.join(self.data, "uploads", upload_id, "assembled")

    def forget(self, upload_id):
        shutil.rmtree(os.path.join(self.data, "uploads", upload_id), ignore_errors=True)

    def stop(self):
        self.process.terminate()
        self.process.wait()


# ---------------------------------------------------------------- the agent over its socket

class Agent:
    """A real agent process and one client connection to it."""

    def __init__(self, binary, scratch):
        home = os.path.join(scratch, "agent-home")
        os.makedirs(home, exist_ok=True)
        self.log_path = os.path.join(scratch, "agent.log")
        self.process = subprocess.Popen(
            [binary, "--instance", f"bench-{os.getpid()}", "--data-dir", os.path.join(scratch, "agent-data")],
            stdout=subprocess.PIPE, stderr=open(self.log_path, "ab"),
            env={"HOME": home, "PATH": "/usr/bin:/bin"})
        ready = json.loads(self.process.stdout.readline())
        if ready.get("event") != "ready":
            raise Failure(f"the agent did not start: {ready}")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(ready["data"]["endpoint"])
        self.buffer = b""
        self.events = collections.deque()
        self.next_id = 1
        self.request("hello", {"client": "bench", "clientVersion": "1"})

    @property
    def pid(self):
        return self.process.pid

    def send(self, method, params=None):
        message = {"v": 1, "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.next_id += 1
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        return message["id"]

    def read_message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise Failure("the agent went quiet")
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise Failure("the agent closed its socket")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, method, params=None, timeout=60):
        wanted = self.send(method, params)
        while True:
            message = self.read_message(timeout)
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == wanted:
                if not message.get("ok"):
                    raise Failure(f"{method} failed: {message.get('error')}")
                return message["result"]

    def next_event(self, timeout=600):
        """The next event, with the time it was read."""
        if self.events:
            return self.events.popleft(), time.monotonic()
        while True:
            message = self.read_message(timeout)
            if "event" in message:
                return message, time.monotonic()

    def wait_event(self, name, test=lambda data: True, timeout=600):
        while True:
            event, at = self.next_event(timeout)
            if event["event"] == name and test(event["data"]):
                return event["data"], at

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def status_kib(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from the current one

    def stop(self):
        try:
            self.request("shutdown", timeout=5)
        except (Failure, OSError):
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.sock.close()


# ---------------------------------------------------------------- the benchmark

class Bench:
    def __init__(self, args):
        self.args = args
        self.size = QUICK if args.quick else FULL
        if args.rounds:
            self.size = dict(self.size, rounds=args.rounds)
        self.build = os.path.abspath(args.build)
        self.agent_binary = os.path.join(self.build, "qvrn-agent")
        self.results = {"downloads": {}, "uploads": {}, "limiter": [], "control": None}
        parent = args.work_dir or self.build
        os.makedirs(parent, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix="bench-", dir=parent)
        shm = "/dev/shm"
        room = shutil.disk_usage(shm).free if os.path.isdir(shm) else 0
        # Uploads land in memory when there is room, so the figure is the sender's.
        self.cloud_parent = shm if room > 6 * self.size["big"] else self.scratch

    # ------------------------------------------------------------ inputs
    def prepare(self):
        big, count, small = self.size["big"], self.size["files"], self.size["file_size"]
        self.serve = os.path.join(self.scratch, "serve")
        os.makedirs(os.path.join(self.serve, "files"))
        log(f"making the sources in {self.scratch}: {big >> 20} MiB and {count} x {small >> 10} KiB")
        self.big_path = os.path.join(self.serve, "big.bin")
        write_random(self.big_path, big)
        self.big_sha = sha256_of(self.big_path)  # also brings it into the page cache
        self.small_names = [f"f{i:04d}.bin" for i in range(count)]
        self.small_sha = {}
        for name in self.small_names:
            path = os.path.join(self.serve, "files", name)
            write_random(path, small)
            self.small_sha[name] = sha256_of(path)
        window = self.size["window"]
        limiter_bytes = int(max(LIMITER_RATES) * (window + 3))
        self.limiter_path = self.big_path
        if big < limiter_bytes:
            self.limiter_path = os.path.join(self.serve, "limiter.bin")
            write_random(self.limiter_path, limiter_bytes)
        self.load_part = self.size["load_part"]
        self.load_upload = os.path.join(self.scratch, "load-upload.bin")
        write_random(self.load_upload, 16 * self.load_part)
        os.sync()

    def start_servers(self):
        self.nginx = Nginx(self.serve, self.scratch)
        self.cloud_data = tempfile.mkdtemp(prefix="qvrn-bench-cloud-", dir=self.cloud_parent)
        self.devserver = Devserver(os.path.join(self.build, "tools/devserver/devserver"),
                                   self.cloud_data)
        self.agent = Agent(self.agent_binary, self.scratch)
        log(f"nginx at {self.nginx.origin}, devserver at {self.devserver.origin}, "
            f"agent pid {self.agent.pid}")

    def stop_servers(self):
        for server in ("agent", "devserver", "nginx"):
            if hasattr(self, server):
                getattr(self, server).stop()

    def fresh_dir(self, name):
        path = os.path.join(self.scratch, "out", name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # ------------------------------------------------------------ downloads
    def agent_download(self, out, files, connections):
        """One job through the socket, from the downloadStart request to the downloadJob event."""
        agent = self.agent
        agent.reset_peak()
        cpu0 = agent.cpu_seconds()
        start = time.monotonic()
        first, rest = files[:500], files[500:]
        job = agent.request("downloadStart", {"targetDir": out, "connections": connections,
                                              "more": bool(rest), "files": first})["jobId"]
        while rest:
            batch, rest = rest[:500], rest[500:]
            agent.request("downloadAdd", {"jobId": job, "files": batch, "more": bool(rest)})
        data, end = agent.wait_event("downloadJob", lambda d: d["jobId"] == job)
        cpu = agent.cpu_seconds() - cpu0
        if data["state"] != "done" or data["filesDone"] != len(files):
            raise Failure(f"download job {job} ended {data}")
        return dict(wall=end - start, cpu=cpu, rss_kib=agent.status_kib("VmHWM"))

    def download_big(self, contender, out):
        url, name = f"{self.nginx.origin}/big.bin", "big.bin"
        target = os.path.join(out, name)
        kind, _, count = contender.partition("-")
        if kind == "agent":
            files = [{"id": "big", "url": url, "size": self.size["big"], "relativePath": name}]
            figures = self.agent_download(out, files, int(count))
        elif kind == "aria2c":
            figures = run_measured(["aria2c", "-q", f"-x{count}", f"-s{count}", "-k1M",
                                    "--file-allocation=falloc", "--allow-overwrite=true",
                                    "--auto-file-renaming=false", "-d", out, "-o", name, url])
        elif kind == "curl":
            figures = run_measured(["curl", "-s", "--fail", "-o", target, url])
            synced = run_measured(["sync", target])
            figures["wall"] += synced["wall"]
            figures["cpu"] += synced["cpu"]
        else:  # dd
            figures = run_measured(["dd", f"if={self.big_path}", f"of={target}", "bs=8M",
                                    "oflag=direct", "status=none"])
        if sha256_of(target) != self.big_sha:
            raise Failure(f"{contender}: the downloaded file differs from its source")
        return figures

    def download_files(self, contender, out):
        urls = [f"{self.nginx.origin}/files/{n}" for n in self.small_names]
        targets = [os.path.join(out, n) for n in self.small_names]
        kind, _, count = contender.partition("-")
        if kind == "agent":
            files = [{"id": f"f{i}", "url": u, "size": self.size["file_size"], "relativePath": n}
                     for i, (u, n) in enumerate(zip(urls, self.small_names))]
            figures = self.agent_download(out, files, int(count))
        elif kind == "aria2c":
            listing = os.path.join(self.scratch, "aria2-input.txt")
            with open(listing, "w") as f:
                f.writelines(f"{u}\n  out={n}\n" for u, n in zip(urls, self.small_names))
            figures = run_measured(["aria2c", "-q", f"-j{count}", "-x1",
                                    "--file-allocation=falloc", "--allow-overwrite=true",
                                    "--auto-file-renaming=false", "-d", out, "-i", listing])
        elif kind == "curl":
            config = os.path.join(self.scratch, "curl-config.txt")
            with open(config, "w") as f:
                f.writelines(f'url = "{u}"\noutput = "{t}"\n' for u, t in zip(urls, targets))
            figures = run_measured(["curl", "-s", "--fail", "-Z", "--parallel-max", "6",
                                    "--config", config])
            synced = run_measured(["sync"] + targets)
            figures["wall"] += synced["wall"]
            figures["cpu"] += synced["cpu"]
        else:  # what dd oflag=direct does for every file, here, without a process per file
            pairs = [(os.path.join(self.serve, "files", n), t)
                     for n, t in zip(self.small_names, targets)]
            before = resource.getrusage(resource.RUSAGE_SELF)
            start = time.monotonic()
            direct_write(pairs)
            wall = time.monotonic() - start
            after = resource.getrusage(resource.RUSAGE_SELF)
            figures = dict(wall=wall, rss_kib=0,  # this Python process: its size says nothing
                           cpu=(after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
        for name, target in zip(self.small_names, targets):
            if sha256_of(target) != self.small_sha[name]:
                raise Failure(f"{contender}: {name} differs from its source")
        return figures

    def rounds(self, title, contenders, one_run):
        runs = {c: [] for c in contenders}
        for r in range(self.size["rounds"]):
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for contender in order:
                out = self.fresh_dir(contender)
                os.sync()  # nothing of the previous contender is left to flush
                figures = one_run(contender, out)
                shutil.rmtree(out)
                runs[contender].append(figures)
                log(f"{title} round {r + 1}: {contender:10s} {figures['wall']:7.3f} s "
                    f"cpu {figures['cpu']:6.2f} s rss {figures['rss_kib'] / 1024:6.1f} MiB")
        return {c: {key: statistics.median(run[key] for run in runs[c])
                    for key in ("wall", "cpu", "rss_kib")} | {"runs": runs[c]}
                for c in contenders}

    def downloads(self):
        contenders = ["agent-6", "aria2c-6", "agent-16", "aria2c-16", "curl", "dd"]
        self.results["downloads"]["big"] = self.rounds("1 file", contenders, self.download_big)
        self.results["downloads"]["files"] = self.rounds("files", contenders, self.download_files)

    # ------------------------------------------------------------ uploads
    def part_bytes(self, size):
        return max(5 * MIB, -(-size // 16 // MIB) * MIB)

    def split_parts(self):
        size = self.size["big"]
        self.upload_part_bytes = self.part_bytes(size)
        folder = os.path.join(self.scratch, "parts")
        os.makedirs(folder, exist_ok=True)
        self.part_files = []
        with open(self.big_path, "rb") as src:
            n = 1
            while True:
                chunk = src.read(self.upload_part_bytes)
                if not chunk:
                    break
                path = os.path.join(folder, f"part-{n}")
                with open(path, "wb") as f:
                    f.write(chunk)
                self.part_files.append(path)
                n += 1

    def agent_upload(self, concurrency):
        agent = self.agent
        cpu0 = agent.cpu_seconds()
        start = time.monotonic()
        upload = agent.request("startUpload", {
            "path": self.big_path, "projectId": PROJECT_ID, "concurrency": concurrency,
            "partBytes": self.upload_part_bytes})["uploadId"]
        sent = None
        while True:
            data, at = agent.wait_event("uploadState", lambda d: d["uploadId"] == upload)
            if data["state"] == "completing":
                sent = at
            elif data["state"] == "completed":
                done = at
                break
            elif data["state"] in ("failed", "cancelled", "paused"):
                raise Failure(f"upload {upload} ended {data}")
        return dict(wall=sent - start, total=done - start, cpu=agent.cpu_seconds() - cpu0,
                    rss_kib=agent.status_kib("VmRSS")), data["file"]["id"]

    def curl_upload(self, concurrency):
        start = time.monotonic()
        answer = self.devserver.api("", {"projectId": PROJECT_ID, "fileName": "big.bin",
                                         "size": self.size["big"], "parts": len(self.part_files)})
        urls = {p["partNumber"]: p["url"] for p in answer["parts"]}
        commands = []
        for c in range(concurrency):
            args = ["curl", "-s", "--fail", "-H", "Expect:", "-w", "%{url_effective} %header{etag}\n"]
            for n in range(c + 1, len(self.part_files) + 1, concurrency):
                args += ["-T", self.part_files[n - 1], "-o", "/dev/null", urls[n]]
            if len(args) > 7:
                commands.append(args)
        figures, outputs = run_parallel(commands)
        sent = time.monotonic()
        etags = {}
        for line in "".join(outputs).splitlines():
            url, etag = line.split(" ", 1)
            etags[int(url.split("?")[0].rsplit("/", 1)[1])] = etag
        self.devserver.api(f"/{answer['id']}/complete", {"parts": [
            {"partNumber": n, "etag": etags[n]} for n in sorted(etags)]})
        done = time.monotonic()
        figures.update(wall=sent - start, total=done - start)
        return figures, answer["id"]

    def uploads(self):
        self.split_parts()
        self.agent.request("setSession", {"accessToken": TOKEN, "refreshToken": "bench-refresh",
                                          "apiOrigin": self.devserver.origin,
                                          "deviceId": DEVICE_ID})
        contenders = ["agent-4", "curl-4", "agent-16", "curl-16"]

        def one(contender, out):
            kind, _, count = contender.partition("-")
            run = self.agent_upload if kind == "agent" else self.curl_upload
            figures, upload_id = run(int(count))
            if sha256_of(self.devserver.assembled(upload_id)) != self.big_sha:
                raise Failure(f"{contender}: the assembled upload differs from its source")
            self.devserver.forget(upload_id)
            figures["mbps"] = self.size["big"] / figures["wall"] / 1e6
            return figures

        results = self.rounds("upload", contenders, one)
        for c, r in results.items():
            r["mbps"] = statistics.median(run["mbps"] for run in r["runs"])
            r["total"] = statistics.median(run["total"] for run in r["runs"])
        self.results["uploads"] = results

    # ------------------------------------------------------------ the bandwidth limiter
    def achieved_rate(self, progress_event, key, start_moving, stop_moving):
        """Bytes per second between the first progress event that counts bytes and the one a
        window later. The full bucket at the start is spent before that first event."""
        window = self.size["window"]
        start_moving()
        first = None
        while True:
            data, at = self.agent.wait_event(progress_event, key)
            if first is None:
                if data["bytesDone"] == 0:
                    continue
                first = (at, data["bytesDone"])
            elif at - first[0] >= window:
                last = (at, data["bytesDone"])
                break
        stop_moving()
        return (last[1] - first[1]) / (last[0] - first[0])

    def limiter(self):
        agent = self.agent
        size = os.path.getsize(self.limiter_path)
        url = f"{self.nginx.origin}/{os.path.basename(self.limiter_path)}"
        for rate in LIMITER_RATES:
            # download
            agent.request("setBandwidthLimit", {"downloadBytesPerSec": rate})
            out = self.fresh_dir("limiter")
            job = {}

            def start_download():
                job["id"] = agent.request("downloadStart", {"targetDir": out, "files": [
                    {"id": "l", "url": url, "size": size, "relativePath": "limited.bin"}]})["jobId"]

            def stop_download():
                agent.request("downloadCancel", {"jobId": job["id"]})
                agent.wait_event("downloadJob", lambda d: d["jobId"] == job["id"])

            achieved = self.achieved_rate("downloadProgress", lambda d: d["jobId"] == job.get("id"),
                                          start_download, stop_download)
            agent.request("setBandwidthLimit", {"downloadBytesPerSec": 0})
            shutil.rmtree(out)
            self.results["limiter"].append(dict(direction="download", rate=rate, achieved=achieved))
            log(f"limiter download {rate / 1e6:g} MB/s: {achieved / 1e6:.3f} MB/s")
            # upload
            agent.request("setBandwidthLimit", {"uploadBytesPerSec": rate})
            upload = {}

            def start_upload():
                upload["id"] = agent.request("startUpload", {
                    "path": self.limiter_path, "projectId": PROJECT_ID, "concurrency": 4,
                    "partBytes": self.part_bytes(size)})["uploadId"]

            def stop_upload():
                agent.request("cancelUpload", {"uploadId": upload["id"]})
                agent.wait_event("uploadState", lambda d: d["uploadId"] == upload["id"] and
                                 d["state"] in ("cancelled", "failed"))

            achieved = self.achieved_rate("uploadProgress",
                                          lambda d: d["uploadId"] == upload.get("id"),
                                          start_upload, stop_upload)
            agent.request("setBandwidthLimit", {"uploadBytesPerSec": 0})
            self.results["limiter"].append(dict(direction="upload", rate=rate, achieved=achieved))
            log(f"limiter upload {rate / 1e6:g} MB/s: {achieved / 1e6:.3f} MB/s")

    # ------------------------------------------------------------ the control plane and memory
    def control_plane(self):
        target = os.path.join(self.scratch, "control-load")
        argv = [os.path.join(self.build, "bench/control_plane_bench"), self.agent_binary, "--json",
                "--load-download-url", f"{self.nginx.origin}/big.bin",
                "--load-download-size", str(self.size["big"]),
                "--load-target", target,
                "--load-upload-file", self.load_upload,
                "--load-upload-part-bytes", str(self.load_part),
                "--load-api-origin", self.devserver.origin,
                "--load-token", TOKEN, "--load-device-id", DEVICE_ID,
                "--load-cloud-data", self.cloud_data]
        if self.args.quick:
            argv.append("--quick")
        log("control plane: idle, then with 100 clients, 4 download jobs and 4 uploads running")
        answer = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
        shutil.rmtree(target, ignore_errors=True)
        if answer.returncode != 0:
            raise Failure(f"control_plane_bench exited with {answer.returncode}")
        self.results["control"] = json.loads(answer.stdout)

    # ------------------------------------------------------------ everything
    def run(self):
        started = time.monotonic()
        self.results["machine"] = machine(self.scratch)
        self.results["mode"] = "quick" if self.args.quick else "full"
        self.results["sizes"] = self.size
        try:
            self.prepare()
            self.start_servers()
            self.downloads()
            self.uploads()
            self.limiter()
            self.control_plane()
        finally:
            self.stop_servers()
            if hasattr(self, "cloud_data"):
                shutil.rmtree(self.cloud_data, ignore_errors=True)
            if not self.args.keep:
                shutil.rmtree(self.scratch, ignore_errors=True)
        self.results["machine"]["load_after"] = os.getloadavg()
        self.results["seconds"] = time.monotonic() - started
        return self.results


def machine(work_dir):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        ram_kib = int(f.readline().split()[1])
    df = subprocess.run(["df", "-T", work_dir], stdout=subprocess.PIPE, text=True).stdout
    fields = df.splitlines()[-1].split()
    return dict(cpu=cpu, cores=os.cpu_count(), ram_gib=ram_kib / (1 << 20),
                filesystem=f"{fields[1]} on {fields[0]} (mounted at {fields[-1]})",
                kernel=platform.release(),
                date=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                load_before=os.getloadavg())


# ---------------------------------------------------------------- the report

def report(results):
    """The table (Markdown) and the goals, met or missed."""
    m, s = results["machine"], results["sizes"]
    lines = [f"Mode: {results['mode']} ({s['rounds']} rounds, contenders alternating, medians; "
             f"every output's sha256 checked). {m['date']}.",
             f"Machine: {m['cpu']}, {m['cores']} cores, {m['ram_gib']:.1f} GiB RAM; "
             f"kernel {m['kernel']}; work folder on {m['filesystem']}. "
             f"Load average before/after: {m['load_before'][0]:.1f} / {m['load_after'][0]:.1f}.",
             ""]
    goals = []

    def goal(text, value, limit, at_most=True, fmt="{:.2f}"):
        met = value <= limit if at_most else value >= limit
        goals.append((text, fmt.format(value), ("≤ " if at_most else "≥ ") + fmt.format(limit),
                      "met" if met else "missed"))

    gib_of = {"big": s["big"] / GIB, "files": s["files"] * s["file_size"] / GIB}
    titles = {"big": f"Download: one file of {s['big'] >> 20} MiB",
              "files": f"Download: {s['files']} files of {s['file_size'] >> 10} KiB"}
    for case in ("big", "files"):
        r = results["downloads"][case]
        lines += [f"### {titles[case]}", "",
                  "| contender | wall s | CPU s | CPU s/GiB | peak RSS MiB | agent ÷ this, wall | agent ÷ this, CPU |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for c, f in r.items():
            peer = "agent-" + (c.split("-")[1] if c.startswith("aria2c") else "6")
            ratio_wall = ratio_cpu = ""
            if not c.startswith("agent"):
                ratio_wall = f"{r[peer]['wall'] / f['wall']:.2f} ({peer})"
                ratio_cpu = f"{r[peer]['cpu'] / f['cpu']:.2f}" if f["cpu"] > 0 else ""
            rss = f"{f['rss_kib'] / 1024:.1f}" if f["rss_kib"] else "–"
            lines.append(f"| {c} | {f['wall']:.3f} | {f['cpu']:.2f} | {f['cpu'] / gib_of[case]:.2f} "
                         f"| {rss} | {ratio_wall} | {ratio_cpu} |")
        if case == "files":
            lines.append("\n(dd here: the same O_DIRECT writes, file by file, from one process.)")
        lines.append("")
        for n in ("6", "16"):
            agent, aria = r[f"agent-{n}"], r[f"aria2c-{n}"]
            goal(f"{titles[case]}, {n} connections: agent ÷ dd oflag=direct, wall",
                 agent["wall"] / r["dd"]["wall"], 1.25)
            goal(f"{titles[case]}, {n} connections: agent ÷ aria2c, wall",
                 agent["wall"] / aria["wall"], 0.5)
            goal(f"{titles[case]}, {n} connections: agent ÷ aria2c, CPU s per GiB",
                 agent["cpu"] / aria["cpu"], 0.6)

    u = results["uploads"]
    lines += [f"### Upload: one file of {s['big'] >> 20} MiB to the devserver (--etags serial)", "",
              "| contender | to last part s | MB/s | with complete s | CPU s | agent ÷ curl, MB/s |",
              "|---|---:|---:|---:|---:|---:|"]
    for c, f in u.items():
        ratio = ""
        if c.startswith("agent"):
            peer = u["curl-" + c.split("-")[1]]
            ratio = f"{f['mbps'] / peer['mbps']:.2f}"
        lines.append(f"| {c} | {f['wall']:.3f} | {f['mbps']:.0f} | {f['total']:.3f} | {f['cpu']:.2f} | {ratio} |")
    lines.append("")
    for n in ("4", "16"):
        goal(f"Upload, {n} parts in flight: agent ÷ parallel curl -T, MB/s",
             u[f"agent-{n}"]["mbps"] / u[f"curl-{n}"]["mbps"], 0.95, at_most=False)

    lines += [f"### Bandwidth limiter (achieved rate over {s['window']:g} s)", "",
              "| direction | set MB/s | achieved MB/s | achieved ÷ set |", "|---|---:|---:|---:|"]
    for row in results["limiter"]:
        ratio = row["achieved"] / row["rate"]
        lines.append(f"| {row['direction']} | {row['rate'] / 1e6:g} | {row['achieved'] / 1e6:.3f} | {ratio:.3f} |")
        goals.append((f"Limiter, {row['direction']} at {row['rate'] / 1e6:g} MB/s: achieved ÷ set",
                      f"{ratio:.3f}", "0.980–1.020", "met" if abs(ratio - 1) <= 0.02 else "missed"))
    lines.append("")

    c = results["control"]
    loaded = c.get("loaded", {})
    lines += ["### Control plane and memory", "",
              "| measure | p50 | p99 |", "|---|---:|---:|",
              f"| start to `ready`, idle | {c['start_ms']['p50']:.1f} ms | {c['start_ms']['p99']:.1f} ms |",
              f"| start to `ready`, transfers running | {loaded['start_ms']['p50']:.1f} ms | {loaded['start_ms']['p99']:.1f} ms |",
              f"| `status` round trip, 1 client | {c['status_1_client_us']['p50']:.1f} µs | {c['status_1_client_us']['p99']:.1f} µs |",
              f"| `status` round trip, 100 clients each with one in flight | {c['status_100_clients_us']['p50']:.1f} µs | {c['status_100_clients_us']['p99']:.1f} µs |",
              f"| `status` round trip, 100 connected, 4 jobs × 16 conn. + 4 uploads × 16 parts running | {loaded['status_us']['p50']:.1f} µs | {loaded['status_us']['p99']:.1f} µs |",
              "", "| resident memory of the agent | MiB |", "|---|---:|",
              f"| idle, 1 client | {c['rss_idle_kib'] / 1024:.1f} |",
              f"| idle, 1 client: of which private (RssAnon; the rest is shared library pages) | {c['rss_idle_anon_kib'] / 1024:.1f} |",
              f"| after 100 clients and a 5,000-event burst | {c['rss_after_burst_kib'] / 1024:.1f} |",
              f"| peak with 4 jobs × 16 connections and 4 uploads × 16 parts (100 clients) | {loaded['rss_peak_kib'] / 1024:.1f} |",
              "", f"(While the loaded figures were taken, {loaded['downloads_ended']} download jobs and "
              f"{loaded['uploads_ended']} uploads finished and were replaced at once.)", ""]
    goal("Idle RSS, MiB", c["rss_idle_kib"] / 1024, 8, fmt="{:.1f}")
    goal("Peak RSS, 4 jobs × 16 connections + 4 uploads × 16 parts, MiB",
         loaded["rss_peak_kib"] / 1024, 64, fmt="{:.1f}")
    goal("Start to `ready` while transfers run, p50 ms", loaded["start_ms"]["p50"], 10, fmt="{:.1f}")
    goal("`status` p99 with 100 clients and 4 jobs + 4 uploads running, ms",
         loaded["status_us"]["p99"] / 1000, 1, fmt="{:.3f}")

    lines += ["### Goals", "", "| goal | measured | target | |", "|---|---:|---:|---|"]
    lines += [f"| {g[0]} | {g[1]} | {g[2]} | {g[3]} |" for g in goals]
    met = sum(1 for g in goals if g[3] == "met")
    lines += ["", f"{met} of {len(goals)} goals met."]
    return "\n".join(lines) + "\n"


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s, m = results["sizes"], results["machine"]
    fig, axes = plt.subplots(2, 3, figsize=(16, 9))
    colour = lambda c: "#c0392b" if c.startswith("agent") else "#7f8c8d"

    def bars(ax, labels, values, title, unit):
        ax.barh(labels, values, color=[colour(x) for x in labels])
        ax.invert_yaxis()
        ax.set_title(title, fontsize=10)
        ax.set_xlabel(unit)
        for y, v in enumerate(values):
            ax.text(v, y, f" {v:.3g}", va="center", fontsize=8)

    for ax, case, title in ((axes[0][0], "big", f"download, 1 × {s['big'] >> 20} MiB"),
                            (axes[0][1], "files", f"download, {s['files']} × {s['file_size'] >> 10} KiB")):
        r = results["downloads"][case]
        bars(ax, list(r), [f["wall"] for f in r.values()], title + " (wall, lower is better)", "s")
    ax = axes[0][2]
    r_big, r_files = results["downloads"]["big"], results["downloads"]["files"]
    labels = [c for c in r_big if c != "dd"]
    width = 0.4
    ys = range(len(labels))
    ax.barh([y - width / 2 for y in ys], [r_big[c]["cpu"] / (s["big"] / GIB) for c in labels], width,
            label="1 big file", color="#2c3e50")
    ax.barh([y + width / 2 for y in ys],
            [r_files[c]["cpu"] / (s["files"] * s["file_size"] / GIB) for c in labels], width,
            label="many small files", color="#95a5a6")
    ax.set_yticks(list(ys), labels)
    ax.invert_yaxis()
    ax.set_title("download CPU seconds per GiB (lower is better)", fontsize=10)
    ax.legend(fontsize=8)
    u = results["uploads"]
    bars(axes[1][0], list(u), [f["mbps"] for f in u.values()],
         f"upload, {s['big'] >> 20} MiB to the devserver (higher is better)", "MB/s")
    ax = axes[1][1]
    labels = [f"{'down' if row['direction'] == 'download' else 'up'} {row['rate'] / 1e6:g} MB/s"
              for row in results["limiter"]]
    ratios = [row["achieved"] / row["rate"] for row in results["limiter"]]
    ax.bar(labels, ratios, color="#c0392b")
    ax.axhspan(0.98, 1.02, color="#2ecc71", alpha=0.25, label="goal ±2%", zorder=0)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylim(min(0.9, min(ratios) - 0.02), max(1.1, max(ratios) + 0.02))
    ax.set_title("bandwidth limiter: achieved ÷ set", fontsize=10)
    ax.tick_params(axis="x", labelsize=8, rotation=30)
    ax.legend(fontsize=8)
    ax = axes[1][2]
    c = results["control"]
    loaded = c["loaded"]
    labels = ["start→ready idle (ms)", "start→ready loaded (ms)", "status p99 1 client (ms)",
              "status p99 loaded (ms)", "RSS idle (MiB)", "RSS peak loaded (MiB)"]
    values = [c["start_ms"]["p50"], loaded["start_ms"]["p50"], c["status_1_client_us"]["p99"] / 1000,
              loaded["status_us"]["p99"] / 1000, c["rss_idle_kib"] / 1024, loaded["rss_peak_kib"] / 1024]
    ax.barh(labels, values, color="#c0392b")
    ax.invert_yaxis()
    ax.set_xscale("log")
    for y, v in enumerate(values):
        ax.text(v, y, f" {v:.3g}", va="center", fontsize=8)
    ax.set_title("control plane and memory (p50 start, p99 status)", fontsize=10)
    fig.suptitle(f"qvrn-agent vs aria2c, curl and dd ({results['mode']} run, {m['date']}; "
                 f"{m['cpu']}, {m['cores']} cores, {m['filesystem'].split(' on ')[0]}; "
                 f"load {m['load_before'][0]:.1f})", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument("--rounds", type=int, help="rounds instead of the mode's own")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--work-dir", help="where the files are written (default: the build folder)")
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    for tool in ("nginx", "aria2c", "curl", "dd", "sync", "/usr/bin/time"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            sys.exit(f"bench: {tool} is missing (bench/run installs it)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    results = Bench(args).run()
    table = report(results)
    os.makedirs(args.results, exist_ok=True)
    name = "latest" if not args.quick else "quick"
    with open(os.path.join(args.results, f"{name}.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.results, f"{name}.json"), "w") as f:
        json.dump(results, f, indent=1)
    chart(results, os.path.join(args.results, f"{name}.png"))
    print(table)
    print(f"(written to {args.results}/{name}.md, .json and .png in {results['seconds']:.0f} s)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as problem:
        sys.exit(f"bench: {problem}")
