"""The control plane and memory rows, measured by control_plane_bench."""
import json
import os
import shutil

from harness import DEVICE_ID, TOKEN, Failure, log
from processes import run_to_end


class ControlRows:
    """Bench's control plane row (mixed into Bench, whose servers and sources it uses)."""

    def control_plane(self):
        target = os.path.join(self.scratch, "control-load")
        argv = [os.path.join(self.build, "bench/control_plane_bench"), self.agent_binary, "--json",
                "--load-download-url", f"{self.nginx.origin}/big.bin",
                "--load-download-size", str(self.size["big"]),
                "--load-target", target,
                "--load-upload-file", self.load_upload,
                "--load-upload-part-bytes", str(self.load_part),
                "--load-api-origin", self.devserver.origin,
                "--load-token", TOKEN, "--load-device-id", DEVICE_ID,
                "--load-cloud-data", self.cloud_data]
        if self.args.quick:
            argv.append("--quick")
        log("control plane: idle, then with 100 clients, 4 download jobs and 4 uploads running")
        try:
            code, out = run_to_end(argv)
        finally:
            shutil.rmtree(target, ignore_errors=True)
        if code != 0:
            raise Failure(f"control_plane_bench exited with {code}")
        self.results["control"] = json.loads(out)
