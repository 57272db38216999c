#!/usr/bin/env python3
"""An Alertmanager webhook receiver for the tests: every POST's body (one JSON document) is
appended to OUT as one line, and answered 200.
    webhook_receiver.py ADDRESS PORT OUT
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

address, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Receiver(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length))
        with open(out, "a", encoding="utf-8") as f:
            f.write(json.dumps(body, sort_keys=True) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


HTTPServer((address, port), Receiver).serve_forever()
