#!/usr/bin/env python3
"""A stand-in for the EC2 instance metadata service of one instance, for tests.

Serves IMDSv2 the way EC2 does: PUT /latest/api/token (with the TTL header) gives a token,
and every GET must carry it in X-aws-ec2-metadata-token (401 otherwise). Answers the instance
id and availability zone given on the command line (an instance created in the emulator).

    metadata_fixture.py --instance-id i-123 --zone us-east-1a --port-file DIR/port

Listens on a free loopback port and writes it to --port-file once ready. Ends on SIGTERM.
"""
import argparse
import http.server
import secrets
import signal
import sys

TOKEN_PATH = "/latest/api/token"
TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds"
TOKEN_HEADER = "X-aws-ec2-metadata-token"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--instance-id", required=True)
    parser.add_argument("--zone", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    token = secrets.token_urlsafe(24)
    values = {
        "/latest/meta-data/instance-id": args.instance_id,
        "/latest/meta-data/placement/availability-zone": args.zone,
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        def reply(self, status, body=""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_PUT(self):
            if self.path != TOKEN_PATH:
                return self.reply(404)
            if not self.headers.get(TTL_HEADER):
                return self.reply(400)
            self.reply(200, token)

        def do_GET(self):
            if self.headers.get(TOKEN_HEADER) != token:
                return self.reply(401)
            if self.path not in values:
                return self.reply(404)
            self.reply(200, values[self.path])

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
