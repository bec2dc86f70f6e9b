#!/usr/bin/env python3
"""A stand-in for the EC2 instance metadata service of one instance, for tests.

Serves IMDSv2 the way EC2 does: PUT /latest/api/token (with the TTL header) gives a token,
and every GET must carry it in X-aws-ec2-metadata-token (401 otherwise). Answers the instance
id and availability zone given on the command line (an instance created in the emulator) and,
with --role, the credentials of the instance's IAM role the way EC2 lists and serves them.

    metadata_fixture.py --instance-id i-123 --zone us-east-1a --port-file DIR/port
    metadata_fixture.py --role NAME --role-access-key KEY --role-secret-key SECRET
                        --port-file DIR/port

--token-put-unanswered plays an instance seen from a container behind hop limit 1 with IMDSv1
still enabled: the answer to the token PUT never arrives (the fixture holds the connection
without answering), and GETs are served without a token. --request-log FILE appends one line
per request ("PUT /latest/api/token", "GET /latest/meta-data/instance-id").

Listens on a free loopback port and writes it to --port-file once ready. Ends on SIGTERM.
"""
import argparse
import datetime
import http.server
import json
import secrets
import signal
import sys
import threading

TOKEN_PATH = "/latest/api/token"
TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds"
TOKEN_HEADER = "X-aws-ec2-metadata-token"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--instance-id")
    parser.add_argument("--zone")
    parser.add_argument("--role", help="name of the instance's IAM role")
    parser.add_argument("--role-access-key")
    parser.add_argument("--role-secret-key")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--token-put-unanswered", action="store_true")
    parser.add_argument("--request-log")
    args = parser.parse_args()
    unanswered = threading.Event()  # never set: a held PUT waits until the process ends
    token = secrets.token_urlsafe(24)
    values = {}
    if args.instance_id:
        values["/latest/meta-data/instance-id"] = args.instance_id
    if args.zone:
        values["/latest/meta-data/placement/availability-zone"] = args.zone
    if args.role:
        if not args.role_access_key or not args.role_secret_key:
            parser.error("--role needs --role-access-key and --role-secret-key")
        # EC2 lists the role name (one line) and serves temporary credentials under it.
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        values["/latest/meta-data/iam/security-credentials/"] = args.role
        values["/latest/meta-data/iam/security-credentials/" + args.role] = json.dumps({
            "Code": "Success",
            "LastUpdated": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "Type": "AWS-HMAC",
            "AccessKeyId": args.role_access_key,
            "SecretAccessKey": args.role_secret_key,
            "Token": "imds-session-" + secrets.token_urlsafe(16),
            "Expiration": (now + datetime.timedelta(hours=6)).strftime("%Y-%m-%dT%H:%M:%SZ"),
        }, indent=2)

    class Handler(http.server.BaseHTTPRequestHandler):
        def reply(self, status, body=""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def note(self):
            if args.request_log:
                with open(args.request_log, "a") as log:
                    log.write("%s %s\n" % (self.command, self.path))

        def do_PUT(self):
            self.note()
            if args.token_put_unanswered:
                unanswered.wait()
                return
            if self.path != TOKEN_PATH:
                return self.reply(404)
            if not self.headers.get(TTL_HEADER):
                return self.reply(400)
            self.reply(200, token)

        def do_GET(self):
            self.note()
            if not args.token_put_unanswered and self.headers.get(TOKEN_HEADER) != token:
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
