"""The sections on uploads: parameter errors, a run with its journal, refusals, a failure,
cancelling, an agent restart, and an agent without its data folder."""

import os
import time

from examples_files import sha256, show_file, show_tree
from examples_fixtures import OTHER_USER_TOKEN, PROJECT_ID, WRONG_TOKEN, Failure


class UploadSections:
    """Run's sections on uploads (mixed into Run, whose folders and helpers they use)."""

    def section_upload_params(self, c):
        self.out.section("startUpload parameter errors")
        photo = os.path.join(self.files, "photo.raw")
        base = {"path": photo, "projectId": PROJECT_ID}
        cases = [
            {"projectId": PROJECT_ID},
            dict(base, path="photo.raw"),
            dict(base, path=7),
            {"path": photo},
            dict(base, projectId="0f8fad5bd9cb469fa16570867728950e"),
            dict(base, taskId=PROJECT_ID, folderId=PROJECT_ID),
            dict(base, concurrency=17),
            dict(base, fileName="   "),
            dict(base, mimeType="image/\tx"),
            dict(base, partBytes=5242879),
            dict(base, uploadSessionId="short"),
            dict(base, keepName="yes"),
        ]
        for params in cases:
            c.error("startUpload", params, "invalidParams")
        for name in ("pauseUpload", "resumeUpload", "cancelUpload"):
            c.error(name, {"uploadId": "ABC"}, "invalidParams")
        c.error("pauseUpload", {}, "invalidParams")
        self.out.section("startUpload refused by the file")
        c.error("startUpload", dict(base, path=os.path.join(self.files, "missing.raw")), "sourceUnreadable")
        c.error("startUpload", dict(base, path=self.files), "sourceUnreadable")
        c.error("startUpload", dict(base, path=os.path.join(self.files, "empty.txt")), "invalidParams")
        c.error("startUpload", dict(base, path="/"), "sourceUnreadable")

    def journal_folder(self):
        return os.path.join(self.home, "Library", "Application Support", "Quorvelle", "agent-demo", "uploads")

    def section_upload_run(self, c):
        out = self.out
        photo = os.path.join(self.files, "photo.raw")
        out.section("an upload: start, pause, journal, list, resume, complete")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 4000000})
        started = c.ok(
            "startUpload",
            {
                "path": photo,
                "projectId": PROJECT_ID,
                "partBytes": 5242880,
                "concurrency": 2,
                "mimeType": "application/octet-stream",
                "uploadSessionId": "demo-session-1",
            },
        )
        uid = started["uploadId"]
        c.until(lambda m: m.get("event") == "uploadProgress" and m["data"]["partsDone"] >= 1, what="a part")
        c.ok("pauseUpload", {"uploadId": uid})
        c.until_event("uploadState", state="paused", uploadId=uid)
        c.ok("pauseUpload", {"uploadId": uid})
        c.error("pauseUpload", {"uploadId": "ffffffff"}, "uploadNotFound")

        out.section("the upload journal of a paused upload")
        folder = self.journal_folder()
        show_tree(out, folder, folder)
        show_file(out, os.path.join(folder, uid + ".json"), os.path.join(folder, uid + ".json"))
        show_file(out, os.path.join(folder, uid + ".parts"), os.path.join(folder, uid + ".parts"))

        out.section("listUploads, resumeUpload and completion")
        c.ok("listUploads")
        c.ok("resumeUpload", {"uploadId": uid})
        c.error("resumeUpload", {"uploadId": uid}, "uploadBusy")
        c.ok("listUploads")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        c.until_event("uploadState", state="completed", uploadId=uid, timeout=60)
        c.drain(0.3)
        assembled = None
        for item in os.listdir(os.path.join(self.cloud, "uploads")):
            candidate = os.path.join(self.cloud, "uploads", item, "assembled")
            if os.path.exists(candidate) and os.path.getsize(candidate) == os.path.getsize(photo):
                assembled = candidate
        if assembled is None or sha256(assembled) != sha256(photo):
            raise Failure("the assembled upload differs from the source")
        out.note("sha256 of the source and of the file the devserver assembled: " + sha256(photo))
        out.note("the journal is gone: %s" % sorted(os.listdir(folder)))

    def section_upload_errors(self, c):
        out = self.out
        out.section("resumeUpload refusals: another account, another origin, a changed file")
        second = os.path.join(self.files, "second.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.ok("pauseUpload", {"uploadId": uid})
        c.until_event("uploadState", state="paused", uploadId=uid)
        c.ok("setSession", self.session_params(token=OTHER_USER_TOKEN))
        c.error("resumeUpload", {"uploadId": uid}, "sessionMismatch")
        c.ok("listUploads")
        c.ok("setSession", self.session_params(origin="http://localhost:%d" % self.devserver.port))
        c.error("resumeUpload", {"uploadId": uid}, "sessionMismatch")
        c.ok("setSession", self.session_params())
        os.utime(second, (time.time() + 5, time.time() + 5))
        c.error("resumeUpload", {"uploadId": uid}, "sourceChanged")
        c.ok("cancelUpload", {"uploadId": uid})
        c.until_event("uploadState", state="cancelled", uploadId=uid)

    def section_upload_failure(self, c):
        out = self.out
        out.section("an upload that fails (the service refuses the token), then resumes")
        third = os.path.join(self.files, "third.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        c.ok("setSession", self.session_params(token=WRONG_TOKEN))
        uid = c.ok("startUpload", {"path": third, "projectId": PROJECT_ID})["uploadId"]
        c.until_event("uploadState", state="failed", uploadId=uid)
        c.drain(0.2)
        c.ok("listUploads")
        c.ok("setSession", self.session_params())
        c.ok("resumeUpload", {"uploadId": uid})
        c.until_event("uploadState", state="completed", uploadId=uid, timeout=60)
        c.drain(0.2)

    def section_upload_cancel(self, c):
        out = self.out
        out.section("cancelUpload of a running upload, and pauseUpload while it is cancelled")
        second = os.path.join(self.files, "second.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=uid)
        cancel_id, cancel_line = c.request_line("cancelUpload", {"uploadId": uid})
        pause_id, pause_line = c.request_line("pauseUpload", {"uploadId": uid})
        c.send_raw((cancel_line + "\n" + pause_line + "\n").encode(), shown=cancel_line + "\n> " + pause_line)
        c.answer(cancel_id)
        c.answer(pause_id)
        c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)

        out.section("resumeUpload while the upload is still pausing")
        uid = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=uid)
        pause_id, pause_line = c.request_line("pauseUpload", {"uploadId": uid})
        resume_id, resume_line = c.request_line("resumeUpload", {"uploadId": uid})
        c.send_raw((pause_line + "\n" + resume_line + "\n").encode(), shown=pause_line + "\n> " + resume_line)
        c.answer(pause_id)
        c.answer(resume_id)
        c.until_event("uploadState", state="uploading", uploadId=uid)
        c.ok("cancelUpload", {"uploadId": uid})
        c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)

    def section_upload_restart(self, c, agent, sock):
        out = self.out
        out.section("uploads across an agent restart: paused stays paused, running becomes interrupted")
        second = os.path.join(self.files, "second.raw")
        third = os.path.join(self.files, "third.raw")
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        paused = c.ok("startUpload", {"path": second, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.ok("pauseUpload", {"uploadId": paused})
        c.until_event("uploadState", state="paused", uploadId=paused)
        running = c.ok("startUpload", {"path": third, "projectId": PROJECT_ID, "partBytes": 5242880})["uploadId"]
        c.until_event("uploadProgress", uploadId=running)
        c.ok("shutdown")
        c.drain(0.5)
        code = agent.wait()
        out.note("exit code %d" % code)
        agent = self.start_agent()
        agent.first_stdout_line()
        out.line(agent.stdout_lines[0])
        c = self.greeted(sock)
        c.ok("listUploads")
        c.ok("setSession", self.session_params())
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 1000000})
        c.ok("listUploads")
        out.note("resumeAll resumes the paused upload and leaves the interrupted one alone")
        c.ok("resumeAll")
        c.until_event("uploadProgress", uploadId=paused)
        c.ok("pauseAll")
        c.until_event("uploadState", state="paused", uploadId=paused)
        c.ok("resumeAll")
        c.until_event("uploadProgress", uploadId=paused)
        out.note("clearSession pauses every upload first")
        c.ok("clearSession")
        c.until_event("uploadState", state="paused", uploadId=paused)
        c.ok("setSession", self.session_params())
        out.note("pauseUpload of an interrupted upload marks it paused in its journal")
        c.ok("pauseUpload", {"uploadId": running})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0})
        for uid in (paused, running):
            c.ok("cancelUpload", {"uploadId": uid})
            c.until_event("uploadState", state="cancelled", uploadId=uid)
        c.drain(0.2)
        return agent

    def section_upload_journal_unwritable(self):
        out = self.out
        out.section("an agent whose data folder cannot be created")
        blocker = os.path.join(self.tmp, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("a file where the data folder should be\n")
        data = os.path.join(blocker, "agent")
        agent = self.start_agent("--data-dir", data, instance="nodata")
        ready = agent.first_stdout_line()
        out.line("$ HOME=%s qvrn-agent --instance nodata --data-dir %s" % (self.home, data))
        out.line(agent.stdout_lines[0])
        c = self.greeted(ready["data"]["endpoint"])
        c.ok("setSession", self.session_params())
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "uploadUnavailable")
        c.ok("shutdown")
        c.drain(0.3)
        agent.wait()
