#!/usr/bin/python3
"""Local HTTPS server for the network tests.

Binds 127.0.0.1 on a free port, prints that port on its first line and serves
the routes of a JSON file that it reads again for every request, so a test can
change them between requests. Every request is appended to a log file (one
JSON object a line) before the answer goes out.

Route file: {"routes": [route, ...]}; the first route whose "path" equals the
request's path (query included when the route's path has one, else without it)
and whose "method" (optional) equals the request's method answers. Route keys:
  status         HTTP status (200)
  headers        [[name, value], ...] sent in this order
  body / body_b64  the body as text or as base64 ("")
  repeat         the body repeated this many times (1)
  gzip           send the body gzip-compressed with Content-Encoding: gzip
  gzip_zeros     the body is that many zero bytes, gzip-compressed (a bomb)
  delay_ms       wait this long before answering anything (-1: forever)
  stall_after_headers_ms  send the headers, then wait this long (-1: forever)
  drip_ms        send the body one byte at a time, this many ms apart
  no_length      send no Content-Length and close the connection after the body
No route: 404 "no route".

Usage: https_server.py --cert C --key K --routes R --log L
"""
import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def forever():
    while True:
        time.sleep(3600)


def wait_ms(ms):
    if ms < 0:
        forever()
    time.sleep(ms / 1000.0)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n > 0 else b""

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def find_route(self):
        try:
            with open(self.server.routes_path, "r", encoding="utf-8") as f:
                routes = json.load(f).get("routes", [])
        except (OSError, ValueError):
            routes = []
        bare = self.path.split("?", 1)[0]
        for r in routes:
            want = r.get("path", "/")
            if want != (self.path if "?" in want else bare):
                continue
            if "method" in r and r["method"] != self.command:
                continue
            return r
        return {"status": 404, "body": "no route"}

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        route = self.find_route()
        wait_ms(route.get("delay_ms", 0))

        if "gzip_zeros" in route:
            payload = gzip.compress(b"\0" * int(route["gzip_zeros"]), 9)
        else:
            payload = base64.b64decode(route["body_b64"]) if "body_b64" in route \
                else route.get("body", "").encode("utf-8")
            payload *= int(route.get("repeat", 1))
            if route.get("gzip"):
                payload = gzip.compress(payload)
        compressed = route.get("gzip") or "gzip_zeros" in route

        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if compressed:
            self.send_header("Content-Encoding", "gzip")
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.flush()
        if "stall_after_headers_ms" in route:
            wait_ms(route["stall_after_headers_ms"])
        if self.command == "HEAD":
            return
        if "drip_ms" in route:
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(route["drip_ms"] / 1000.0)
        else:
            self.wfile.write(payload)
        self.wfile.flush()

    def __getattr__(self, name):
        # Any verb: do_GET, do_POST, do_PUT, do_DELETE, ...
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never completes it blocks nobody else.
        try:
            request.settimeout(60)
            tls = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            tls.close()


def watch_parent():
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ctx
    server.routes_path = args.routes
    server.log_path = args.log
    threading.Thread(target=watch_parent, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
