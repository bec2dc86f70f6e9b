#!/usr/bin/env python3
"""A forwarding bridge between the Redshift and DocumentDB clients and moto_server, for
emulator tests.

The clients send the requests AWS documents; moto 5.2.1 answers some of them differently
from AWS, and only those answers are rewritten here. A new snapshot or instance is still
being made when AWS answers its creation; moto reports it finished at once:

- CreateClusterSnapshot (Redshift): moto answers Status "available"; AWS answers "creating".
- CreateDBClusterSnapshot (DocumentDB over RDS): moto "available"; AWS "creating".
- CreateDBInstance (DocumentDB over RDS): moto DBInstanceStatus "available"; AWS "creating".

A second create of a DocumentDB cluster under a taken identifier is answered as AWS answers it
(rds_moto_proxy.cluster_already_exists).

    cluster_moto_bridge.py --moto http://127.0.0.1:PORT --port-file FILE [--fail RULE ...]

ZRSO_REALISTIC chooses the features of the realistic mode (tests/support/realism.py); --fail
injects faults (tests/support/fault_rules.py).
"""

import argparse
import http.server
import os
import socketserver
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import realism  # noqa: E402
import rds_moto_proxy as rds  # noqa: E402
from fault_rules import FaultRules, query_error  # noqa: E402

HOP_HEADERS = {"host", "connection", "content-length", "accept-encoding"}
# (action, status element) of the answers whose first status is rewritten.
REWRITES = [
    ("CreateClusterSnapshot", b"Status"),
    ("CreateDBClusterSnapshot", b"Status"),
    ("CreateDBInstance", b"DBInstanceStatus"),
]

# Redshift's creates and describes, as rds_moto_proxy.py has them for RDS (DocumentDB).
REDSHIFT_CREATES = {
    "RestoreFromClusterSnapshot": ("ClusterIdentifier", ("creating", "modifying")),
    "CreateClusterSnapshot": ("SnapshotIdentifier", (("creating", "0"),)),
    "CopyClusterSnapshot": ("SnapshotIdentifier", (("creating", "0"),)),
}
REDSHIFT_DESCRIBES = {
    "DescribeClusters": ("ClusterIdentifier", "ClusterNotFound", "Clusters/Cluster",
                         "ClusterStatus"),
    "DescribeClusterSnapshots": ("SnapshotIdentifier", "ClusterSnapshotNotFound",
                                 "Snapshots/Snapshot", "Status"),
}


def signing_service(authorization):
    """"redshift", or "docdb" for DocumentDB (signed for rds)."""
    return "redshift" if "/redshift/aws4_request" in (authorization or "") else "docdb"


class Bridge(http.server.BaseHTTPRequestHandler):
    moto = ""
    faults = FaultRules([])
    life = realism.Lifecycle(set())

    def log_message(self, *args):
        pass

    def do_GET(self):
        query = urllib.parse.urlsplit(self.path).query
        action = rds.param(rds.split_query(query), "Action") or ""
        service = signing_service(self.headers.get("Authorization"))
        creates, describes = (REDSHIFT_CREATES, REDSHIFT_DESCRIBES) if service == "redshift" \
            else (rds.CREATES, rds.DESCRIBES)
        if "throttle" in self.life.enabled:
            refused = realism.throttle(service, action, dict(self.headers))
            if refused:
                return self.answer(*refused)
        realistic = rds.realistic_answer(self.life, service, action, query, describes)
        if realistic:
            return self.answer(*realistic)
        fault = self.faults.hit(action)
        if fault == "refuse":
            return self.answer(400, query_error(action))
        if service == "docdb":
            taken = rds.cluster_already_exists(action, rds.split_query(query), self.forward_text)
            if taken:
                return self.answer(*taken)
        status, body = self.forward(self.path)
        if service == "docdb":
            rds.drop_automated_snapshots(action, rds.split_query(query), status,
                                         self.forward_text)
        if status == 200:
            for created, element in REWRITES:
                if "Action=" + created + "&" in self.path:
                    body = body.replace(b"<%s>available</%s>" % (element, element),
                                        b"<%s>creating</%s>" % (element, element), 1)
        text = body.decode()
        rds.note_made(self.life, creates, action, status, text)
        body = rds.show_states(self.life, describes, action, text).encode()
        if status == 200 and (fault == "lost" or self.life.lose_answer(action, creates)):
            self.close_connection = True
            return None
        return self.answer(status, body)

    def forward(self, path):
        """(status, body bytes) of `path` sent to moto with the caller's headers."""
        request = urllib.request.Request(self.moto + path, method="GET")
        for name, value in self.headers.items():
            if name.lower() not in HOP_HEADERS:
                request.add_header(name, value)
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def forward_text(self, query):
        status, body = self.forward("/?" + query)
        return status, body.decode()

    def answer(self, status, body):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moto", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--realistic", help="features of the realistic mode (realism.py)")
    args = parser.parse_args()
    Bridge.moto = args.moto.rstrip("/")
    Bridge.faults = FaultRules(args.fail)
    Bridge.life = realism.Lifecycle(realism.features(args.realistic))
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Bridge)
    with open(args.port_file, "w") as out:
        out.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
