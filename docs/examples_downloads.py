"""The sections on download jobs: parameter errors, a run with its partial files and journal,
skipped and failed files, batches, the job limit, a network outage and a discarding cancel."""

import os

from examples_files import sha256, show_file, show_tree
from examples_fixtures import MIB, Failure
from examples_processes import DevServer


class DownloadSections:
    """Run's sections on download jobs (mixed into Run, whose folders and helpers they use)."""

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
