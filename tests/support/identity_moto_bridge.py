#!/usr/bin/env python3
"""A bridge between the plug-in's tools and moto_server for STS and IAM query requests.

moto 5.2.1 has no IAM SimulatePrincipalPolicy (it answers 500). moto enforces no IAM policy at
all, so the bridge answers the simulation the way moto behaves: every action "allowed", in the
answer form AWS uses, except that, as under the policy `zrso-host policy` writes, destroying
and sharing calls are "implicitDeny" on a resource whose marker tag (_RQ_BACKUP_) the
simulation's context entries do not name. Everything else passes through to moto byte for byte.

For tests it can also play what AWS would answer in a less healthy account or on a drifting
machine:
    --deny ACTION           the simulation answers "implicitDeny" for ACTION (repeatable), as
                            AWS does when no policy of the principal allows it
    --open-deletes          destroying calls are "allowed" without the marker tag too, as in an
                            account whose policy lets the plug-in delete anything
    --refuse-simulation     SimulatePrincipalPolicy itself is refused (403 AccessDenied), as
                            AWS answers a principal without iam:SimulatePrincipalPolicy
    --date-offset SECONDS   every answer's Date header is shifted by SECONDS, as seen from a
                            machine whose clock is off by -SECONDS

    identity_moto_bridge.py --moto http://127.0.0.1:PORT --port-file DIR/port [options]

Listens on a free loopback port and writes it to --port-file once ready. Ends on SIGTERM.
"""
import argparse
import email.utils
import http.server
import os
import signal
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

FORWARDED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token")
IAM_NAMESPACE = "https://iam.amazonaws.com/doc/2010-05-08/"


DESTROYING = ("Delete", "Deregister", "Detach")


def destroys(action):
    name = action.split(":", 1)[-1]
    return name.startswith(DESTROYING) or (name.startswith("Modify") and
                                          name.endswith("Attribute"))


def simulation_answer(params, denied, open_deletes=False):
    prefix = "ActionNames.member."
    actions = [v for k, v in sorted((kv for kv in params.items() if kv[0].startswith(prefix)),
                                    key=lambda kv: int(kv[0][len(prefix):]))]
    resource = params.get("ResourceArns.member.1", "*")
    marked = any(k.startswith("ContextEntries.member.") and k.endswith(".ContextKeyName") and
                 v.endswith("/_RQ_BACKUP_") for k, v in params.items())

    def decision(a):
        if a in denied or (destroys(a) and not marked and not open_deletes):
            return "implicitDeny"
        return "allowed"
    members = "".join(
        "<member><EvalActionName>%s</EvalActionName><EvalResourceName>%s</EvalResourceName>"
        "<EvalDecision>%s</EvalDecision><MatchedStatements/><MissingContextValues/></member>"
        % (a, resource, decision(a)) for a in actions)
    return ('<SimulatePrincipalPolicyResponse xmlns="%s"><SimulatePrincipalPolicyResult>'
            "<IsTruncated>false</IsTruncated><EvaluationResults>%s</EvaluationResults>"
            "</SimulatePrincipalPolicyResult><ResponseMetadata><RequestId>bridge-simulation"
            "</RequestId></ResponseMetadata></SimulatePrincipalPolicyResponse>"
            % (IAM_NAMESPACE, members)).encode()


def refusal(principal):
    return ('<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>AccessDenied</Code>'
            "<Message>User: %s is not authorized to perform: iam:SimulatePrincipalPolicy on "
            "resource: %s</Message></Error><RequestId>bridge-refusal</RequestId>"
            "</ErrorResponse>" % (IAM_NAMESPACE, principal, principal)).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moto", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--deny", action="append", default=[])
    parser.add_argument("--refuse-simulation", action="store_true")
    parser.add_argument("--open-deletes", action="store_true")
    parser.add_argument("--date-offset", type=int, default=0)
    args = parser.parse_args()
    moto = args.moto.rstrip("/")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            _, _, query = self.path.partition("?")
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            if params.get("Action") == "SimulatePrincipalPolicy":
                if args.refuse_simulation:
                    status, body = 403, refusal(params.get("PolicySourceArn", ""))
                else:
                    status, body = 200, simulation_answer(params, set(args.deny), args.open_deletes)
                content_type = "text/xml"
            else:
                headers = {h: self.headers[h] for h in FORWARDED_HEADERS if self.headers.get(h)}
                request = urllib.request.Request(moto + self.path, headers=headers)
                try:
                    with urllib.request.urlopen(request, timeout=30) as answer:
                        status, body = answer.status, answer.read()
                        content_type = answer.headers.get("Content-Type", "text/xml")
                except urllib.error.HTTPError as error:
                    status, body = error.code, error.read()
                    content_type = error.headers.get("Content-Type", "text/xml")
            self.send_response_only(status)
            self.send_header("Date", email.utils.formatdate(time.time() + args.date_offset,
                                                            usegmt=True))
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
