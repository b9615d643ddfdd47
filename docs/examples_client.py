"""One recorded connection to the agent."""

import json
import queue
import socket
import threading
import time

from examples_fixtures import TIMEOUT, Failure
from examples_transcript import shorten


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
