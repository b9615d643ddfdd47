#!/usr/bin/python3
"""The agent's transfers side by side with the tools its users would run instead.

Run through bench/run, which installs the tools and builds the Release build first:

    bench/run            # the full run (1 GiB, 1,000 to 20,000 files, 5 rounds)
    bench/run --quick    # small sizes, one round: checks the harness in a few minutes

Downloads come from nginx on loopback (sendfile on, its own configuration on a free port),
over HTTP and over HTTPS with a throw-away CA; uploads go to the devserver (--etags serial),
also over both. A full run then measures the downloads across an emulated link of 10 to 80 ms
round trips (real_link.py; `--real-link` runs those rows alone). Contenders alternate within
each round; every output's sha256 is checked against its source. Prints one table of medians
and ratios, writes it to bench/results/latest.md (with latest.json and the chart latest.png).
"""
import argparse
import collections
import datetime
import hashlib
import json
import os
import platform
import select
import ssl
import shutil
import socket
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import leave_nothing

sys.modules.setdefault("bench", sys.modules[__name__])  # one module, whoever imports it
import real_link  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
TOKEN = "bench-token"
DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000"
PROJECT_ID = "00000000-0000-4000-8000-000000000001"
CLK_TCK = os.sysconf("SC_CLK_TCK")
LIMITER_RATES = (1_000_000, 10_000_000, 50_000_000)  # bytes per second ("MB/s")

# files/file_size: the many-files case at 6 and 16 connections; many_*: more of the same
# size at 6; tiny_*: very many small ones at 16; small_uploads/small_upload_size: uploads
# started all at once.
FULL = dict(big=GIB, files=1000, file_size=64 * KIB, many_files=5000, many_size=64 * KIB,
            tiny_files=20000, tiny_size=4 * KIB, small_uploads=1000, small_upload_size=64 * KIB,
            rounds=5, window=10.0, load_part=16 * MIB)
QUICK = dict(big=64 * MIB, files=100, file_size=64 * KIB, many_files=500, many_size=64 * KIB,
             tiny_files=2000, tiny_size=4 * KIB, small_uploads=100, small_upload_size=64 * KIB,
             rounds=1, window=2.0, load_part=5 * MIB)
# The agent's part PUTs and service calls in flight across all its uploads; parallel curl gets
# as many.
UPLOADS_IN_FLIGHT = 64
# The agent's download chunks: at least 8 MiB, whole MiB, at most 4,096 to a file. The network's
# limit fetches the same ranges.
CHUNK_MIN, CHUNK_STEP, CHUNK_MAX_COUNT = 8 * MIB, MIB, 4096
# The system trust store that libcurl reads; the HTTPS agent sees the throw-away CA there.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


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


def ceil_div(a, b):
    return -(-a // b)


def chunk_ranges(size):
    """The byte ranges the agent splits a file of this size into, as (first, last)."""
    chunk = max(CHUNK_MIN, ceil_div(ceil_div(size, CHUNK_MAX_COUNT), CHUNK_STEP) * CHUNK_STEP)
    return [(first, min(size, first + chunk) - 1) for first in range(0, size, chunk)]


class Pki:
    """A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        ca_key, csr = os.path.join(folder, "ca.key"), os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", self.ca,
                      "-days", "2", "-subj", "/CN=qvrn bench throw-away CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                     ["openssl", "req", *curve, "-keyout", self.key, "-out", csr,
                      "-subj", "/CN=localhost"],
                     ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", ext]):
            answer = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            if answer.returncode != 0:
                raise Failure(f"openssl could not make the certificates: {answer.stderr.strip()}")


def trusting_namespace(ca):
    """The command prefix that runs a program in a private mount namespace whose system trust
    store is the given CA alone, or the reason it cannot be had here."""
    if os.geteuid() != 0:
        return None, "a private mount namespace (unshare -m, mount --bind) needs root"
    unshare = shutil.which("unshare")
    if unshare is None:
        return None, "unshare is missing (util-linux)"
    if not os.path.isfile(SYSTEM_BUNDLE):
        return None, f"{SYSTEM_BUNDLE} does not exist to bind over (ca-certificates)"
    prefix = [unshare, "-m", "--propagation", "private", "sh", "-c",
              f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', ca]
    probe = subprocess.run(prefix + ["cmp", "-s", ca, SYSTEM_BUNDLE], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return None, f"unshare -m with mount --bind failed: {probe.stderr.strip() or probe.returncode}"
    return prefix, None


# ---------------------------------------------------------------- nginx and the devserver

class Nginx:
    """Serves root over HTTP and, given a Pki, over HTTPS on a second port. On loopback by
    default; with wrap (a command that execs nginx, such as `ip netns exec NS`) at address on
    ports 80 and 443 of that network namespace."""

    def __init__(self, root, scratch, pki=None, address="127.0.0.1", wrap=(), name="nginx"):
        self.port = 80 if wrap else free_port()
        self.tls_port = (443 if wrap else free_port()) if pki else None
        prefix = os.path.join(scratch, name)
        os.makedirs(prefix)
        user = "user root;" if os.geteuid() == 0 else ""  # workers read the files we made
        temps = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                          for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        tls = ""
        if pki:
            tls = f"""
  server {{
    listen {address}:{self.tls_port} ssl;
    ssl_certificate {pki.cert};
    ssl_certificate_key {pki.key};
    root {root};
    location / {{ }}
  }}"""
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
    listen {address}:{self.port};
    root {root};
    location / {{ }}
  }}{tls}
}}
""")
        self.process = subprocess.Popen(list(wrap) + ["nginx", "-p", prefix, "-c", conf, "-e",
                                                      f"{prefix}/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wrap:  # nginx writes its pid file once its sockets listen
            wait_for_file(f"{prefix}/nginx.pid", self.process)
        else:
            wait_for_port(self.port, self.process)
            if pki:
                wait_for_port(self.tls_port, self.process)
        self.origin = f"http://{address}:{self.port}"
        self.tls_origin = f"https://{address}:{self.tls_port}" if pki else None

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Devserver:
    """The fake cloud; over HTTPS when given a Pki (its API calls here then trust its CA).
    `extra` are more devserver options (--get-latency, --get-rate, ...)."""

    def __init__(self, binary, data, pki=None, extra=()):
        os.makedirs(os.path.join(data, "files"), exist_ok=True)
        self.data = data
        tls = ["--tls-cert", pki.cert, "--tls-key", pki.key] if pki else []
        self.process = subprocess.Popen([binary, "--port", "0", "--data", data, "--token", TOKEN,
                                         "--device-id", DEVICE_ID, "--etags", "serial"] + tls +
                                        list(extra),
                                        stdout=subprocess.PIPE, text=True)
        self.origin = self.process.stdout.readline().split()[3]
        self.context = ssl.create_default_context(cafile=pki.ca) if pki else None

    def api(self, path, body):
        request = urllib.request.Request(
            f"{self.origin}/api/desktop/v1/uploads{path}", data=json.dumps(body).encode(),
            method="POST", headers={"authorization": f"Bearer {TOKEN}",
                                    "x-quorvelle-device-id": DEVICE_ID,
                                    "content-type": "application/json"})
        with urllib.request.urlopen(request, context=self.context) as answer:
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
    """A real agent process and one client connection to it. prefix runs it inside another
    command that execs it (so its pid is the agent's), such as a mount namespace."""

    def __init__(self, binary, scratch, name="agent", prefix=()):
        home = os.path.join(scratch, f"{name}-home")
        os.makedirs(home, exist_ok=True)
        self.log_path = os.path.join(scratch, f"{name}.log")
        self.process = subprocess.Popen(
            list(prefix) + [binary, "--instance", f"bench-{os.getpid()}-{name}",
                            "--data-dir", os.path.join(scratch, f"{name}-data")],
            stdout=subprocess.PIPE, stderr=open(self.log_path, "ab"),
            env={"HOME": home, "PATH": "/usr/bin:/bin"})
        line = self.process.stdout.readline()
        try:
            ready = json.loads(line)
        except ValueError:
            raise Failure(f"the agent did not start ({name}): {line!r}; see {self.log_path}")
        if ready.get("event") != "ready":
            raise Failure(f"the agent did not start: {ready}")
        self.endpoint = ready["data"]["endpoint"]
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.endpoint)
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

    def receive(self, timeout):
        """Adds what the socket holds to the buffer, waiting up to timeout for it."""
        if timeout <= 0 or not select.select([self.sock], [], [], timeout)[0]:
            raise Failure("the agent went quiet")
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise Failure("the agent closed its socket")
        self.buffer += chunk

    def read_message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self.receive(deadline - time.monotonic())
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

    def read_available(self, timeout):
        """Every whole message that has arrived, waiting up to timeout for the first."""
        while b"\n" not in self.buffer:
            self.receive(timeout)
        *lines, self.buffer = self.buffer.split(b"\n")
        return [json.loads(line) for line in lines]

    def request_all(self, method, params_list, timeout=60):
        """Sends every request at once and reads while it writes (the agent stops reading a
        client that leaves its answers unread); the results in order. Events are kept."""
        ids, out = [], bytearray()
        for params in params_list:
            ids.append(self.next_id)
            out += json.dumps({"v": 1, "id": self.next_id, "method": method,
                               "params": params}).encode() + b"\n"
            self.next_id += 1
        answers, waiting = {}, set(ids)
        while waiting:
            readable, writable, _ = select.select([self.sock], [self.sock] if out else [], [],
                                                  timeout)
            if not readable and not writable:
                raise Failure("the agent went quiet")
            if writable:
                try:
                    del out[:self.sock.send(out, socket.MSG_DONTWAIT)]
                except BlockingIOError:
                    pass
            if readable:
                for message in self.read_available(timeout):
                    if "event" in message:
                        self.events.append(message)
                    else:
                        answers[message.get("id")] = message
                        waiting.discard(message.get("id"))
        for wanted in ids:
            if not answers[wanted].get("ok"):
                raise Failure(f"{method} failed: {answers[wanted].get('error')}")
        return [answers[wanted]["result"] for wanted in ids]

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
        # An agent that was killed leaves its socket file, which may lie outside the scratch
        # folder (a home too deep for a socket's path puts it below /tmp).
        if os.path.exists(self.endpoint) and stat.S_ISSOCK(os.lstat(self.endpoint).st_mode):
            os.unlink(self.endpoint)


# ---------------------------------------------------------------- the benchmark

def alternate(title, contenders, one_run, rounds, fresh_dir):
    """Runs every contender once a round, the order turned by one each round, each into a
    fresh folder with nothing left to flush; the medians of wall, CPU and RSS, the wall's
    spread and every run's figures, by contender."""
    runs = {c: [] for c in contenders}
    for r in range(rounds):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for contender in order:
            out = fresh_dir(contender)
            os.sync()  # nothing of the previous contender is left to flush
            figures = one_run(contender, out)
            shutil.rmtree(out)
            runs[contender].append(figures)
            log(f"{title} round {r + 1}: {contender:10s} {figures['wall']:7.3f} s "
                f"cpu {figures['cpu']:6.2f} s rss {figures['rss_kib'] / 1024:6.1f} MiB")
    return {c: {key: statistics.median(run[key] for run in runs[c])
                for key in ("wall", "cpu", "rss_kib")}
            | {"wall_min": min(run["wall"] for run in runs[c]),
               "wall_max": max(run["wall"] for run in runs[c]), "runs": runs[c]}
            for c in contenders}


class FileSet:
    """Many small sources under serve/{key}, and what each contender is told to fetch."""

    def __init__(self, serve, key, count, size, connections, aria2c=True):
        self.key, self.count, self.size, self.connections = key, count, size, connections
        self.aria2c = aria2c
        self.folder = os.path.join(serve, key)
        self.names = [f"f{i:05d}.bin" for i in range(count)]
        self.sha = {}
        os.makedirs(self.folder)
        for name in self.names:
            path = os.path.join(self.folder, name)
            write_random(path, size)
            self.sha[name] = sha256_of(path)


class Bench:
    def __init__(self, args):
        self.args = args
        self.size = QUICK if args.quick else FULL
        if args.rounds:
            self.size = dict(self.size, rounds=args.rounds)
        self.build = os.path.abspath(args.build)
        self.agent_binary = os.path.join(self.build, "qvrn-agent")
        self.devserver_binary = os.path.join(self.build, "tools/devserver/devserver")
        self.results = {"downloads": {}, "uploads": {}, "small_uploads": {}, "https": {},
                        "limiter": [], "control": None}
        parent = args.work_dir or self.build
        os.makedirs(parent, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix="bench-", dir=parent)
        shm = "/dev/shm"
        room = shutil.disk_usage(shm).free if os.path.isdir(shm) else 0
        # Uploads land in memory when there is room, so the figure is the sender's.
        self.cloud_parent = shm if room > 6 * self.size["big"] else self.scratch
        self.pki = None
        self.cloud_dirs = []

    # ------------------------------------------------------------ inputs
    def prepare(self):
        s = self.size
        self.serve = os.path.join(self.scratch, "serve")
        os.makedirs(self.serve)
        log(f"making the sources in {self.scratch}: {s['big'] >> 20} MiB, "
            f"{s['files']} + {s['many_files']} x {s['file_size'] >> 10} KiB, "
            f"{s['tiny_files']} x {s['tiny_size'] >> 10} KiB, "
            f"{s['small_uploads']} x {s['small_upload_size'] >> 10} KiB to upload")
        self.big_path = os.path.join(self.serve, "big.bin")
        write_random(self.big_path, s["big"])
        self.big_sha = sha256_of(self.big_path)  # also brings it into the page cache
        self.file_sets = {
            "files": FileSet(self.serve, "files", s["files"], s["file_size"], (6, 16)),
            "many": FileSet(self.serve, "many", s["many_files"], s["many_size"], (6,)),
            # aria2c flushes each file and its control file, 3 fsyncs a file: at this count
            # that is minutes a round on a disk that other work keeps busy.
            "tiny": FileSet(self.serve, "tiny", s["tiny_files"], s["tiny_size"], (16,),
                            aria2c=False),
        }
        self.small_upload_set = FileSet(self.serve, "small-uploads", s["small_uploads"],
                                        s["small_upload_size"], (UPLOADS_IN_FLIGHT,), aria2c=False)
        window = self.size["window"]
        limiter_bytes = int(max(LIMITER_RATES) * (window + 3))
        self.limiter_path = self.big_path
        if s["big"] < limiter_bytes:
            self.limiter_path = os.path.join(self.serve, "limiter.bin")
            write_random(self.limiter_path, limiter_bytes)
        self.load_part = self.size["load_part"]
        self.load_upload = os.path.join(self.scratch, "load-upload.bin")
        write_random(self.load_upload, 16 * self.load_part)
        try:
            self.pki = Pki(os.path.join(self.scratch, "pki"))
        except (Failure, OSError) as problem:
            self.results["https"] = {"skipped": str(problem)}
        os.sync()

    def new_cloud(self, pki=None):
        data = tempfile.mkdtemp(prefix="qvrn-bench-cloud-", dir=self.cloud_parent)
        self.cloud_dirs.append(data)
        return Devserver(self.devserver_binary, data, pki)

    def start_servers(self):
        self.nginx = Nginx(self.serve, self.scratch, self.pki)
        self.devserver = self.new_cloud()
        self.cloud_data = self.devserver.data
        self.agent = Agent(self.agent_binary, self.scratch)
        log(f"nginx at {self.nginx.origin} and {self.nginx.tls_origin}, devserver at "
            f"{self.devserver.origin}, agent pid {self.agent.pid}")

    def stop_servers(self):
        """Stops every server that runs, then whatever else this process started."""
        for server in ("tls_agent", "agent", "tls_devserver", "devserver", "nginx"):
            if getattr(self, server, None):
                try:
                    getattr(self, server).stop()
                except (Failure, OSError, subprocess.SubprocessError) as problem:
                    log(f"stopping {server}: {problem}")
        leave_nothing.end_children()

    def fresh_dir(self, name):
        path = os.path.join(self.scratch, "out", name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # ------------------------------------------------------------ downloads
    @staticmethod
    def agent_download(agent, out, files, connections):
        """One job through the socket, from the downloadStart request to the downloadJob event."""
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

    def over(self, tls):
        """The agent, the origin and the tools' trust options for HTTP or HTTPS."""
        if tls:
            return (self.tls_agent, self.nginx.tls_origin, ["--cacert", self.pki.ca],
                    [f"--ca-certificate={self.pki.ca}"])
        return self.agent, self.nginx.origin, [], []

    def download_big(self, contender, out, tls=False):
        agent, origin, curl_trust, aria_trust = self.over(tls)
        url, name = f"{origin}/big.bin", "big.bin"
        target = os.path.join(out, name)
        kind, _, count = contender.partition("-")
        if kind == "agent":
            files = [{"id": "big", "url": url, "size": self.size["big"], "relativePath": name}]
            figures = self.agent_download(agent, out, files, int(count))
        elif kind == "aria2c":
            figures = run_measured(["aria2c", "-q", f"-x{count}", f"-s{count}", "-k1M",
                                    "--file-allocation=falloc", "--allow-overwrite=true",
                                    "--auto-file-renaming=false", *aria_trust, "-d", out,
                                    "-o", name, url])
        elif kind == "curl":
            figures = run_measured(["curl", "-s", "--fail", *curl_trust, "-o", target, url])
            add_figures(figures, run_measured(["sync", target]))
        elif kind == "fio":  # the disk's limit: as many bytes written with O_DIRECT
            figures, (output,) = run_parallel([[
                "fio", "--name=disk", f"--filename={target}", "--rw=write", "--bs=1M",
                f"--size={self.size['big']}", "--direct=1", "--iodepth=32", "--ioengine=libaio",
                "--output-format=json"]])
            # The wall time is fio's own time for the writes: its process takes a second or
            # more besides to set up its job and end it, which says nothing of the disk.
            job = json.loads(output[output.index("{"):])["jobs"][0]
            figures["process_wall"] = figures["wall"]
            figures["wall"] = job["write"]["runtime"] / 1000
            return figures  # fio's own bytes: nothing to compare
        else:  # net: the network's limit, the agent's ranges over as many connections, into /dev/null
            shares = [[] for _ in range(int(count))]
            for i, (first, last) in enumerate(chunk_ranges(self.size["big"])):
                shares[i % len(shares)].append((first, last))
            commands = []
            for share in shares:
                argv = ["curl"]
                for i, (first, last) in enumerate(share):  # --next resets every option
                    argv += (["--next"] if i else []) + ["-s", "--fail", *curl_trust, "-r",
                                                          f"{first}-{last}", "-o", "/dev/null", url]
                if share:
                    commands.append(argv)
            figures, _ = run_parallel(commands)
            return figures
        if sha256_of(target) != self.big_sha:
            raise Failure(f"{contender}: the downloaded file differs from its source")
        return figures

    def download_files(self, contender, out, fileset, tls=False):
        agent, origin, curl_trust, aria_trust = self.over(tls)
        urls = [f"{origin}/{fileset.key}/{n}" for n in fileset.names]
        kind, _, count = contender.partition("-")
        if kind == "agent":
            files = [{"id": f"f{i}", "url": u, "size": fileset.size, "relativePath": n}
                     for i, (u, n) in enumerate(zip(urls, fileset.names))]
            figures = self.agent_download(agent, out, files, int(count))
        elif kind == "aria2c":
            listing = os.path.join(self.scratch, "aria2-input.txt")
            with open(listing, "w") as f:
                f.writelines(f"{u}\n  out={n}\n" for u, n in zip(urls, fileset.names))
            figures = run_measured(["aria2c", "-q", f"-j{count}", "-x1",
                                    "--file-allocation=falloc", "--allow-overwrite=true",
                                    "--auto-file-renaming=false", *aria_trust, "-d", out,
                                    "-i", listing])
        else:  # curl-N: curl -Z, then one system-wide sync; curl-fsync-N: then a sync of every
            # file it wrote and of their folder, one after the other
            per_file = count.startswith("fsync-")
            count = count.removeprefix("fsync-")
            config = os.path.join(self.scratch, "curl-config.txt")
            with open(config, "w") as f:
                f.writelines(f'url = "{u}"\noutput = "{n}"\n' for u, n in zip(urls, fileset.names))
            figures = run_measured(["curl", "-s", "--fail", *curl_trust, "-Z", "--parallel-max",
                                    count, "--config", config], cwd=out)
            add_figures(figures, run_measured(["sync", "."] + fileset.names if per_file else
                                              ["sync"], cwd=out))
        for name in fileset.names:
            if sha256_of(os.path.join(out, name)) != fileset.sha[name]:
                raise Failure(f"{contender}: {name} differs from its source")
        return figures

    def rounds(self, title, contenders, one_run):
        return alternate(title, contenders, one_run, self.size["rounds"], self.fresh_dir)

    @staticmethod
    def file_contenders(fileset):
        contenders = []
        for n in fileset.connections:
            contenders += [f"agent-{n}"] + ([f"aria2c-{n}"] if fileset.aria2c else [])
        n = fileset.connections[0]
        return contenders + [f"curl-{n}", f"curl-fsync-{n}"]

    def downloads(self):
        contenders = ["agent-6", "aria2c-6", "agent-16", "aria2c-16", "curl", "fio", "net-6",
                      "net-16"]
        downloads = self.results["downloads"]
        downloads["big"] = self.rounds("1 file", contenders, self.download_big)
        for key, fileset in self.file_sets.items():
            downloads[key] = self.rounds(
                f"{fileset.count} files", self.file_contenders(fileset),
                lambda c, out, fileset=fileset: self.download_files(c, out, fileset))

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

    def agent_upload(self, agent, concurrency):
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

    def curl_upload(self, devserver, trust, concurrency):
        start = time.monotonic()
        answer = devserver.api("", {"projectId": PROJECT_ID, "fileName": "big.bin",
                                    "size": self.size["big"], "parts": len(self.part_files)})
        urls = {p["partNumber"]: p["url"] for p in answer["parts"]}
        commands = []
        for c in range(concurrency):
            args = ["curl", "-s", "--fail", *trust, "-H", "Expect:",
                    "-w", "%{url_effective} %header{etag}\n"]
            first = len(args)
            for n in range(c + 1, len(self.part_files) + 1, concurrency):
                args += ["-T", self.part_files[n - 1], "-o", "/dev/null", urls[n]]
            if len(args) > first:
                commands.append(args)
        figures, outputs = run_parallel(commands)
        sent = time.monotonic()
        etags = {}
        for line in "".join(outputs).splitlines():
            url, etag = line.split(" ", 1)
            etags[int(url.split("?")[0].rsplit("/", 1)[1])] = etag
        devserver.api(f"/{answer['id']}/complete", {"parts": [
            {"partNumber": n, "etag": etags[n]} for n in sorted(etags)]})
        done = time.monotonic()
        figures.update(wall=sent - start, total=done - start)
        return figures, answer["id"]

    @staticmethod
    def set_session(agent, devserver):
        agent.request("setSession", {"accessToken": TOKEN, "refreshToken": "bench-refresh",
                                     "apiOrigin": devserver.origin, "deviceId": DEVICE_ID})

    def uploads_to(self, agent, devserver, trust, title):
        self.set_session(agent, devserver)
        contenders = ["agent-4", "curl-4", "agent-16", "curl-16"]

        def one(contender, out):
            kind, _, count = contender.partition("-")
            if kind == "agent":
                figures, upload_id = self.agent_upload(agent, int(count))
            else:
                figures, upload_id = self.curl_upload(devserver, trust, int(count))
            if sha256_of(devserver.assembled(upload_id)) != self.big_sha:
                raise Failure(f"{contender}: the assembled upload differs from its source")
            devserver.forget(upload_id)
            figures["mbps"] = self.size["big"] / figures["wall"] / 1e6
            return figures

        results = self.rounds(title, contenders, one)
        for c, r in results.items():
            r["mbps"] = statistics.median(run["mbps"] for run in r["runs"])
            r["total"] = statistics.median(run["total"] for run in r["runs"])
        return results

    def uploads(self):
        self.split_parts()
        self.results["uploads"] = self.uploads_to(self.agent, self.devserver, [], "upload")

    # ------------------------------------------------------------ many small uploads at once
    def check_small_uploads(self, contender, fileset, server_ids):
        """Every file the devserver assembled against its source; server_ids maps source
        names to the devserver's upload ids."""
        if len(server_ids) != fileset.count:
            raise Failure(f"{contender}: {len(server_ids)} of {fileset.count} uploads completed")
        for name, server_id in server_ids.items():
            if sha256_of(self.devserver.assembled(server_id)) != fileset.sha[name]:
                raise Failure(f"{contender}: the assembled {name} differs from its source")
            self.devserver.forget(server_id)

    def agent_small_uploads(self, fileset):
        """One startUpload per file, all sent at once; from the first request to the last
        "completed" uploadState."""
        agent = self.agent
        agent.reset_peak()
        cpu0 = agent.cpu_seconds()
        start = time.monotonic()
        answers = agent.request_all("startUpload", [
            {"path": os.path.join(fileset.folder, name), "projectId": PROJECT_ID}
            for name in fileset.names])
        names = {a["uploadId"]: name for a, name in zip(answers, fileset.names)}
        server_ids, end = {}, time.monotonic()
        while len(server_ids) < len(names):
            if agent.events:
                messages, agent.events = list(agent.events), collections.deque()
            else:
                messages = agent.read_available(600)
                end = time.monotonic()
            for message in messages:
                data = message.get("data") or {}
                if message.get("event") != "uploadState" or data.get("uploadId") not in names:
                    continue
                if data["state"] == "completed":
                    server_ids[names[data["uploadId"]]] = data["file"]["id"]
                elif data["state"] in ("failed", "cancelled", "paused"):
                    raise Failure(f"upload {data['uploadId']} ended {data}")
        figures = dict(wall=end - start, cpu=agent.cpu_seconds() - cpu0,
                       rss_kib=agent.status_kib("VmHWM"))
        return figures, server_ids

    def curl_small_uploads(self, out, fileset, parallel):
        """The agent's service calls for each file (initiate, which hands out the part's URL;
        the part's PUT; complete) by curl -Z, one config of every file's call per step. The
        harness reads each step's answers to write the next config: its time counts too."""
        api = f"{self.devserver.origin}/api/desktop/v1/uploads"
        quoted = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
        call_options = [f'header = "authorization: Bearer {TOKEN}"',
                        f'header = "x-quorvelle-device-id: {DEVICE_ID}"',
                        'header = "content-type: application/json"', "silent", "fail"]
        figures = dict(wall=0.0, cpu=0.0, rss_kib=0)

        def step(name, operations):
            config = os.path.join(out, f"{name}.curl")
            with open(config, "w") as f:
                f.write("\nnext\n".join("\n".join(o) for o in operations) + "\n")
            more, (output,) = run_parallel([["curl", "-Z", "--parallel-max", str(parallel),
                                             "--config", config]], cwd=out)
            figures["cpu"] += more["cpu"]
            figures["rss_kib"] = max(figures["rss_kib"], more["rss_kib"])
            return output

        def answers(name):
            found = {}
            for i, file_name in enumerate(fileset.names):
                with open(os.path.join(out, f"{name}-{i}.json")) as f:
                    found[file_name] = json.load(f)
            return found

        start = time.monotonic()
        step("initiate", [[f"url = {quoted(api)}", *call_options, "data-binary = " + quoted(
            json.dumps({"fileName": name, "parts": 1, "projectId": PROJECT_ID,
                        "size": fileset.size})), f'output = "initiate-{i}.json"']
            for i, name in enumerate(fileset.names)])
        initiated = answers("initiate")
        put = ['header = "Expect:"', 'write-out = "%{url_effective} %header{etag}\\n"',
               "silent", "fail"]
        for name in fileset.names:
            put += [f"upload-file = {quoted(os.path.join(fileset.folder, name))}",
                    f"url = {quoted(initiated[name]['parts'][0]['url'])}", 'output = "/dev/null"']
        etags = {}  # by the devserver's upload id, the second step of the part URL's path
        for line in step("put", [put]).splitlines():
            url, etag = line.split(" ", 1)
            etags[url.split("?")[0].rsplit("/", 2)[1]] = etag
        step("complete", [[f"url = {quoted(api + '/' + initiated[name]['id'] + '/complete')}",
                           *call_options, "data-binary = " + quoted(json.dumps({"parts": [
                               {"etag": etags[initiated[name]["id"]], "partNumber": 1}]})),
                           f'output = "complete-{i}.json"']
                          for i, name in enumerate(fileset.names)])
        completed = answers("complete")
        figures["wall"] = time.monotonic() - start
        return figures, {name: answer["id"] for name, answer in completed.items()
                         if answer.get("id") == initiated[name]["id"]}

    def small_uploads(self):
        """Many small uploads started at once: the agent against parallel curl making the
        same calls."""
        self.set_session(self.agent, self.devserver)
        fileset = self.small_upload_set
        curl = f"curl-{UPLOADS_IN_FLIGHT}"

        def one(contender, out):
            if contender == "agent":
                figures, server_ids = self.agent_small_uploads(fileset)
            else:
                figures, server_ids = self.curl_small_uploads(out, fileset, UPLOADS_IN_FLIGHT)
            self.check_small_uploads(contender, fileset, server_ids)
            return figures

        self.results["small_uploads"] = self.rounds(f"{fileset.count} uploads", ["agent", curl],
                                                    one)

    # ------------------------------------------------------------ over HTTPS
    def https(self):
        """The same downloads and uploads over TLS, by an agent that trusts the throw-away CA
        through the system trust store it sees (a private mount namespace), and tools given
        that CA."""
        if self.pki is None:
            log(f"HTTPS skipped: {self.results['https']['skipped']}")
            return
        prefix, reason = trusting_namespace(self.pki.ca)
        if prefix is None:
            self.results["https"] = {"skipped": reason}
            log(f"HTTPS skipped: {reason}")
            return
        self.tls_agent = Agent(self.agent_binary, self.scratch, "tls-agent", prefix)
        self.tls_devserver = self.new_cloud(self.pki)
        log(f"HTTPS: nginx at {self.nginx.tls_origin}, devserver at {self.tls_devserver.origin}, "
            f"agent pid {self.tls_agent.pid} (in its own mount namespace)")
        https = {"downloads": {}}
        https["downloads"]["big"] = self.rounds(
            "https 1 file", ["agent-6", "aria2c-6", "agent-16", "aria2c-16", "curl"],
            lambda c, out: self.download_big(c, out, tls=True))
        fileset = self.file_sets["files"]
        https["downloads"]["files"] = self.rounds(
            f"https {fileset.count} files", self.file_contenders(fileset),
            lambda c, out: self.download_files(c, out, fileset, tls=True))
        https["uploads"] = self.uploads_to(self.tls_agent, self.tls_devserver,
                                           ["--cacert", self.pki.ca], "https upload")
        self.results["https"] = https
        self.tls_agent.stop()
        self.tls_agent = None
        self.tls_devserver.stop()
        self.tls_devserver = None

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
        try:
            code, out = run_to_end(argv)
        finally:
            shutil.rmtree(target, ignore_errors=True)
        if code != 0:
            raise Failure(f"control_plane_bench exited with {code}")
        self.results["control"] = json.loads(out)

    # ------------------------------------------------------------ on an emulated link
    def real_link(self):
        reason = real_link.unavailable()
        if reason:
            log(f"real link skipped: {reason}")
            self.results["real_link"] = {"skipped": reason}
            return
        self.results["real_link"] = real_link.RealLink(
            self.build, self.scratch, rounds=self.args.link_rounds, rtts=self.args.link_rtts,
            pki=self.pki).run()

    # ------------------------------------------------------------ everything
    def run(self):
        started = time.monotonic()
        self.results["machine"] = machine(self.scratch)
        self.results["mode"] = "quick" if self.args.quick else "full"
        self.results["sizes"] = self.size
        self.results["note"] = self.args.note
        try:
            self.prepare()
            self.start_servers()
            self.downloads()
            self.uploads()
            self.small_uploads()
            self.https()
            self.limiter()
            self.control_plane()
            if not self.args.quick and not self.args.no_real_link:
                self.real_link()
        finally:
            with leave_nothing.deferred():
                self.stop_servers()
                for data in self.cloud_dirs:
                    shutil.rmtree(data, ignore_errors=True)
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

def peer_of(contender, r):
    """The agent row a contender is set against: the one at its connection count, else 6."""
    count = contender.rpartition("-")[2]
    if f"agent-{count}" in r:
        return f"agent-{count}"
    return "agent-6" if "agent-6" in r else next(c for c in r if c.startswith("agent"))


def spread(f):
    return f"{f['wall_min']:.3f}..{f['wall_max']:.3f}"


def floor_of(r, n):
    """The slower of the disk's limit and the network's at n connections."""
    return max(("fio", f"net-{n}"), key=lambda c: r[c]["wall"])


class Goals:
    def __init__(self):
        self.rows = []  # text, measured, target, verdict, score (<= 1 when met)

    def add(self, text, value, limit, at_most=True, fmt="{:.3f}", limit_fmt="{:.2f}"):
        """A ratio by default: three decimals, so that one just past its limit shows it. A value
        of None is a goal this run did not measure."""
        target = ("≤ " if at_most else "≥ ") + limit_fmt.format(limit)
        if value is None:
            self.rows.append((text, "–", target, "skipped", None))
            return
        met = value <= limit if at_most else value >= limit
        score = value / limit if at_most else limit / value
        self.rows.append((text, fmt.format(value), target, "met" if met else "missed", score))

    def band(self, text, ratio, tolerance):
        self.rows.append((text, f"{ratio:.3f}", f"{1 - tolerance:.3f}–{1 + tolerance:.3f}",
                          "met" if abs(ratio - 1) <= tolerance else "missed",
                          abs(ratio - 1) / tolerance))


def download_table(r, gib):
    lines = ["| contender | wall s | wall min..max | CPU s | CPU s/GiB | peak RSS MiB "
             "| agent ÷ this, wall | agent ÷ this, CPU |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for c, f in r.items():
        ratio_wall = ratio_cpu = ""
        if not c.startswith("agent"):
            peer = peer_of(c, r)
            ratio_wall = f"{r[peer]['wall'] / f['wall']:.2f} ({peer})"
            ratio_cpu = f"{r[peer]['cpu'] / f['cpu']:.2f}" if f["cpu"] > 0 else ""
        rss = f"{f['rss_kib'] / 1024:.1f}" if f["rss_kib"] else "–"
        lines.append(f"| {c} | {f['wall']:.3f} | {spread(f)} | {f['cpu']:.2f} "
                     f"| {f['cpu'] / gib:.2f} | {rss} | {ratio_wall} | {ratio_cpu} |")
    return lines + [""]


def upload_table(u):
    lines = ["| contender | to last part s | min..max | MB/s | with complete s | CPU s "
             "| agent ÷ curl, MB/s |", "|---|---:|---:|---:|---:|---:|---:|"]
    for c, f in u.items():
        ratio = ""
        if c.startswith("agent"):
            ratio = f"{f['mbps'] / u['curl-' + c.split('-')[1]]['mbps']:.2f}"
        lines.append(f"| {c} | {f['wall']:.3f} | {spread(f)} | {f['mbps']:.0f} | {f['total']:.3f} "
                     f"| {f['cpu']:.2f} | {ratio} |")
    return lines + [""]


def report(results):
    """The table (Markdown) and the goals, met or missed."""
    m, s = results["machine"], results["sizes"]
    lines = [f"Mode: {results['mode']} ({s['rounds']} rounds, contenders alternating, medians "
             f"with the rounds' spread; every output's sha256 checked). {m['date']}, "
             f"{results['seconds'] / 60:.0f} minutes.",
             machine_line(m)]
    if results.get("note"):
        lines.append(results["note"])
    lines.append("")
    goals = Goals()
    big_title = f"one file of {s['big'] >> 20} MiB"
    big_gib = s["big"] / GIB
    d = results["downloads"]
    file_sets = {"files": (s["files"], s["file_size"], (6, 16)),
                 "many": (s["many_files"], s["many_size"], (6,)),
                 "tiny": (s["tiny_files"], s["tiny_size"], (16,))}
    files_title = {k: f"{n:,} files of {size >> 10} KiB" for k, (n, size, _) in file_sets.items()}
    files_gib = {k: n * size / GIB for k, (n, size, _) in file_sets.items()}

    def aria_goals(r, title, counts):  # r None: not measured
        for n in counts:
            for what, key, limit in (("wall", "wall", 0.5), ("CPU s per GiB", "cpu", 0.6)):
                goals.add(f"{title}, {n} conn.: agent ÷ aria2c, {what}",
                          r and r[f"agent-{n}"][key] / r[f"aria2c-{n}"][key], limit)

    def upload_section(u, over, heading):  # u None: not measured
        if u is not None:
            lines.extend([heading, ""] + upload_table(u))
        for n in ("4", "16"):
            goals.add(f"Upload over {over}, {n} parts in flight: agent ÷ parallel curl -T, MB/s",
                      u and u[f"agent-{n}"]["mbps"] / u[f"curl-{n}"]["mbps"], 0.95,
                      at_most=False)

    # one big file over HTTP, with the disk's and the network's limits
    r = d["big"]
    lines += [f"### Download over HTTP: {big_title}", ""] + download_table(r, big_gib)
    fio_process = statistics.median(run.get("process_wall", run["wall"]) for run in r["fio"]["runs"])
    lines += ["(curl: one connection, then `sync` of the file. fio: the disk's limit, the same "
              "size written by `fio --direct=1 --iodepth=32 --ioengine=libaio --bs=1M` into the "
              "same folder; its wall time is the writes' own as fio reports it (the whole fio "
              f"process took {fio_process:.3f} s, median, with its setup). net-N: the network's "
              "limit, the agent's ranges (8 MiB) fetched by N parallel ranged curls, each over "
              "one connection, into /dev/null.)", "",
              "| connections | agent wall s | disk: fio s | network: net-N s | the slower "
              "| agent ÷ the slower |", "|---:|---:|---:|---:|---|---:|"]
    for n in (6, 16):
        agent, slower = r[f"agent-{n}"], floor_of(r, n)
        net = r[f"net-{n}"]
        lines.append(f"| {n} | {agent['wall']:.3f} ({spread(agent)}) | {r['fio']['wall']:.3f} "
                     f"({spread(r['fio'])}) | {net['wall']:.3f} ({spread(net)}) | {slower} "
                     f"| {agent['wall'] / r[slower]['wall']:.2f} |")
    lines.append("")
    for n in (6, 16):
        slower = floor_of(r, n)
        goals.add(f"HTTP, {big_title}, {n} conn.: agent ÷ the slower of disk (fio) and "
                  f"network (net-{n}), wall", r[f"agent-{n}"]["wall"] / r[slower]["wall"], 1.1)
    aria_goals(r, f"HTTP, {big_title}", (6, 16))

    # many small files over HTTP
    for key, (count, size, counts) in file_sets.items():
        r = d[key]
        lines += [f"### Download over HTTP: {files_title[key]}", ""]
        lines += download_table(r, files_gib[key])
        curl = f"curl-{counts[0]}"
        lines += [f"({curl}: `curl -Z --parallel-max {counts[0]}`, then one system-wide `sync`; "
                  f"curl-fsync-{counts[0]}: the same curl, then `sync` of every file it wrote and "
                  "of their folder, which flushes them one after the other."
                  + ("" if f"aria2c-{counts[0]}" in r else
                     " aria2c is left out here: it flushes every file and its control file, "
                     "three fsyncs a file, which at this count takes minutes a round on a "
                     "busy disk.") + ")", ""]
        if key == "files":
            aria_goals(r, f"HTTP, {files_title[key]}", counts)
        goals.add(f"HTTP, {files_title[key]}, {counts[0]} conn.: agent ÷ curl -Z + one system-wide "
                  "sync, wall",
                  r[f"agent-{counts[0]}"]["wall"] / r[curl]["wall"], 1.0)

    upload_section(results["uploads"], "HTTP",
                   f"### Upload over HTTP: {big_title} to the devserver (--etags serial)")

    # many small uploads started at once
    r = results.get("small_uploads")
    count, size = s["small_uploads"], s["small_upload_size"]
    curl = f"curl-{UPLOADS_IN_FLIGHT}"
    if r:
        lines += [f"### Upload over HTTP: {count:,} files of {size >> 10} KiB started at once, "
                  "to the devserver", ""] + download_table(r, count * size / GIB)
        lines += [f"(agent: one `startUpload` per file, all {count:,} sent at once on one "
                  "connection, from the first request to the last \"completed\" `uploadState`; "
                  f"the agent keeps {UPLOADS_IN_FLIGHT} part PUTs and service calls in flight "
                  f"across its uploads. {curl}: the calls the agent makes for each file, "
                  "initiate (whose answer holds the part's URL), the part's PUT and complete, "
                  f"as three `curl -Z --parallel-max {UPLOADS_IN_FLIGHT}` runs, each with one "
                  "config of every file's call; between the runs the harness reads the answers "
                  "(bodies, and each part's ETag through `--write-out '%header{etag}'`) and "
                  "writes the next config, and that time counts. Every file the devserver "
                  "assembled is checked against its source. A measure, not a goal: the agent "
                  "makes each upload's journal durable before it answers (three flushes of "
                  "the journal and two of its folder per upload), curl keeps nothing.)", ""]

    https = results["https"]
    if "skipped" in https:
        lines += ["### Over HTTPS", "", f"Skipped: {https['skipped']}.", ""]
    for key, gib, title in (("big", big_gib, big_title),
                            ("files", files_gib["files"], files_title["files"])):
        r = https.get("downloads", {}).get(key)
        if r is not None:
            lines += [f"### Download over HTTPS: {title}", ""] + download_table(r, gib)
        if r is not None and key == "big":
            lines += ["(nginx with a throw-away CA's certificate for 127.0.0.1; the agent trusts "
                      "the CA through the system bundle it sees in a private mount namespace, "
                      "aria2c through `--ca-certificate`, curl through `--cacert`.)", ""]
        aria_goals(r, f"HTTPS, {title}", (6, 16))
    upload_section(https.get("uploads"), "HTTPS", f"### Upload over HTTPS: {big_title} to the "
                   "devserver (--etags serial, TLS)")

    lines += [f"### Bandwidth limiter (achieved rate over {s['window']:g} s)", "",
              "| direction | set MB/s | achieved MB/s | achieved ÷ set |", "|---|---:|---:|---:|"]
    for row in results["limiter"]:
        ratio = row["achieved"] / row["rate"]
        lines.append(f"| {row['direction']} | {row['rate'] / 1e6:g} | {row['achieved'] / 1e6:.3f} | {ratio:.3f} |")
        goals.band(f"Limiter, {row['direction']} at {row['rate'] / 1e6:g} MB/s: achieved ÷ set",
                   ratio, 0.02)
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
    goals.add("Idle RSS, MiB", c["rss_idle_kib"] / 1024, 8, fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("Peak RSS, 4 jobs × 16 connections + 4 uploads × 16 parts, MiB",
              loaded["rss_peak_kib"] / 1024, 64, fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("Start to `ready` while transfers run, p50 ms", loaded["start_ms"]["p50"], 10,
              fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("`status` p99 with 100 clients and 4 jobs + 4 uploads running, ms",
              loaded["status_us"]["p99"] / 1000, 1, fmt="{:.3f}", limit_fmt="{:.3f}")

    lines += ["### Goals", "", "| goal | measured | target | |", "|---|---:|---:|---|"]
    lines += [f"| {g[0]} | {g[1]} | {g[2]} | {g[3]} |" for g in goals.rows]
    met = sum(1 for g in goals.rows if g[3] == "met")
    skipped = sum(1 for g in goals.rows if g[3] == "skipped")
    lines += ["", f"{met} of {len(goals.rows) - skipped} goals met"
              + (f" ({skipped} not measured: HTTPS skipped)." if skipped else ".")]
    results["goals"] = [dict(goal=g[0], measured=g[1], target=g[2], verdict=g[3], score=g[4])
                        for g in goals.rows]
    if "real_link" in results:
        lines += [""] + real_link.report(results["real_link"])
    return "\n".join(lines) + "\n"


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s, m = results["sizes"], results["machine"]
    fig = plt.figure(figsize=(22, 22))
    # The goals' long names sit left of their panel, over the empty half of the last row.
    grid = fig.add_gridspec(4, 4, height_ratios=[1, 1, 1, 1.7], left=0.05, right=0.97,
                            top=0.95, bottom=0.03, hspace=0.35, wspace=0.55)
    colour = lambda c: "#c0392b" if c.startswith("agent") else (
        "#27ae60" if c in ("fio",) or c.startswith("net") else "#7f8c8d")

    def walls(ax, r, title):
        labels = list(r)
        values = [r[c]["wall"] for c in labels]
        low = [r[c]["wall"] - r[c]["wall_min"] for c in labels]
        high = [r[c]["wall_max"] - r[c]["wall"] for c in labels]
        ax.barh(labels, values, xerr=[low, high], color=[colour(x) for x in labels],
                error_kw=dict(ecolor="black", lw=0.8, capsize=2))
        ax.invert_yaxis()
        ax.set_title(title + "\n(wall s, median, min..max; lower is better)", fontsize=10)
        for y, v in enumerate(values):
            ax.text(v, y, f" {v:.3g}", va="bottom", fontsize=8)

    d, https = results["downloads"], results["https"]
    big = f"1 × {s['big'] >> 20} MiB"
    sets = {"files": (s["files"], s["file_size"]), "many": (s["many_files"], s["many_size"]),
            "tiny": (s["tiny_files"], s["tiny_size"])}
    name = {k: f"{n:,} × {size >> 10} KiB" for k, (n, size) in sets.items()}
    walls(fig.add_subplot(grid[0, 0]), d["big"], f"HTTP download, {big}")
    for col, key in enumerate(("files", "many", "tiny"), start=1):
        walls(fig.add_subplot(grid[0, col]), d[key], f"HTTP download, {name[key]}")

    def skipped(ax, title):
        ax.axis("off")
        ax.set_title(title, fontsize=10)
        ax.text(0.5, 0.5, "skipped:\n" + https["skipped"], ha="center", va="center", wrap=True,
                fontsize=9)

    if "skipped" in https:
        skipped(fig.add_subplot(grid[1, 0]), f"HTTPS download, {big}")
        skipped(fig.add_subplot(grid[1, 1]), f"HTTPS download, {name['files']}")
    else:
        walls(fig.add_subplot(grid[1, 0]), https["downloads"]["big"], f"HTTPS download, {big}")
        walls(fig.add_subplot(grid[1, 1]), https["downloads"]["files"],
              f"HTTPS download, {name['files']}")

    ax = fig.add_subplot(grid[1, 2])
    groups = [("HTTP 1 file", d["big"], s["big"] / GIB),
              ("HTTP files", d["files"], s["files"] * s["file_size"] / GIB)]
    if "skipped" not in https:
        groups += [("HTTPS 1 file", https["downloads"]["big"], s["big"] / GIB),
                   ("HTTPS files", https["downloads"]["files"], s["files"] * s["file_size"] / GIB)]
    labels = ["agent-6", "aria2c-6", "agent-16", "aria2c-16"]
    width = 0.8 / len(groups)
    shades = ["#2c3e50", "#95a5a6", "#8e44ad", "#d2b4de"]
    for g, (title, r, gib) in enumerate(groups):
        ax.barh([y - 0.4 + width * (g + 0.5) for y in range(len(labels))],
                [r[c]["cpu"] / gib for c in labels], width, label=title, color=shades[g])
    ax.set_yticks(list(range(len(labels))), labels)
    ax.invert_yaxis()
    ax.set_title("download CPU seconds per GiB (lower is better)", fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[1, 3])
    uploads = {f"http {c}": f for c, f in results["uploads"].items()}
    if "skipped" not in https:
        uploads |= {f"https {c}": f for c, f in https["uploads"].items()}
    labels = list(uploads)
    ax.barh(labels, [uploads[c]["mbps"] for c in labels],
            color=[colour(c.split(" ")[1]) for c in labels])
    ax.invert_yaxis()
    for y, c in enumerate(labels):
        ax.text(uploads[c]["mbps"], y, f" {uploads[c]['mbps']:.0f}", va="center", fontsize=8)
    ax.set_title(f"upload, {s['big'] >> 20} MiB to the devserver\n(MB/s, higher is better)",
                 fontsize=10)

    ax = fig.add_subplot(grid[2, 0])
    r = d["big"]
    ns = (6, 16)
    for i, (label, values, shade) in enumerate((
            ("agent", [r[f"agent-{n}"]["wall"] for n in ns], "#c0392b"),
            ("disk: fio", [r["fio"]["wall"]] * 2, "#27ae60"),
            ("network: net-N", [r[f"net-{n}"]["wall"] for n in ns], "#2980b9"))):
        ax.bar([x + (i - 1) * 0.27 for x in range(len(ns))], values, 0.27, label=label, color=shade)
    for x, n in enumerate(ns):
        floor = r[floor_of(r, n)]["wall"]
        ax.plot([x - 0.45, x + 0.45], [1.1 * floor] * 2, color="black", lw=1, ls="--",
                label="goal: 1.1 × the slower" if x == 0 else None)
    ax.set_xticks(range(len(ns)), [f"{n} connections" for n in ns])
    ax.set_title(f"HTTP, {big}: the agent against the disk's and the network's limits\n(wall s)",
                 fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[2, 1])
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

    ax = fig.add_subplot(grid[2, 2])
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

    ax = fig.add_subplot(grid[3, 2:])
    rows = [g for g in results["goals"] if g["score"] is not None]
    ax.barh([g["goal"] for g in rows], [g["score"] for g in rows],
            color=["#27ae60" if g["verdict"] == "met" else "#c0392b" for g in rows])
    ax.axvline(1.0, color="black", lw=1)
    ax.set_xscale("log")
    ax.invert_yaxis()
    ax.tick_params(axis="y", labelsize=7)
    for y, g in enumerate(rows):
        ax.text(g["score"], y, f" {g['measured']} ({g['target']})", va="center", fontsize=7)
    ax.set_title("goals: measured ÷ target (for ≥ goals target ÷ measured; for the limiter "
                 "its error ÷ 2%): left of 1 is met", fontsize=10)

    fig.suptitle(f"qvrn-agent vs aria2c, curl and the disk's and network's limits "
                 f"({results['mode']} run, {m['date']}; {m['cpu']}, {m['cores']} cores, "
                 f"{m['filesystem'].split(' on ')[0]}; load {m['load_before'][0]:.1f} before, "
                 f"{m['load_after'][0]:.1f} after)", fontsize=12)
    fig.savefig(path, dpi=80)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument("--rounds", type=int, help="rounds instead of the mode's own")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--work-dir", help="where the files are written (default: the build folder)")
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--note", help="a sentence for the results' header (what else ran)")
    parser.add_argument("--real-link", action="store_true",
                        help="only the rows on an emulated link (network namespaces, a delaying "
                        "switch); a full run runs them after the loopback rows")
    parser.add_argument("--no-real-link", action="store_true",
                        help="a full run without the rows on an emulated link")
    parser.add_argument("--link-rounds", type=int, help="rounds on the emulated link")
    parser.add_argument("--link-rtts", type=lambda text: [int(x) for x in text.split(",")],
                        help="only the emulated link's rows at these round trips, e.g. 40 or 10,80")
    args = parser.parse_args()
    leave_nothing.install()
    for tool in ("nginx", "aria2c", "curl", "fio", "openssl", "sync", "/usr/bin/time"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            sys.exit(f"bench: {tool} is missing (bench/run installs it)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    os.makedirs(args.results, exist_ok=True)
    if args.real_link:
        results = run_real_link(args)
        table = real_link_header(results) + "\n".join(real_link.report(results["real_link"]))
        name = "real-link" if not args.quick else "real-link-quick"
        written = f"{name}.md and .json"
    else:
        results = Bench(args).run()
        table = report(results)
        name = "latest" if not args.quick else "quick"
        chart(results, os.path.join(args.results, f"{name}.png"))
        written = f"{name}.md, .json and .png"
    with open(os.path.join(args.results, f"{name}.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.results, f"{name}.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(table)
    print(f"(written to {args.results}/{written} in {results['seconds']:.0f} s)")
    return 0


def run_real_link(args):
    """The emulated link's rows alone, in a scratch folder of their own."""
    reason = real_link.unavailable()
    if reason:
        raise Failure(f"the emulated link cannot be built here: {reason}")
    build = os.path.abspath(args.build)
    parent = args.work_dir or build
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="bench-link-", dir=parent)
    started = time.monotonic()
    results = {"machine": machine(scratch), "mode": "quick" if args.quick else "full",
               "note": args.note}
    try:
        results["real_link"] = real_link.RealLink(
            build, scratch, quick=args.quick, rounds=args.link_rounds or args.rounds,
            rtts=args.link_rtts).run()
    finally:
        with leave_nothing.deferred():
            leave_nothing.end_children()
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)
    results["machine"]["load_after"] = os.getloadavg()
    results["seconds"] = time.monotonic() - started
    return results


def machine_line(m):
    """The report's line about the machine a run was measured on."""
    return (f"Machine: {m['cpu']}, {m['cores']} cores, {m['ram_gib']:.1f} GiB RAM; "
            f"kernel {m['kernel']}; work folder on {m['filesystem']}. "
            f"Load average before/after: {m['load_before'][0]:.1f} / {m['load_after'][0]:.1f}.")


def real_link_header(results):
    m = results["machine"]
    lines = [f"Mode: {results['mode']}, emulated link only. {m['date']}, "
             f"{results['seconds'] / 60:.0f} minutes.",
             machine_line(m)]
    if results.get("note"):
        lines.append(results["note"])
    return "\n".join(lines) + "\n\n"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as problem:
        sys.exit(f"bench: {problem}")
    except KeyboardInterrupt as stop:
        print(f"bench: {str(stop) or 'interrupted'}; its processes and folders are removed",
              file=sys.stderr)
        sys.exit(130 if not isinstance(stop, leave_nothing.Interrupted) else 143)
