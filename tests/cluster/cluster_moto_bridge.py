#!/usr/bin/env python3
"""A forwarding bridge between the Redshift and DocumentDB clients and moto_server, for
emulator tests.

The clients send the requests AWS documents; moto 5.2.1 answers some of them differently
from AWS, and only those answers are rewritten here. A new snapshot or instance is still
being made when AWS answers its creation; moto reports it finished at once:

- CreateClusterSnapshot (Redshift): moto answers Status "available"; AWS answers "creating".
- CreateDBClusterSnapshot (DocumentDB over RDS): moto "available"; AWS "creating".
- CreateDBInstance (DocumentDB over RDS): moto DBInstanceStatus "available"; AWS "creating".

    cluster_moto_bridge.py --moto http://127.0.0.1:PORT --port-file FILE
"""

import argparse
import http.server
import socketserver
import urllib.error
import urllib.request

HOP_HEADERS = {"host", "connection", "content-length", "accept-encoding"}
# (action, status element) of the answers whose first status is rewritten.
REWRITES = [
    ("CreateClusterSnapshot", b"Status"),
    ("CreateDBClusterSnapshot", b"Status"),
    ("CreateDBInstance", b"DBInstanceStatus"),
]


class Bridge(http.server.BaseHTTPRequestHandler):
    moto = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        request = urllib.request.Request(self.moto + self.path, method="GET")
        for name, value in self.headers.items():
            if name.lower() not in HOP_HEADERS:
                request.add_header(name, value)
        try:
            with urllib.request.urlopen(request) as answer:
                status, body = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, body = error.code, error.read()
        if status == 200:
            for action, element in REWRITES:
                if "Action=" + action + "&" in self.path:
                    body = body.replace(b"<%s>available</%s>" % (element, element),
                                        b"<%s>creating</%s>" % (element, element), 1)
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moto", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    Bridge.moto = args.moto.rstrip("/")
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Bridge)
    with open(args.port_file, "w") as out:
        out.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
