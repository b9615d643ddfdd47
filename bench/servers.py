"""What the contenders fetch from and upload to: the throw-away CA, the private trust store the
HTTPS agent sees, the file sets, nginx and the devserver."""
import json
import os
import shutil
import ssl
import subprocess
import urllib.request

from harness import DEVICE_ID, TOKEN, Failure
from processes import free_port, sha256_of, wait_for_file, wait_for_port, write_random

# The system trust store that libcurl reads; the HTTPS agent sees the throw-away CA there.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Pki:
    """A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        ca_key, csr = os.path.join(folder, "ca.key"), os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", self.ca,
                      "-days", "2", "-subj", "/CN=qvrn bench throw-away CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                     ["openssl", "req", *curve, "-keyout", self.key, "-out", csr,
                      "-subj", "/CN=localhost"],
                     ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", ext]):
            answer = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            if answer.returncode != 0:
                raise Failure(f"openssl could not make the certificates: {answer.stderr.strip()}")


def trusting_namespace(ca):
    """The command prefix that runs a program in a private mount namespace whose system trust
    store is the given CA alone, or the reason it cannot be had here."""
    if os.geteuid() != 0:
        return None, "a private mount namespace (unshare -m, mount --bind) needs root"
    unshare = shutil.which("unshare")
    if unshare is None:
        return None, "unshare is missing (util-linux)"
    if not os.path.isfile(SYSTEM_BUNDLE):
        return None, f"{SYSTEM_BUNDLE} does not exist to bind over (ca-certificates)"
    prefix = [unshare, "-m", "--propagation", "private", "sh", "-c",
              f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', ca]
    probe = subprocess.run(prefix + ["cmp", "-s", ca, SYSTEM_BUNDLE], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return None, f"unshare -m with mount --bind failed: {probe.stderr.strip() or probe.returncode}"
    return prefix, None



class FileSet:
    """Many small sources under serve/{key}, and what each contender is told to fetch."""

    def __init__(self, serve, key, count, size, connections, aria2c=True):
        self.key, self.count, self.size, self.connections = key, count, size, connections
        self.aria2c = aria2c
        self.folder = os.path.join(serve, key)
        self.names = [f"f{i:05d}.bin" for i in range(count)]
        self.sha = {}
        os.makedirs(self.folder)
        for name in self.names:
            path = os.path.join(self.folder, name)
            write_random(path, size)
            self.sha[name] = sha256_of(path)


class Nginx:
    """Serves root over HTTP and, given a Pki, over HTTPS on a second port. On loopback by
    default; with wrap (a command that execs nginx, such as `ip netns exec NS`) at address on
    ports 80 and 443 of that network namespace."""

    def __init__(self, root, scratch, pki=None, address="127.0.0.1", wrap=(), name="nginx"):
        self.port = 80 if wrap else free_port()
        self.tls_port = (443 if wrap else free_port()) if pki else None
        prefix = os.path.join(scratch, name)
        os.makedirs(prefix)
        user = "user root;" if os.geteuid() == 0 else ""  # workers read the files we made
        temps = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                          for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        tls = ""
        if pki:
            tls = f"""
  server {{
    listen {address}:{self.tls_port} ssl;
    ssl_certificate {pki.cert};
    ssl_certificate_key {pki.key};
    root {root};
    location / {{ }}
  }}"""
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes 2;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
{temps}
  server {{
    listen {address}:{self.port};
    root {root};
    location / {{ }}
  }}{tls}
}}
""")
        self.process = subprocess.Popen(list(wrap) + ["nginx", "-p", prefix, "-c", conf, "-e",
                                                      f"{prefix}/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wrap:  # nginx writes its pid file once its sockets listen
            wait_for_file(f"{prefix}/nginx.pid", self.process)
        else:
            wait_for_port(self.port, self.process)
            if pki:
                wait_for_port(self.tls_port, self.process)
        self.origin = f"http://{address}:{self.port}"
        self.tls_origin = f"https://{address}:{self.tls_port}" if pki else None

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Devserver:
    """The fake cloud; over HTTPS when given a Pki (its API calls here then trust its CA).
    `extra` are more devserver options (--get-latency, --get-rate, ...)."""

    def __init__(self, binary, data, pki=None, extra=()):
        os.makedirs(os.path.join(data, "files"), exist_ok=True)
        self.data = data
        tls = ["--tls-cert", pki.cert, "--tls-key", pki.key] if pki else []
        self.process = subprocess.Popen([binary, "--port", "0", "--data", data, "--token", TOKEN,
                                         "--device-id", DEVICE_ID, "--etags", "serial"] + tls +
                                        list(extra),
                                        stdout=subprocess.PIPE, text=True)
        self.origin = self.process.stdout.readline().split()[3]
        self.context = ssl.create_default_context(cafile=pki.ca) if pki else None

    def api(self, path, body):
        request = urllib.request.Request(
            f"{self.origin}/api/desktop/v1/uploads{path}", data=json.dumps(body).encode(),
            method="POST", headers={"authorization": f"Bearer {TOKEN}",
                                    "x-quorvelle-device-id": DEVICE_ID,
                                    "content-type": "application/json"})
        with urllib.request.urlopen(request, context=self.context) as answer:
            return json.load(answer)

    def assembled(self, upload_id):
        return os.path.join(self.data, "uploads", upload_id, "assembled")

    def forget(self, upload_id):
        shutil.rmtree(os.path.join(self.data, "uploads", upload_id), ignore_errors=True)

    def stop(self):
        self.process.terminate()
        self.process.wait()
