"""The agent as a contender runs it: a real agent process and one client connection to it."""
import collections
import json
import os
import select
import socket
import stat
import subprocess
import time

from harness import Failure

CLK_TCK = os.sysconf("SC_CLK_TCK")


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
