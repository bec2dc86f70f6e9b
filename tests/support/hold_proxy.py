#!/usr/bin/env python3
"""A proxy that lets a test kill the plug-in at a chosen point of an operation.

    hold_proxy.py --upstream URL --port-file FILE --hold ACTION --reached FILE

Every request goes on to --upstream as it came (method, path, query, body, signing headers)
and its answer comes back, except the first request whose Action is --hold: that one goes on
too, so AWS (the emulator) has done it, but its answer is held back for good and --reached is
written. A test waits for that file and then kills the process (SIGKILL), as a host that kills
a job right after AWS answered a create would: the resource exists, no record holds it. An
answer the upstream lost after acting (the realistic mode's "lost") is held the same way.
"""
import argparse
import http.client
import http.server
import os
import signal
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIPPED_HEADERS = {"host", "content-length", "connection", "accept-encoding"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--hold", required=True)
    parser.add_argument("--reached", required=True)
    args = parser.parse_args()
    upstream = args.upstream.rstrip("/")
    held = threading.Event()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def forward(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            _, _, query = self.path.partition("?")
            fields = urllib.parse.parse_qs(query)
            if body and not fields.get("Action"):
                fields = urllib.parse.parse_qs(body.decode(errors="replace"))
            action = (fields.get("Action") or [""])[0]
            headers = {k: v for k, v in self.headers.items() if k.lower() not in SKIPPED_HEADERS}
            request = urllib.request.Request(upstream + self.path, data=body, headers=headers,
                                             method=method)
            lost = False
            try:
                with urllib.request.urlopen(request, timeout=60) as answer:
                    status, content, kind = answer.status, answer.read(), answer.headers.get(
                        "Content-Type", "text/xml")
            except urllib.error.HTTPError as error:
                status, content, kind = error.code, error.read(), "text/xml"
            except (urllib.error.URLError, http.client.HTTPException, ConnectionError):
                # The upstream acted and lost its answer (the realistic mode's "lost"): AWS has
                # done the action all the same, so it is held as an answered one would be.
                lost = True
            hold = False
            with lock:
                if action == args.hold and not held.is_set():
                    held.set()
                    hold = True
            if hold:
                with open(args.reached + ".tmp", "w") as f:
                    f.write(action + "\n")
                os.replace(args.reached + ".tmp", args.reached)
                while True:  # the answer never comes; the test kills the caller
                    time.sleep(3600)
            if lost:
                self.close_connection = True  # the caller loses the answer too
                return
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.write(content)

        def do_GET(self):
            self.forward("GET")

        def do_POST(self):
            self.forward("POST")

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
