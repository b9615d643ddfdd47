"""The rows over HTTPS: the same downloads and uploads over TLS."""
from agent_client import Agent
from harness import log
from servers import trusting_namespace


class HttpsRows:
    """Bench's rows over HTTPS (mixed into Bench, with its download and upload rows)."""

    def https(self):
        """The same downloads and uploads over TLS, by an agent that trusts the throw-away CA
        through the system trust store it sees (a private mount namespace), and tools given
        that CA."""
        if self.pki is None:
            log(f"HTTPS skipped: {self.results['https']['skipped']}")
            return
        prefix, reason = trusting_namespace(self.pki.ca)
        if prefix is None:
            self.results["https"] = {"skipped": reason}
            log(f"HTTPS skipped: {reason}")
            return
        self.tls_agent = Agent(self.agent_binary, self.scratch, "tls-agent", prefix)
        self.tls_devserver = self.new_cloud(self.pki)
        log(f"HTTPS: nginx at {self.nginx.tls_origin}, devserver at {self.tls_devserver.origin}, "
            f"agent pid {self.tls_agent.pid} (in its own mount namespace)")
        https = {"downloads": {}}
        https["downloads"]["big"] = self.rounds(
            "https 1 file", ["agent-6", "aria2c-6", "agent-16", "aria2c-16", "curl"],
            lambda c, out: self.download_big(c, out, tls=True))
        fileset = self.file_sets["files"]
        https["downloads"]["files"] = self.rounds(
            f"https {fileset.count} files", self.file_contenders(fileset),
            lambda c, out: self.download_files(c, out, fileset, tls=True))
        https["uploads"] = self.uploads_to(self.tls_agent, self.tls_devserver,
                                           ["--cacert", self.pki.ca], "https upload")
        self.results["https"] = https
        self.tls_agent.stop()
        self.tls_agent = None
        self.tls_devserver.stop()
        self.tls_devserver = None
