#!/usr/bin/python3
"""Records the examples of docs/protocol.md from a real run of the agent.

Starts the devserver (the fake cloud) and qvrn-agent in a temporary folder, drives the
agent over its socket with every method (good and bad requests), and prints what went
over the wire, section by section:

    > a line the client sent
    < a line the agent sent (responses and events, in the order they arrived)

It also prints the agent's standard output and standard error, and the files the agent
wrote (socket folder, upload journals, download journals and partial files).

Usage:
    docs/record_examples.py [--build DIR] [--out FILE] [--keep]

--build is the CMake build folder that holds qvrn-agent and tools/devserver/devserver
(default: build). --keep leaves the temporary folder in place. Besides the standard library
it needs Debian's python3-jsonschema: every line the agent sends (responses, events, its
standard output) is checked against the strict form of docs/protocol.schema.json as it is
recorded (the requests sent wrong on purpose are not checked; the agent's answers to them
are), and the run fails when one does not validate.
The run takes about 20 seconds; it exits non-zero if the agent does not answer as
expected. Run as root it also records the peer check (an agent of user nobody refusing
this user's connection); otherwise that section is skipped.

The session tokens it uses are throw-away tokens that only the devserver it started
accepts; the script checks that none of them appears in the agent's log or in any file
the agent wrote.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_protocol_schema  # noqa: E402

TIMEOUT = 20.0
DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000"
PROJECT_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
MIB = 1024 * 1024


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def test_token(sub, signature):
    """A JWT-shaped token that only the devserver of this run accepts (never verified)."""
    header = b64url(json.dumps({"alg": "HS256"}, separators=(",", ":")).encode())
    payload = b64url(json.dumps({"exp": 1900000000, "sub": sub}, separators=(",", ":")).encode())
    return header + "." + payload + "." + b64url(signature.encode())


TOKEN = test_token("user-7", "devserver-only")
WRONG_TOKEN = test_token("user-7", "not-the-devserver-token")
OTHER_USER_TOKEN = test_token("user-8", "devserver-only")
REFRESH = "devserver-refresh-token"
SECRETS = [TOKEN, WRONG_TOKEN, OTHER_USER_TOKEN, REFRESH]


class Failure(Exception):
    pass


class SchemaCheck:
    """Checks every line the agent sends against the strict schema as it arrives."""

    def __init__(self):
        self.methods = {}  # (client, id as JSON) -> method of the latest request with it
        self.pending = {}  # client -> sent bytes after the last line feed
        self.checked = 0
        self.failures = []

    def sent(self, client, data):
        text = self.pending.get(client, b"") + data
        *lines, self.pending[client] = text.split(b"\n")
        for raw in lines:
            try:
                request = json.loads(raw.decode())
                method = request.get("method")
                if isinstance(method, str) and "id" in request:
                    self.methods[(client, json.dumps(request["id"]))] = method
            except (ValueError, UnicodeDecodeError, AttributeError, TypeError):
                pass  # wrong on purpose: only the answer is checked

    def received(self, client, text, prefix=""):
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if isinstance(value, dict) and "event" in value:
            found = check_protocol_schema.check_line("event", value)
            what = "event " + str(value.get("event"))
        else:
            method = None
            if isinstance(value, dict) and value.get("id") is not None:
                method = self.methods.get((client, json.dumps(value["id"])))
            found = check_protocol_schema.check_line("response", text, method)
            what = "response to " + method if method else "response"
        self.checked += 1
        if found:
            self.failures.append("%s%s: %s\n    %s" % (prefix, what, "; ".join(found), shorten(text)))

    def stdout(self, text):
        self.received(None, text, prefix="standard output: ")


class Out:
    """Where the transcript goes."""

    def __init__(self, stream):
        self.stream = stream
        self.clients = []
        self.schema = SchemaCheck()

    def flush_clients(self):
        """Lines a client holds back (a run of progress events) come before a note."""
        for client in self.clients:
            client.flush_collapsed()

    def section(self, title):
        self.flush_clients()
        self.stream.write("\n### " + title + "\n\n")
        self.stream.flush()

    def note(self, text):
        self.flush_clients()
        self.stream.write("# " + text + "\n")
        self.stream.flush()

    def line(self, text):
        self.stream.write(text + "\n")
        self.stream.flush()


def shorten(text, limit=700):
    """Very long lines (a 64 KiB request, 501 files) are shown cut in the middle."""
    if len(text) <= limit:
        return text
    return text[: limit - 120] + " …(" + str(len(text)) + " bytes in all)… " + text[-100:]


class Client:
    """One connection to the agent. A reader thread queues every line it receives."""

    COLLAPSE = ("uploadProgress", "downloadProgress")

    def __init__(self, path, out, name=""):
        self.out = out
        self.prefix = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.lines = queue.Queue()
        self.next_id = 1
        self.pending_collapsed = []
        out.clients.append(self)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                if buffer:
                    self.lines.put(buffer.decode())
                self.lines.put(None)
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self.lines.put(line.decode())

    def close(self):
        self.flush_collapsed()
        try:
            self.sock.close()
        except OSError:
            pass

    # Recording -------------------------------------------------------------------------

    def flush_collapsed(self):
        pending = self.pending_collapsed
        self.pending_collapsed = []
        if len(pending) <= 3:
            for text in pending:
                self.out.line(self.prefix + "< " + shorten(text))
            return
        self.out.line(self.prefix + "< " + shorten(pending[0]))
        self.out.line(self.prefix + "  … " + str(len(pending) - 2) + " more lines like it …")
        self.out.line(self.prefix + "< " + shorten(pending[-1]))

    def record_received(self, text):
        self.out.schema.received(self, text, self.prefix)
        try:
            event = json.loads(text).get("event")
        except ValueError:
            event = None
        if event in self.COLLAPSE:
            if self.pending_collapsed:
                last = json.loads(self.pending_collapsed[-1]).get("event")
                if last != event:
                    self.flush_collapsed()
            self.pending_collapsed.append(text)
            return
        self.flush_collapsed()
        self.out.line(self.prefix + "< " + shorten(text))

    def send_raw(self, data, shown=None):
        self.flush_collapsed()
        self.sock.sendall(data)
        self.out.schema.sent(self, data)
        text = shown if shown is not None else data.decode().rstrip("\r\n")
        self.out.line(self.prefix + "> " + shorten(text))

    def receive(self, timeout=TIMEOUT):
        """The next line (recorded), or None at end of input."""
        try:
            text = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("no line from the agent within %.0f s" % timeout)
        if text is None:
            self.flush_collapsed()
            self.out.line(self.prefix + "(the agent closed the connection)")
            return None
        self.record_received(text)
        return json.loads(text)

    # Requests --------------------------------------------------------------------------

    def request_line(self, method, params=None, id=None):
        if id is None:
            id = self.next_id
            self.next_id += 1
        message = {"v": 1, "id": id, "method": method}
        if params is not None:
            message["params"] = params
        return id, json.dumps(message, separators=(",", ":"), ensure_ascii=False)

    def call(self, method, params=None, id=None, expect_ok=None):
        """Sends a request; reads (and records) lines up to its response."""
        id, line = self.request_line(method, params, id)
        self.send_raw((line + "\n").encode())
        return self.answer(id, expect_ok, method)

    def answer(self, id, expect_ok=None, what=""):
        while True:
            message = self.receive()
            if message is None:
                raise Failure("connection closed before the answer to " + what)
            if "event" in message:
                continue
            if message.get("id") == id:
                if expect_ok is not None and message.get("ok") != expect_ok:
                    raise Failure("unexpected answer to %s: %s" % (what, message))
                return message

    def ok(self, method, params=None):
        return self.call(method, params, expect_ok=True)["result"]

    def error(self, method, params=None, code=None):
        message = self.call(method, params, expect_ok=False)
        if code is not None and message["error"]["code"] != code:
            raise Failure("expected %s from %s, got %s" % (code, method, message))
        return message

    def until(self, predicate, timeout=TIMEOUT, what="an event"):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out waiting for " + what)
            message = self.receive(left)
            if message is None:
                raise Failure("connection closed while waiting for " + what)
            if predicate(message):
                return message

    def until_event(self, name, timeout=TIMEOUT, **data):
        def matches(m):
            if m.get("event") != name:
                return False
            d = m.get("data") or {}
            return all(d.get(k) == v for k, v in data.items())

        return self.until(matches, timeout, "%s %s" % (name, data))

    def drain(self, seconds):
        """Records whatever arrives during `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                text = self.lines.get(timeout=left)
            except queue.Empty:
                return
            if text is None:
                self.out.line(self.prefix + "(the agent closed the connection)")
                return
            self.record_received(text)


class Agent:
    """A qvrn-agent process with its standard output and error captured."""

    def __init__(self, binary, home, out, args=()):
        env = dict(os.environ)
        env["HOME"] = home
        self.out = out
        self.stderr_lines = []
        self.proc = subprocess.Popen(
            [binary, *args],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.stdout_lines = []
        self._stderr_thread = threading.Thread(target=self._collect_stderr, daemon=True)
        self._stderr_thread.start()

    def _collect_stderr(self):
        for raw in self.proc.stderr:
            self.stderr_lines.append(raw.decode(errors="replace").rstrip("\n"))

    def first_stdout_line(self):
        result = {}

        def read():
            result["line"] = self.proc.stdout.readline().decode()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(TIMEOUT)
        line = result.get("line", "")
        if not line:
            raise Failure("the agent wrote no line on standard output; stderr: %s" % self.stderr_lines)
        self.stdout_lines.append(line.rstrip("\n"))
        self.out.schema.stdout(line.rstrip("\n"))
        return json.loads(line)

    def wait(self, timeout=TIMEOUT):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the agent did not exit")
        self._stderr_thread.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class DevServer:
    def __init__(self, binary, data, port=0):
        self.proc = subprocess.Popen(
            [binary, "--port", str(port), "--data", data, "--token", TOKEN, "--device-id", DEVICE_ID],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        line = self.proc.stdout.readline().decode()
        if "listening on" not in line:
            self.stop()
            raise Failure("the devserver did not start: " + line)
        self.origin = line.split("listening on ", 1)[1].split(" ")[0]
        self.port = int(self.origin.rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(os.urandom(n))
            left -= n


def show_tree(out, root, shown_root):
    """`ls -l`-like lines for root and every entry below it."""
    st = os.lstat(root)
    out.line("%s %10d  %s" % (stat.filemode(st.st_mode), st.st_size, shown_root))
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            shown = path.replace(root, shown_root, 1)
            out.line("%s %10d  %s" % (stat.filemode(st.st_mode), st.st_size, shown))


def show_file(out, path, shown):
    out.line("$ cat '%s'" % shown)
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError as e:
        out.note("cannot read it: %s" % e)
        return
    for line in text.split("\n"):
        if line:
            out.line(line)
    if not text.endswith("\n"):
        out.note("(no line feed at the end of the file)")


class Run:
    def __init__(self, args, out):
        self.out = out
        self.build = os.path.abspath(args.build)
        self.agent_bin = os.path.join(self.build, "qvrn-agent")
        self.devserver_bin = os.path.join(self.build, "tools", "devserver", "devserver")
        for binary in (self.agent_bin, self.devserver_bin):
            if not os.access(binary, os.X_OK):
                raise Failure(binary + " is missing: build first (scripts/build)")
        self.tmp = tempfile.mkdtemp(prefix="qvrn-protocol-")
        self.keep = args.keep
        self.home = os.path.join(self.tmp, "home")
        self.cloud = os.path.join(self.tmp, "cloud")
        self.files = os.path.join(self.tmp, "files")
        self.downloads = os.path.join(self.tmp, "Downloads")
        os.makedirs(self.home)
        self.agents = []
        self.clients = []
        self.devserver = None

    # Helpers -----------------------------------------------------------------------------

    def start_agent(self, *extra, instance="demo"):
        args = ["--instance", instance, *extra] if instance else list(extra)
        agent = Agent(self.agent_bin, self.home, self.out, args)
        self.agents.append(agent)
        return agent

    def connect(self, path, name=""):
        client = Client(path, self.out, name)
        self.clients.append(client)
        return client

    def greeted(self, path, name=""):
        client = self.connect(path, name)
        client.ok("hello", {"client": "record_examples", "clientVersion": "1"})
        return client

    def session_params(self, token=TOKEN, origin=None, device=DEVICE_ID):
        params = {
            "accessToken": token,
            "refreshToken": REFRESH,
            "apiOrigin": origin or self.devserver.origin,
        }
        if device is not None:
            params["deviceId"] = device
        return params

    def shown(self, path):
        return path

    def cleanup(self):
        for client in self.clients:
            client.close()
        for agent in self.agents:
            agent.kill()
        if self.devserver:
            self.devserver.stop()
        if self.keep:
            print("kept " + self.tmp, file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def check_no_secrets(self):
        texts = []
        for agent in self.agents:
            texts.extend(agent.stderr_lines)
            texts.extend(agent.stdout_lines)
        for folder, _, files in os.walk(self.tmp):
            if folder.startswith(self.cloud) or folder.startswith(self.files):
                continue
            for name in files:
                path = os.path.join(folder, name)
                if stat.S_ISREG(os.lstat(path).st_mode) and os.path.getsize(path) < MIB:
                    with open(path, "rb") as f:
                        texts.append(f.read().decode(errors="replace"))
        for secret in SECRETS:
            if any(secret in text for text in texts):
                raise Failure("a session token reached a log line or a file")

    # The run -----------------------------------------------------------------------------

    def run(self):
        out = self.out
        out.note("temporary folder: " + self.tmp)
        out.note("session tokens: throw-away JWT-shaped tokens that only this run's devserver accepts")
        self.prepare_files()
        self.devserver = DevServer(self.devserver_bin, self.cloud)
        out.note("devserver: " + self.devserver.origin)

        self.section_version()
        agent = self.start_agent()
        ready = agent.first_stdout_line()
        sock = ready["data"]["endpoint"]
        self.section_start(agent, ready, sock)
        self.section_already_running(sock)
        self.section_fallback_socket()
        self.section_unsafe_folder()
        self.section_peer_check()
        self.section_envelope(sock)
        self.section_line_too_long(sock)
        c = self.greeted(sock)
        self.section_status(c)
        self.section_uploads_without_session(c)
        self.section_session(c, sock)
        self.section_bandwidth(c)
        self.section_transfer_control(c)
        self.section_upload_params(c)
        self.section_upload_run(c)
        self.section_upload_errors(c)
        self.section_upload_failure(c)
        self.section_upload_cancel(c)
        agent = self.section_upload_restart(c, agent, sock)
        c = self.clients[-1]
        self.section_upload_journal_unwritable()
        self.section_download_params(c)
        self.section_download_run(c)
        self.section_download_more(c)
        self.section_download_network(c)
        self.section_download_discard(c)
        self.section_shutdown(c, agent, sock)
        self.section_log(agent)
        self.check_no_secrets()
        out.note("no session token appears in the agent's log or in the files it wrote")
        schema = out.schema
        if schema.failures:
            for failure in schema.failures:
                print("record_examples: not in the schema: " + failure, file=sys.stderr)
            raise Failure("%d of the %d lines the agent sent do not validate against "
                          "docs/protocol.schema.json" % (len(schema.failures), schema.checked))
        print("record_examples: all %d lines the agent sent validate against the strict schema"
              % schema.checked, file=sys.stderr)

    def prepare_files(self):
        write_random(os.path.join(self.files, "photo.raw"), 24 * MIB + 12345)
        write_random(os.path.join(self.files, "second.raw"), 12 * MIB)
        write_random(os.path.join(self.files, "third.raw"), 12 * MIB)
        open(os.path.join(self.files, "empty.txt"), "wb").close()
        served = os.path.join(self.cloud, "files")
        write_random(os.path.join(served, "photos", "IMG_0001.JPG"), 20 * MIB + 4321)
        write_random(os.path.join(served, "photos", "img_0001.jpg"), 1 * MIB)
        with open(os.path.join(served, "notes.txt"), "wb") as f:
            f.write(b"hello\n")
        write_random(os.path.join(served, "big.bin"), 48 * MIB)

    def section_version(self):
        self.out.section("version")
        result = subprocess.run([self.agent_bin, "--version"], capture_output=True, timeout=TIMEOUT)
        self.out.line("$ qvrn-agent --version")
        self.out.line(result.stdout.decode().rstrip("\n"))
        self.out.note("exit code %d" % result.returncode)
        result = subprocess.run([self.agent_bin, "--instance", "Demo"], capture_output=True, timeout=TIMEOUT)
        self.out.line("$ qvrn-agent --instance Demo")
        for line in result.stderr.decode().splitlines():
            self.out.line(line)
        self.out.note("exit code %d" % result.returncode)

    def section_start(self, agent, ready, sock):
        out = self.out
        out.section("start: standard output, socket folder")
        out.line("$ HOME=%s qvrn-agent --instance demo" % self.home)
        out.line(agent.stdout_lines[0])
        folder = os.path.dirname(sock)
        for path in (folder, sock):
            st = os.lstat(path)
            out.line("%s uid=%d  %s" % (stat.filemode(st.st_mode), st.st_uid, path))
        out.note("socket path length: %d bytes" % len(sock.encode()))

    def section_already_running(self, sock):
        out = self.out
        out.section("a second agent for the same instance")
        second = self.start_agent()
        line = second.first_stdout_line()
        code = second.wait()
        out.line("$ HOME=%s qvrn-agent --instance demo" % self.home)
        out.line(second.stdout_lines[0])
        for text in second.stderr_lines:
            out.line(text)
        out.note("exit code %d" % code)
        if line["event"] != "alreadyRunning" or code != 3:
            raise Failure("a second agent did not report alreadyRunning")

    def section_fallback_socket(self):
        out = self.out
        out.section("socket path fallback when the home folder is too deep")
        deep = os.path.join(self.tmp, "a-home-folder-whose-path-is-deep-enough-to-push-the-socket-path-past-103-bytes")
        os.makedirs(deep)
        data = os.path.join(self.tmp, "deep-data")
        # The fallback folder is shared by every agent of this user: a name of its own.
        instance = "deep-%d" % os.getpid()
        agent = Agent(self.agent_bin, deep, out, ["--instance", instance, "--data-dir", data])
        self.agents.append(agent)
        ready = agent.first_stdout_line()
        path = ready["data"]["endpoint"]
        out.line("$ HOME=%s qvrn-agent --instance %s --data-dir %s" % (deep, instance, data))
        out.line(agent.stdout_lines[0])
        st = os.lstat(os.path.dirname(path))
        out.line("%s uid=%d  %s" % (stat.filemode(st.st_mode), st.st_uid, os.path.dirname(path)))
        client = self.greeted(path)
        client.ok("shutdown")
        client.drain(0.3)
        out.note("exit code %d" % agent.wait())

    def section_unsafe_folder(self):
        out = self.out
        out.section("a socket folder that other users could open")
        home = os.path.join(self.tmp, "open-home")
        run = os.path.join(home, "Library", "Application Support", "Quorvelle", "run")
        os.makedirs(run)
        os.chmod(run, 0o755)
        agent = Agent(self.agent_bin, home, out, ["--instance", "open"])
        self.agents.append(agent)
        code = agent.wait()
        st = os.lstat(run)
        out.line("%s uid=%d  %s" % (stat.filemode(st.st_mode), st.st_uid, run))
        out.line("$ HOME=%s qvrn-agent --instance open" % home)
        for text in agent.stderr_lines:
            out.line(text)
        out.note("exit code %d" % code)
        if code != 1:
            raise Failure("an agent started with an open socket folder")

    def section_peer_check(self):
        """An agent of another user (nobody) refuses this user's connection. Needs root,
        since only root may start a process as another user and reach its private folder."""
        out = self.out
        out.section("a connection from another user")
        if os.geteuid() != 0:
            out.note("skipped: recording the peer check needs root")
            return
        nobody = 65534
        os.chmod(self.tmp, 0o711)
        home = os.path.join(self.tmp, "nobody-home")
        os.makedirs(home)
        os.chown(home, nobody, nobody)
        os.chmod(home, 0o700)

        def become_nobody():
            os.setgid(nobody)
            os.setgroups([])
            os.setuid(nobody)

        env = dict(os.environ, HOME=home)
        proc = subprocess.Popen(
            [self.agent_bin, "--instance", "other-user"],
            env=env,
            cwd="/",
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=become_nobody,
        )
        try:
            first = proc.stdout.readline().decode()
            if first:
                out.schema.stdout(first.rstrip("\n"))
            ready = json.loads(first or "null")
            if not ready:
                raise Failure("the agent of user nobody did not start: " + proc.stderr.read().decode())
            path = ready["data"]["endpoint"]
            out.line("$ HOME=%s qvrn-agent --instance other-user   # as user nobody (uid %d)" % (home, nobody))
            out.line(json.dumps(ready, separators=(",", ":")))
            out.note("this client runs as uid %d" % os.geteuid())
            c = Client(path, out)
            out.line("(connected; the agent closes the connection before anything is sent)")
            if c.receive() is not None:
                raise Failure("the agent of another user answered")
            c.close()
        finally:
            proc.terminate()
            try:
                _, err = proc.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
        out.note("the other agent's standard error:")
        for text in err.decode(errors="replace").splitlines():
            out.line(text)
        os.chmod(self.tmp, 0o700)

    def section_envelope(self, sock):
        out = self.out
        out.section("envelope errors and the hello gate (a fresh connection)")
        c = self.connect(sock)
        raws = [
            '{"v":1,"id":7,"method":"status"}',
            "this is not JSON",
            "[1,2,3]",
            '{"v":2,"id":7,"method":"hello"}',
            '{"v":2,"method":"hello"}',
            '{"v":1,"id":-1,"method":"hello"}',
            '{"v":1,"id":"7","method":"hello"}',
            '{"v":1,"id":8}',
            '{"v":1,"id":9,"method":"hello","params":[]}',
            '{"v":1,"id":10,"method":"Hello"}',
            '{"v":1,"id":11,"method":"hello","params":{"protocolVersion":2}}',
            '{"v":1,"id":12,"method":"hello","params":{"client":"' + "x" * 201 + '"}}',
        ]
        for raw in raws:
            c.send_raw((raw + "\n").encode())
            c.receive()
        c.send_raw(b'{"v":1,"id":13,\x00"method":"hello"}\n', shown='{"v":1,"id":13,<NUL byte>"method":"hello"}')
        c.receive()
        out.note("a blank line gets no answer; CR LF line ends work like LF")
        c.send_raw(b"\n", shown="")
        c.send_raw(
            b'{"v":1,"id":14,"method":"hello","params":{"client":"record_examples","clientVersion":"1"}}\r\n',
            shown='{"v":1,"id":14,"method":"hello","params":{"client":"record_examples","clientVersion":"1"}}<CR>',
        )
        c.receive()
        c.call("status", id=18446744073709551615)
        out.note("the last request, without a final line feed, is answered when the client ends its output")
        c.send_raw(b'{"v":1,"id":15,"method":"status"}', shown='{"v":1,"id":15,"method":"status"}<no line feed, then end of output>')
        c.sock.shutdown(socket.SHUT_WR)
        c.receive()
        c.receive()
        c.close()

    def section_line_too_long(self, sock):
        out = self.out
        out.section("a line longer than 65536 bytes")
        c = self.connect(sock)
        c.send_raw(b"x" * 65537, shown="xxxx…(65537 bytes without a line feed)")
        c.receive()
        c.receive()
        c.close()

    def section_status(self, c):
        self.out.section("hello and status")
        # hello was sent by greeted(); show it once more with every field.
        c.ok("hello", {"client": "record_examples", "clientVersion": "1", "protocolVersion": 1})
        c.ok("status")

    def section_uploads_without_session(self, c):
        self.out.section("uploads before a session is set")
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "noSession")
        c.ok("listUploads")

    def section_session(self, c, sock):
        out = self.out
        out.section("setSession errors")
        good = self.session_params()
        cases = [
            {k: v for k, v in good.items() if k != "accessToken"},
            dict(good, accessToken=""),
            dict(good, accessToken="two words"),
            dict(good, refreshToken="r" * 16385),
            dict(good, apiOrigin="http://example.com"),
            dict(good, apiOrigin="https://api.example.com/v1"),
            dict(good, deviceId=42),
            dict(good, deviceId="123e4567e89b12d3a456426614174000"),
        ]
        for params in cases:
            c.error("setSession", params, "invalidParams")

        out.section("setSession and clearSession (two clients)")
        other = self.greeted(sock, name="[client 2] ")
        out.note("a session without deviceId: uploads refuse to start")
        c.ok("setSession", self.session_params(device=None))
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "noSession")
        upper = self.devserver.origin.upper() + "/"
        c.ok("setSession", self.session_params(origin=upper, device=DEVICE_ID.upper()))
        other.until_event("sessionChanged")
        other.until_event("sessionChanged")
        c.ok("status")
        c.ok("clearSession")
        other.until_event("sessionChanged")
        c.ok("status")
        c.ok("setSession", self.session_params())
        other.until_event("sessionChanged")
        other.close()

    def section_bandwidth(self, c):
        self.out.section("setBandwidthLimit")
        c.error("setBandwidthLimit", {}, "invalidParams")
        c.error("setBandwidthLimit", {"downloadBytesPerSec": 1.5}, "invalidParams")
        c.error("setBandwidthLimit", {"uploadBytesPerSec": 10000000001}, "invalidParams")
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 1048576})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 2000000, "downloadBytesPerSec": None})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0, "downloadBytesPerSec": 0})

    def section_transfer_control(self, c):
        self.out.section("pauseAll and resumeAll with nothing to do")
        c.ok("pauseAll")
        c.ok("resumeAll")

    def section_upload_params(self, c):
        self.out.section("startUpload parameter errors")
        photo = os.path.join(self.files, "photo.raw")
        base = {"path": photo, "projectId": PROJECT_ID}
        cases = [
            {"projectId": PROJECT_ID},
            dict(base, path="photo.raw"),
            dict(base, path=7),
            {"path": photo},
            dict(base, projectId="0f8fad5bd9cb469fa16570867728950e"),
            dict(base, taskId=PROJECT_ID, folderId=PROJECT_ID),
            dict(base, concurrency=17),
            dict(base, fileName="   "),
            dict(base, mimeType="image/\tx"),
            dict(base, partBytes=5242879),
            dict(base, uploadSessionId="short"),
            dict(base, keepName="yes"),
        ]
        for params in cases:
            c.error("startUpload", params, "invalidParams")
        for name in ("pauseUpload", "resumeUpload", "cancelUpload"):
            c.error(name, {"uploadId": "ABC"}, "invalidParams")
        c.error("pauseUpload", {}, "invalidParams")
        self.out.section("startUpload refused by the file")
        c.error("startUpload", dict(base, path=os.path.join(self.files, "missing.raw")), "sourceUnreadable")
        c.error("startUpload", dict(base, path=self.files), "sourceUnreadable")
        c.error("startUpload", dict(base, path=os.path.join(self.files, "empty.txt")), "invalidParams")
        c.error("startUpload", dict(base, path="/"), "sourceUnreadable")

    def journal_folder(self):
        return os.path.join(self.home, "Library", "Application Support", "Quorvelle", "agent-demo", "uploads")

    def section_upload_run(self, c):
        out = self.out
        photo = os.path.join(self.files, "photo.raw")
        out.section("an upload: start, pause, journal, list, resume, complete")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 4000000})
        started = c.ok(
            "startUpload",
            {
                "path": photo,
                "projectId": PROJECT_ID,
                "partBytes": 5242880,
                "concurrency": 2,
                "mimeType": "application/octet-stream",
                "uploadSessionId": "demo-session-1",
            },
        )
        uid = started["uploadId"]
        c.until(lambda m: m.get("event") == "uploadProgress" and m["data"]["partsDone"] >= 1, what="a part")
        c.ok("pauseUpload", {"uploadId": uid})
        c.until_event("uploadState", state="paused", uploadId=uid)
        c.ok("pauseUpload", {"uploadId": uid})
        c.error("pauseUpload", {"uploadId": "ffffffff"}, "uploadNotFound")

        out.section("the upload journal of a paused upload")
        folder = self.journal_folder()
        show_tree(out, folder, folder)
        show_file(out, os.path.join(folder, uid + ".json"), os.path.join(folder, uid + ".json"))
        show_file(out, os.path.join(folder, uid + ".parts"), os.path.join(folder, uid + ".parts"))

        out.section("listUploads, resumeUpload and completion")
        c.ok("listUploads")
        c.ok("resumeUpload", {"uploadId": uid})
        c.error("resumeUpload", {"uploadId": uid}, "uploadBusy")
        c.ok("listUploads")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        c.until_event("uploadState", state="completed", uploadId=uid, timeout=60)
        c.drain(0.3)
        assembled = None
        for item in os.listdir(os.path.join(self.cloud, "uploads")):
            candidate = os.path.join(self.cloud, "uploads", item, "assembled")
            if os.path.exists(candidate) and os.path.getsize(candidate) == os.path.getsize(photo):
                assembled = candidate
        if assembled is None or sha256(assembled) != sha256(photo):
            raise Failure("the assembled upload differs from the source")
        out.note("sha256 of the source and of the file the devserver assembled: " + sha256(photo))
        out.note("the journal is gone: %s" % sorted(os.listdir(folder)))

    def section_upload_errors(self, c):
        out = self.out
        out.section("resumeUpload refusals: another account, another origin, a changed file")
        second = os.path.join(self.files, "second.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.ok("pauseUpload", {"uploadId": uid})
        c.until_event("uploadState", state="paused", uploadId=uid)
        c.ok("setSession", self.session_params(token=OTHER_USER_TOKEN))
        c.error("resumeUpload", {"uploadId": uid}, "sessionMismatch")
        c.ok("listUploads")
        c.ok("setSession", self.session_params(origin="http://localhost:%d" % self.devserver.port))
        c.error("resumeUpload", {"uploadId": uid}, "sessionMismatch")
        c.ok("setSession", self.session_params())
        os.utime(second, (time.time() + 5, time.time() + 5))
        c.error("resumeUpload", {"uploadId": uid}, "sourceChanged")
        c.ok("cancelUpload", {"uploadId": uid})
        c.until_event("uploadState", state="cancelled", uploadId=uid)

    def section_upload_failure(self, c):
        out = self.out
        out.section("an upload that fails (the service refuses the token), then resumes")
        third = os.path.join(self.files, "third.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        c.ok("setSession", self.session_params(token=WRONG_TOKEN))
        uid = c.ok("startUpload", {"path": third, "projectId": PROJECT_ID})["uploadId"]
        c.until_event("uploadState", state="failed", uploadId=uid)
        c.drain(0.2)
        c.ok("listUploads")
        c.ok("setSession", self.session_params())
        c.ok("resumeUpload", {"uploadId": uid})
        c.until_event("uploadState", state="completed", uploadId=uid, timeout=60)
        c.drain(0.2)

    def section_upload_cancel(self, c):
        out = self.out
        out.section("cancelUpload of a running upload, and pauseUpload while it is cancelled")
        second = os.path.join(self.files, "second.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=uid)
        cancel_id, cancel_line = c.request_line("cancelUpload", {"uploadId": uid})
        pause_id, pause_line = c.request_line("pauseUpload", {"uploadId": uid})
        c.send_raw((cancel_line + "\n" + pause_line + "\n").encode(), shown=cancel_line + "\n> " + pause_line)
        c.answer(cancel_id)
        c.answer(pause_id)
        c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)

        out.section("resumeUpload while the upload is still pausing")
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=uid)
        pause_id, pause_line = c.request_line("pauseUpload", {"uploadId": uid})
        resume_id, resume_line = c.request_line("resumeUpload", {"uploadId": uid})
        c.send_raw((pause_line + "\n" + resume_line + "\n").encode(), shown=pause_line + "\n> " + resume_line)
        c.answer(pause_id)
        c.answer(resume_id)
        c.until_event("uploadState", state="uploading", uploadId=uid)
        c.ok("cancelUpload", {"uploadId": uid})
        c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)

    def section_upload_restart(self, c, agent, sock):
        out = self.out
        out.section("uploads across an agent restart: paused stays paused, running becomes interrupted")
        second = os.path.join(self.files, "second.raw")
        third = os.path.join(self.files, "third.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        paused = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.ok("pauseUpload", {"uploadId": paused})
        c.until_event("uploadState", state="paused", uploadId=paused)
        running = c.ok("startUpload", {"path": third, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=running)
        c.ok("shutdown")
        c.drain(0.5)
        code = agent.wait()
        out.note("exit code %d" % code)
        agent = self.start_agent()
        agent.first_stdout_line()
        out.line(agent.stdout_lines[0])
        c = self.greeted(sock)
        c.ok("listUploads")
        c.ok("setSession", self.session_params())
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        c.ok("listUploads")
        out.note("resumeAll resumes the paused upload and leaves the interrupted one alone")
        c.ok("resumeAll")
        c.until_event("uploadProgress", uploadId=paused)
        c.ok("pauseAll")
        c.until_event("uploadState", state="paused", uploadId=paused)
        c.ok("resumeAll")
        c.until_event("uploadProgress", uploadId=paused)
        out.note("clearSession pauses every upload first")
        c.ok("clearSession")
        c.until_event("uploadState", state="paused", uploadId=paused)
        c.ok("setSession", self.session_params())
        out.note("pauseUpload of an interrupted upload marks it paused in its journal")
        c.ok("pauseUpload", {"uploadId": running})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        for uid in (paused, running):
            c.ok("cancelUpload", {"uploadId": uid})
            c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)
        return agent

    def section_upload_journal_unwritable(self):
        out = self.out
        out.section("an agent whose data folder cannot be created")
        blocker = os.path.join(self.tmp, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("a file where the data folder should be\n")
        data = os.path.join(blocker, "agent")
        agent = self.start_agent("--data-dir", data, instance="nodata")
        ready = agent.first_stdout_line()
        out.line("$ HOME=%s qvrn-agent --instance nodata --data-dir %s" % (self.home, data))
        out.line(agent.stdout_lines[0])
        c = self.greeted(ready["data"]["endpoint"])
        c.ok("setSession", self.session_params())
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "uploadUnavailable")
        c.ok("shutdown")
        c.drain(0.3)
        agent.wait()

    def file_entry(self, id, name, size, relative, **extra):
        entry = {"id": id, "url": self.devserver.origin + "/files/" + name, "size": size, "relativePath": relative}
        entry.update(extra)
        return entry

    def section_download_params(self, c):
        out = self.out
        out.section("downloadStart parameter errors")
        good = self.file_entry("a", "notes.txt", 6, "notes.txt")
        target = self.downloads
        cases = [
            {"targetDir": "Downloads", "files": [good]},
            {"targetDir": target, "connections": 0, "files": [good]},
            {"targetDir": target, "more": "no", "files": [good]},
            {"targetDir": target, "files": {}},
            {"targetDir": target, "files": []},
            {"targetDir": target, "files": [dict(good, id="a%d" % i) for i in range(501)]},
            {"targetDir": target, "files": ["notes.txt"]},
            {"targetDir": target, "files": [dict(good, id="a.b")]},
            {"targetDir": target, "files": [dict(good, url="http://example.com/notes.txt")]},
            {"targetDir": target, "files": [dict(good, size=-1)]},
            {"targetDir": target, "files": [dict(good, size=1125899906842625)]},
            {"targetDir": target, "files": [dict(good, relativePath=7)]},
            {"targetDir": target, "files": [dict(good, relativePath="a//b")]},
            {"targetDir": target, "files": [dict(good, relativePath="a/../b")]},
            {"targetDir": target, "files": [dict(good, relativePath="C:notes.txt")]},
            {"targetDir": target, "files": [dict(good, relativePath="\\notes.txt")]},
            {"targetDir": target, "files": [dict(good, relativePath="/".join(["d"] * 33))]},
            {"targetDir": target, "files": [dict(good, contentVersion="v" * 1025)]},
            {"targetDir": target, "files": [good], "overwrite": 1},
            {"targetDir": target, "files": [good, dict(good, relativePath="other.txt")]},
        ]
        for params in cases:
            c.error("downloadStart", params, "invalidParams")
        c.error("downloadAdd", {"files": [good]}, "invalidParams")
        c.error("downloadPause", {"jobId": ""}, "invalidParams")
        c.error("downloadStatus", {"jobId": 5}, "invalidParams")
        c.error("downloadPause", {"jobId": "dl-99"}, "unknownJob")

    def section_download_run(self, c):
        out = self.out
        out.section("a download job: start, pause, partial files, resume, done")
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 8000000})
        files = [
            self.file_entry("a", "photos/IMG_0001.JPG", 20 * MIB + 4321, "Photos/IMG_0001.JPG", contentVersion="7"),
            self.file_entry("b", "photos/img_0001.jpg", 1 * MIB, "photos/img_0001.jpg"),
            self.file_entry("c", "notes.txt", 6, "notes.txt"),
        ]
        job = c.ok("downloadStart", {"targetDir": self.downloads, "connections": 2, "files": files})["jobId"]
        journal = os.path.join(self.downloads, "Photos", "IMG_0001.JPG.qvpart.json")
        c.until(lambda m: m.get("event") == "downloadProgress" and os.path.exists(journal), what="a chunk")
        c.ok("downloadPause", {"jobId": job})
        c.until_event("downloadState", state="paused", jobId=job)
        c.ok("downloadPause", {"jobId": job})

        out.section("partial files and the download journal of a paused job")
        show_tree(out, self.downloads, self.downloads)
        show_file(out, journal, journal)

        out.section("downloadStatus, downloadResume, the end of the job")
        c.ok("downloadStatus", {"jobId": job})
        c.ok("downloadResume", {"jobId": job})
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 0})
        c.until_event("downloadJob", jobId=job, timeout=60)
        c.drain(0.3)
        show_tree(out, self.downloads, self.downloads)
        served = os.path.join(self.cloud, "files", "photos", "IMG_0001.JPG")
        landed = os.path.join(self.downloads, "Photos", "IMG_0001.JPG")
        if sha256(served) != sha256(landed):
            raise Failure("the downloaded file differs from the served one")
        out.note("sha256 of the served file and of the downloaded one: " + sha256(landed))
        try:
            mark = os.getxattr(landed, "user.com.apple.quarantine").decode()
            out.line("$ getfattr -n user.com.apple.quarantine '%s'" % landed)
            out.line("user.com.apple.quarantine=\"%s\"" % mark)
        except OSError as e:
            out.note("no quarantine attribute readable here: %s" % e)
        c.error("downloadPause", {"jobId": job}, "jobEnded")
        c.error("downloadResume", {"jobId": job}, "jobEnded")
        c.ok("downloadCancel", {"jobId": job})

    def section_download_more(self, c):
        out = self.out
        out.section("the same files again (skipped), a missing file (failed)")
        files = [
            self.file_entry("c", "notes.txt", 6, "notes.txt"),
            self.file_entry("gone", "photos/IMG_0404.JPG", 1000, "photos/IMG_0404.JPG"),
        ]
        job = c.ok("downloadStart", {"targetDir": self.downloads, "files": files})["jobId"]
        c.until_event("downloadJob", jobId=job)

        out.section("a job that takes files in batches (more), and downloadAdd errors")
        target = os.path.join(self.downloads, "batches")
        job = c.ok("downloadStart", {"targetDir": target, "more": True, "files": []})["jobId"]
        first = self.file_entry("n1", "notes.txt", 6, "one/notes.txt")
        c.ok("downloadAdd", {"jobId": job, "more": True, "files": [first]})
        c.error("downloadAdd", {"jobId": job, "more": True, "files": [first]}, "invalidParams")
        c.ok("downloadAdd", {"jobId": job, "files": [self.file_entry("n2", "notes.txt", 6, "two/notes.txt")]})
        c.until_event("downloadJob", jobId=job)
        c.error("downloadAdd", {"jobId": job, "files": [self.file_entry("n3", "notes.txt", 6, "three.txt")]}, "invalidParams")

        out.section("at most four jobs at once; downloadCancel; downloadStatus of every job")
        open_jobs = []
        for i in range(4):
            open_jobs.append(c.ok("downloadStart", {"targetDir": target, "more": True, "files": []})["jobId"])
        c.error("downloadStart", {"targetDir": target, "more": True, "files": []}, "busy")
        c.ok("pauseAll")
        c.ok("resumeAll")
        for job in open_jobs:
            c.ok("downloadCancel", {"jobId": job})
            c.until_event("downloadJob", jobId=job)
        c.ok("status")
        c.ok("downloadStatus")

    def section_download_network(self, c):
        out = self.out
        out.section("the network goes away during a download and comes back")
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 6000000})
        entry = self.file_entry("big", "big.bin", 48 * MIB, "big.bin")
        job = c.ok("downloadStart", {"targetDir": self.downloads, "connections": 2, "files": [entry]})["jobId"]
        c.until(lambda m: m.get("event") == "downloadProgress" and m["data"]["bytesDone"] > 12 * MIB, what="progress")
        port = self.devserver.port
        out.note("the devserver is killed")
        self.devserver.proc.kill()
        self.devserver.proc.wait()
        c.until_event("networkState", online=False, timeout=30)
        c.ok("status")
        out.note("the devserver starts again on the same port")
        self.devserver = DevServer(self.devserver_bin, self.cloud, port)
        c.until_event("networkState", online=True, timeout=30)
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 0})
        c.until_event("downloadJob", jobId=job, timeout=60)
        c.drain(0.2)
        if sha256(os.path.join(self.cloud, "files", "big.bin")) != sha256(os.path.join(self.downloads, "big.bin")):
            raise Failure("big.bin differs after the outage")
        out.note("big.bin arrived whole (sha256 matches)")

    def section_download_discard(self, c):
        out = self.out
        out.section("downloadCancel with discard: the job's partial files and journals go")
        target = os.path.join(self.downloads, "discard")
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 8000000})
        entry = self.file_entry("d", "photos/IMG_0001.JPG", 20 * MIB + 4321, "IMG_0001.JPG")
        job = c.ok("downloadStart", {"targetDir": target, "connections": 2, "files": [entry]})["jobId"]
        journal = os.path.join(target, "IMG_0001.JPG.qvpart.json")
        c.until(lambda m: m.get("event") == "downloadProgress" and os.path.exists(journal), what="a chunk")
        show_tree(out, target, target)
        c.error("downloadCancel", {"jobId": job, "discard": "yes"}, "invalidParams")
        c.ok("downloadCancel", {"jobId": job, "discard": True})
        end = c.until_event("downloadJob", jobId=job)
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 0})
        if end["data"].get("discarded", 0) < 2 or os.listdir(target):
            raise Failure("the discard left %s" % os.listdir(target))
        show_tree(out, target, target)

    def section_shutdown(self, c, agent, sock):
        out = self.out
        out.section("shutdown (two clients)")
        other = self.greeted(sock, name="[client 2] ")
        c.ok("shutdown")
        c.drain(0.5)
        other.drain(0.5)
        code = agent.wait()
        out.note("exit code %d; socket file still there: %s" % (code, os.path.exists(sock)))

    def section_log(self, agent):
        out = self.out
        out.section("standard error of the last agent")
        for line in agent.stderr_lines:
            out.line(line)
        out.section("standard error of the first agent")
        for line in self.agents[0].stderr_lines:
            out.line(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    stream = open(args.out, "w") if args.out else sys.stdout
    run = None
    try:
        run = Run(args, Out(stream))
        run.run()
    except Failure as e:
        print("record_examples: " + str(e), file=sys.stderr)
        return 1
    finally:
        if run:
            run.cleanup()
        if args.out:
            stream.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
