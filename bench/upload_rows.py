"""The upload rows: one big file by the agent and by parallel curl -T, and many small uploads
started at once by the agent and by curl -Z making the same service calls."""
import collections
import json
import os
import statistics
import time

from harness import DEVICE_ID, MIB, PROJECT_ID, TOKEN, UPLOADS_IN_FLIGHT, Failure
from processes import run_parallel, sha256_of


class UploadRows:
    """Bench's upload rows (mixed into Bench, whose servers, sources and rounds they use)."""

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
