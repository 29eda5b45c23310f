"""Debian's nginx as a test server: a release host of static files and a TLS front
for a local Gateway. One process per instance, in the foreground, with its own
prefix, configuration and logs under a work folder; every server listens on 127.0.0.1."""

import json
import os
import socket
import subprocess

from .local_servers import stop_process, wait_until

NGINX = "/usr/sbin/nginx"


def free_port():
    """A loopback port nobody listens on right now (nginx cannot report one it chose)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def static_site(root, port, max_ranges=None, redirects=(), relative_redirects=False, tls=None):
    """A server block that serves `root` as plain files. `redirects` are (from, to,
    status) triples answered with nginx's own small page as the body; `to` may be a
    path of this host. `max_ranges` 1 makes a server that answers one range at a time.
    `tls`, a (certificate, key) pair, serves https with HTTP/2 offered."""
    lines = [f"listen 127.0.0.1:{port} ssl http2;" if tls else f"listen 127.0.0.1:{port};", f"root {root};"]
    if tls:
        lines += [f"ssl_certificate {tls[0]};", f"ssl_certificate_key {tls[1]};"]
    if max_ranges is not None:
        lines.append(f"max_ranges {max_ranges};")
    if relative_redirects:
        lines.append("absolute_redirect off;")
    for source, target, status in redirects:
        lines.append(f"location = {source} {{ return {status} {target}; }}")
    return lines


def tls_front(port, cert, key, upstream, http2=True, redirects=()):
    """A server block that terminates TLS with `cert` and `key` and passes every
    request to `upstream` (an http origin), keeping the Host the client asked for.
    `redirects` as for static_site, answered by nginx itself."""
    return [
        f"listen 127.0.0.1:{port} ssl{' http2' if http2 else ''};",
        f"ssl_certificate {cert};",
        f"ssl_certificate_key {key};",
        *(f"location = {source} {{ return {status} {target}; }}" for source, target, status in redirects),
        "location / {",
        f"  proxy_pass {upstream};",
        "  proxy_set_header Host $http_host;",
        "  proxy_http_version 1.1;",
        "  proxy_buffering off;",
        "  proxy_read_timeout 300s;",
        "}",
    ]


class Nginx:
    """One nginx with the given server blocks (lists of directive lines)."""

    def __init__(self, work_dir, servers, name="nginx"):
        self.prefix = os.path.join(work_dir, name)
        self.servers = servers
        self.proc = None
        self.error_log = os.path.join(self.prefix, "error.log")
        self.access_log = os.path.join(self.prefix, "access.log")

    def config(self):
        p = self.prefix
        blocks = "\n".join("  server {\n" + "\n".join(f"    {line}" for line in lines) + "\n  }"
                           for lines in self.servers)
        # Started by root, the workers would run as another user that cannot read the
        # tests' private folders.
        user = "user root;\n" if os.geteuid() == 0 else ""
        return f"""daemon off;
{user}worker_processes 1;
pid {p}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 256; }}
http {{
  default_type application/octet-stream;
  types {{ application/json json; }}
  log_format tests escape=json '{{"path":"$request_uri","status":$status,"sent":$body_bytes_sent,'
                               '"range":"$http_range","connection":$connection,"protocol":"$server_protocol"}}';
  access_log {self.access_log} tests;
  client_body_temp_path {p}/body;
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  sendfile on;
  keepalive_requests 10000;
{blocks}
}}
"""

    def ports(self):
        ports = []
        for lines in self.servers:
            for line in lines:
                if line.startswith("listen 127.0.0.1:"):
                    ports.append(int(line.split(":")[1].split()[0].rstrip(";")))
        return ports

    def start(self):
        os.makedirs(self.prefix, exist_ok=True)
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(self.config())
        self.forget_requests()
        log = open(os.path.join(self.prefix, "stderr.log"), "ab")
        # -e: nginx opens its built-in error log before reading the configuration.
        self.proc = subprocess.Popen([NGINX, "-p", self.prefix + "/", "-c", conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.proc.returncode}: {self.log_tail()}")
            for port in self.ports():
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) != 0:
                        return False
            return True

        try:
            wait_until(listening, timeout=15, message="nginx to listen")
        except AssertionError:
            self.stop()
            raise
        return self

    def log_tail(self):
        try:
            with open(self.error_log, encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def requests(self):
        """The requests answered so far, oldest first: path (query included), status,
        body bytes sent, the Range asked for, the connection's serial number, protocol."""
        try:
            with open(self.access_log, encoding="utf-8", errors="replace") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def forget_requests(self):
        with open(self.access_log, "w", encoding="utf-8"):
            pass

    def stop(self):
        stop_process(self.proc)
        self.proc = None


def wait_for_log_lines(server, count, timeout=10):
    """nginx writes the access log line after the response: wait for `count` of them."""
    return wait_until(lambda: len(server.requests()) >= count and server.requests(), timeout=timeout,
                      message=f"{count} access log lines")
