#!/usr/bin/env python3
"""The cloud's HTTPS services and broker ports, faked on loopback for the end-to-end tests.

  fake_cloud.py --workdir W --https ADDR:PORT:CERT:KEY:ROLE ... --tcp ADDR:PORT ...
                [--http ADDR:PORT:DIR ...]

ROLE "cloud" serves the regions and public-address endpoints; ROLE "web" answers every GET with
200 "ok". A --tcp listener accepts connections and closes them at once (the broker ports). An
--http listener serves the files of DIR in plain HTTP (GET /NAME answers DIR/NAME, or 404), as a
certificate authority serves its certificates for "CA Issuers" URLs.

The cloud's answers are read from files at every request, so a test can change them while the
server runs: W/cloud/regions.status and W/cloud/regions.body for
GET /svc/vpn2/api/v1/regions?details=true, W/cloud/myip.status and W/cloud/myip.body for
GET /svc/core/api/v1/organizations/myIp (status defaults to 200); W/cloud/<name>.location, when
it is there, is sent as the answer's Location (a redirect, with a 3xx status). Every request is appended to
W/cloud/requests.log as "HOST METHOD PATH". When all sockets listen, W/fake_cloud.ready appears.
"""
import argparse
import http.server
import os
import socket
import ssl
import sys
import threading

ROUTES = {
    "/svc/vpn2/api/v1/regions?details=true": "regions",
    "/svc/core/api/v1/organizations/myIp": "myip",
}

REASONS = http.server.BaseHTTPRequestHandler.responses


def read(path, default):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.host_label, fmt % args))

    def do_GET(self):
        cloud_dir = os.path.join(self.server.workdir, "cloud")
        with self.server.log_lock:
            with open(os.path.join(cloud_dir, "requests.log"), "a") as log:
                log.write("%s GET %s\n" % (self.server.host_label, self.path))
        location = b""
        if self.server.role == "web":
            status, body = 200, b"ok\n"
        elif self.server.role == "files":
            name = self.path.lstrip("/")
            path = os.path.join(self.server.files, name)
            if "/" not in name and name and os.path.isfile(path):
                status, body = 200, read(path, b"")
            else:
                status, body = 404, b"not found\n"
        elif self.path in ROUTES:
            stem = os.path.join(cloud_dir, ROUTES[self.path])
            status = int(read(stem + ".status", b"200").strip() or b"200")
            body = read(stem + ".body", b"")
            location = read(stem + ".location", b"").strip()
        else:
            status, body = 404, b"not found\n"
        self.send_response(status, REASONS.get(status, ("Status",))[0])
        if location:
            self.send_header("Location", location.decode())
        types = {"cloud": "application/json", "files": "application/pkix-cert"}
        self.send_header("Content-Type", types.get(self.server.role, "text/plain") if status == 200 else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, context, role, workdir, host_label, log_lock):
        self.context, self.role, self.workdir = context, role, workdir
        self.host_label, self.log_lock = host_label, log_lock
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that connects and
        # never speaks TLS (or only does the handshake, as a TLS probe does) blocks nobody.
        request.settimeout(30)
        # Each write goes out at once, as from a web server's front end: Nagle's algorithm would
        # hold the body behind the headers (or the answer behind the session tickets) until the
        # client acknowledged them, a round trip that is the server's, not the network's.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("%s handshake: %s\n" % (self.host_label, e))
            return
        try:
            super().finish_request(tls, client_address)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("%s connection: %s\n" % (self.host_label, e))


class FileServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    role = "files"

    def __init__(self, addr, files, workdir, log_lock):
        self.files, self.workdir, self.log_lock = files, workdir, log_lock
        self.host_label = "%s:%d" % addr
        super().__init__(addr, Handler)


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--https", action="append", default=[])
    ap.add_argument("--tcp", action="append", default=[])
    ap.add_argument("--http", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(os.path.join(args.workdir, "cloud"), exist_ok=True)
    log_lock = threading.Lock()
    threads = []
    for spec in args.https:
        addr, port, cert, key, role = spec.split(":")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        label = os.path.basename(cert)[: -len(".crt")]
        server = TLSServer((addr, int(port)), ctx, role, args.workdir, label, log_lock)
        threads.append(threading.Thread(target=server.serve_forever, daemon=True))
    for spec in args.http:
        addr, port, files = spec.split(":", 2)
        server = FileServer((addr, int(port)), files, args.workdir, log_lock)
        threads.append(threading.Thread(target=server.serve_forever, daemon=True))
    for spec in args.tcp:
        addr, port = spec.split(":")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((addr, int(port)))
        sock.listen(64)
        threads.append(threading.Thread(target=serve_tcp, args=(sock,), daemon=True))
    for t in threads:
        t.start()
    with open(os.path.join(args.workdir, "fake_cloud.ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
