"""The download rows: the agent's job through its socket, aria2c, curl, and the disk's (fio)
and the network's (net-N) limits, on one big file and on the file sets."""
import json
import os
import time

from harness import MIB, Failure
from processes import add_figures, run_measured, run_parallel, sha256_of

# The agent's download chunks: at least 8 MiB, whole MiB, at most 4,096 to a file. The network's
# limit fetches the same ranges.
CHUNK_MIN, CHUNK_STEP, CHUNK_MAX_COUNT = 8 * MIB, MIB, 4096


def ceil_div(a, b):
    return -(-a // b)


def chunk_ranges(size):
    """The byte ranges the agent splits a file of this size into, as (first, last)."""
    chunk = max(CHUNK_MIN, ceil_div(ceil_div(size, CHUNK_MAX_COUNT), CHUNK_STEP) * CHUNK_STEP)
    return [(first, min(size, first + chunk) - 1) for first in range(0, size, chunk)]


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


class DownloadRows:
    """Bench's download rows (mixed into Bench, whose servers, sources and rounds they use)."""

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
            figures = agent_download(agent, out, files, int(count))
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
            figures = agent_download(agent, out, files, int(count))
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
