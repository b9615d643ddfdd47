"""The sections on starting the agent: its version, standard output and socket folder, a second
agent, the socket path fallback, an open socket folder, another user's connection, envelope
errors and an overlong line."""

import json
import os
import socket
import stat
import subprocess

from examples_client import Client
from examples_fixtures import TIMEOUT, Failure
from examples_processes import Agent


class StartSections:
    """Run's sections on starting the agent and on the envelope (mixed into Run, whose folders
    and helpers they use)."""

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
