"""The agent and devserver processes of a recording run."""

import json
import os
import signal
import subprocess
import threading

from examples_fixtures import DEVICE_ID, TIMEOUT, TOKEN, Failure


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
