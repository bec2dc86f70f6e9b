#!/usr/bin/env python3
"""A pass-through proxy that delays every answer, for the scale benchmark.

Against the local emulator an AWS answer comes back in a few milliseconds; from a proxy
instance in a region it takes tens to hundreds. This proxy sits in front of an endpoint (the
emulator, or one of the rewriting fixtures in front of it) and holds every answer back for
--delay-ms before passing it on unchanged, so that a job's cost in round trips shows.

    latency_proxy.py --upstream http://127.0.0.1:PORT --delay-ms 100 --port-file FILE
                     [--throttle-scale 0.25 --stats-file STATS]

Writes its port to FILE once it listens; ends on SIGTERM. Requests are served one thread
each, so parallel callers are delayed side by side, as by a real network.

With --throttle-scale it also throttles as AWS does (token_buckets.py, buckets of that share
of AWS's size): a request its bucket has no token for is answered with AWS's refusal and not
passed on. The buckets' counts and floor are written to STATS (JSON) after every request.
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

import token_buckets

# Headers the plug-in signs or sends with a request; the rest are the transport's own.
PASSED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token", "Content-Type",
                  "X-Amz-Target")


def write_stats(buckets, path, lock):
    with lock:
        with open(path + ".tmp", "w") as f:
            json.dump(buckets.stats(), f)
        os.replace(path + ".tmp", path)


def make_handler(upstream, delay, buckets=None, stats_file=None):
    stats_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def throttled(self, body):
            if buckets is None:
                return None
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            text = query + "&" + (body or b"").decode("utf-8", "replace")
            admitted, service = buckets.admit_request(self.headers.get("Authorization"), text)
            if stats_file and service:
                write_stats(buckets, stats_file, stats_lock)
            return None if admitted else token_buckets.throttle_answer(service)

        def forward(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            refusal = self.throttled(body)
            if refusal:
                status, kind, text = refusal
                time.sleep(delay)
                self.answer(status, kind, text.encode())
                return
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
            self.answer(status, kind, payload)

        def answer(self, status, kind, payload):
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
    parser.add_argument("--throttle-scale", type=float)
    parser.add_argument("--stats-file")
    args = parser.parse_args()
    buckets = token_buckets.TokenBuckets(args.throttle_scale) if args.throttle_scale else None
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), make_handler(args.upstream.rstrip("/"), args.delay_ms / 1000.0,
                                       buckets, args.stats_file))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(args.port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
