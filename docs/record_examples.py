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
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from examples_client import Client  # noqa: E402
from examples_downloads import DownloadSections  # noqa: E402
from examples_files import write_random  # noqa: E402
from examples_fixtures import DEVICE_ID, MIB, REFRESH, SECRETS, TOKEN, Failure  # noqa: E402
from examples_processes import Agent, DevServer  # noqa: E402
from examples_session import SessionSections  # noqa: E402
from examples_start import StartSections  # noqa: E402
from examples_transcript import Out  # noqa: E402
from examples_uploads import UploadSections  # noqa: E402


class Run(StartSections, SessionSections, UploadSections, DownloadSections):
    """One recording: its temporary folder, the devserver, the agents and clients it started, and
    every section in the order the transcript shows them."""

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
