"""The sections on hello, status, the session and the bandwidth limit."""

import os

from examples_fixtures import DEVICE_ID, PROJECT_ID


class SessionSections:
    """Run's sections on hello, status, the session and the bandwidth limit (mixed into Run)."""

    def section_status(self, c):
        self.out.section("hello and status")
        # hello was sent by greeted(); show it once more with every field.
        c.ok("hello", {"client": "record_examples", "clientVersion": "1", "protocolVersion": 1})
        c.ok("status")

    def section_uploads_without_session(self, c):
        self.out.section("uploads before a session is set")
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "noSession")
        c.ok("listUploads")

    def section_session(self, c, sock):
        out = self.out
        out.section("setSession errors")
        good = self.session_params()
        cases = [
            {k: v for k, v in good.items() if k != "accessToken"},
            dict(good, accessToken=""),
            dict(good, accessToken="two words"),
            dict(good, refreshToken="r" * 16385),
            dict(good, apiOrigin="http://example.com"),
            dict(good, apiOrigin="https://api.example.com/v1"),
            dict(good, deviceId=42),
            dict(good, deviceId="123e4567e89b12d3a456426614174000"),
        ]
        for params in cases:
            c.error("setSession", params, "invalidParams")

        out.section("setSession and clearSession (two clients)")
        other = self.greeted(sock, name="[client 2] ")
        out.note("a session without deviceId: uploads refuse to start")
        c.ok("setSession", self.session_params(device=None))
        c.error("startUpload", {"path": os.path.join(self.files, "photo.raw"), "projectId": PROJECT_ID}, "noSession")
        upper = self.devserver.origin.upper() + "/"
        c.ok("setSession", self.session_params(origin=upper, device=DEVICE_ID.upper()))
        other.until_event("sessionChanged")
        other.until_event("sessionChanged")
        c.ok("status")
        c.ok("clearSession")
        other.until_event("sessionChanged")
        c.ok("status")
        c.ok("setSession", self.session_params())
        other.until_event("sessionChanged")
        other.close()

    def section_bandwidth(self, c):
        self.out.section("setBandwidthLimit")
        c.error("setBandwidthLimit", {}, "invalidParams")
        c.error("setBandwidthLimit", {"downloadBytesPerSec": 1.5}, "invalidParams")
        c.error("setBandwidthLimit", {"uploadBytesPerSec": 10000000001}, "invalidParams")
        c.ok("setBandwidthLimit", {"downloadBytesPerSec": 1048576})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 2000000, "downloadBytesPerSec": None})
        c.ok("setBandwidthLimit", {"uploadBytesPerSec": 0, "downloadBytesPerSec": 0})

    def section_transfer_control(self, c):
        self.out.section("pauseAll and resumeAll with nothing to do")
        c.ok("pauseAll")
        c.ok("resumeAll")
