"""A whole benchmark run: its sources and servers, every row in order, the machine it ran on;
and a run of the emulated link's rows alone."""
import datetime
import os
import platform
import shutil
import subprocess
import tempfile
import time

import leave_nothing
import real_link
from agent_client import Agent
from control_rows import ControlRows
from download_rows import DownloadRows
from harness import FULL, LIMITER_RATES, QUICK, UPLOADS_IN_FLIGHT, Failure, log
from https_rows import HttpsRows
from limiter_rows import LimiterRows
from processes import sha256_of, write_random
from rounds import alternate
from servers import Devserver, FileSet, Nginx, Pki
from upload_rows import UploadRows


class Bench(DownloadRows, UploadRows, HttpsRows, LimiterRows, ControlRows):
    """The sources, the servers and the agent every row shares, and the rows in order."""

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

    def rounds(self, title, contenders, one_run):
        return alternate(title, contenders, one_run, self.size["rounds"], self.fresh_dir)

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
