#!/usr/bin/env python3
"""A stand-in for the EC2 instance metadata service of one instance, for tests.

Serves IMDSv2 the way EC2 does: PUT /latest/api/token (with the TTL header) gives a token,
and every GET must carry it in X-aws-ec2-metadata-token (401 otherwise). Answers the instance
id and availability zone given on the command line (an instance created in the emulator) and,
with --role, the credentials of the instance's IAM role the way EC2 lists and serves them.

    metadata_fixture.py --instance-id i-123 --zone us-east-1a --port-file DIR/port
    metadata_fixture.py --role NAME --role-access-key KEY --role-secret-key SECRET
                        --port-file DIR/port

--request-log FILE appends one line per request ("PUT /latest/api/token"), so a test can count
what one process asked. --no-token-answer plays an instance behind a container whose hop
limit is 1: the token PUT arrives but its answer never gets back (it is held until the caller
gives up), and GETs without a token are answered as IMDSv1 does.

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
    parser.add_argument("--request-log", help="append one line per request to this file")
    parser.add_argument("--no-token-answer", action="store_true",
                        help="never answer the token PUT; serve GETs without a token")
    args = parser.parse_args()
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

    log_lock = threading.Lock()
    # Set on SIGTERM so held token requests end with the server.
    stopping = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def record(self):
            if args.request_log:
                with log_lock, open(args.request_log, "a") as log:
                    log.write("%s %s\n" % (self.command, self.path))

        def reply(self, status, body=""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_PUT(self):
            self.record()
            if args.no_token_answer:
                # The answer would be dropped on its way back: the caller sees nothing.
                stopping.wait(120)
                self.close_connection = True
                return
            if self.path != TOKEN_PATH:
                return self.reply(404)
            if not self.headers.get(TTL_HEADER):
                return self.reply(400)
            self.reply(200, token)

        def do_GET(self):
            self.record()
            given = self.headers.get(TOKEN_HEADER)
            if args.no_token_answer and given is None:
                given = token  # IMDSv1: no token needed
            if given != token:
                return self.reply(401)
            if self.path not in values:
                return self.reply(404)
            self.reply(200, values[self.path])

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    def stop(*_):
        stopping.set()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
