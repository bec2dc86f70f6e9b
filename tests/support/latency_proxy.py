#!/usr/bin/env python3
"""A pass-through proxy that delays every answer, for the scale benchmark.

Against the local emulator an AWS answer comes back in a few milliseconds; from a proxy
instance in a region it takes tens to hundreds. This proxy sits in front of an endpoint (the
emulator, or one of the rewriting fixtures in front of it) and holds every answer back for
--delay-ms before passing it on unchanged, so that a job's cost in round trips shows.

    latency_proxy.py --upstream http://127.0.0.1:PORT --delay-ms 100 --port-file FILE

Writes its port to FILE once it listens; ends on SIGTERM. Requests are served one thread
each, so parallel callers are delayed side by side, as by a real network.
"""
import argparse
import http.server
import signal
import sys
import time
import urllib.error
import urllib.request

# Headers the plug-in signs or sends with a request; the rest are the transport's own.
PASSED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token", "Content-Type",
                  "X-Amz-Target")


def make_handler(upstream, delay):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def forward(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {h: self.headers[h] for h in PASSED_HEADERS if self.headers.get(h)}
            request = urllib.request.Request(upstream + self.path, data=body, headers=headers,
                                             method=method)
            try:
                with urllib.request.urlopen(request, timeout=60) as answer:
                    status, payload = answer.status, answer.read()
                    kind = answer.headers.get("Content-Type", "text/xml")
            except urllib.error.HTTPError as error:
                status, payload = error.code, error.read()
                kind = error.headers.get("Content-Type", "text/xml")
            time.sleep(delay)
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            self.forward("GET")

        def do_POST(self):
            self.forward("POST")

        def do_PUT(self):
            self.forward("PUT")

        def log_message(self, *_):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), make_handler(args.upstream.rstrip("/"), args.delay_ms / 1000.0))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(args.port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
