"""The bandwidth limiter's rows: the rate achieved against the rate set, each way."""
import os
import shutil

from harness import LIMITER_RATES, PROJECT_ID, log


class LimiterRows:
    """Bench's limiter rows (mixed into Bench, whose agent and sources they use)."""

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
