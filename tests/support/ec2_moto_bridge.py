#!/usr/bin/env python3
"""A rewriting proxy between the plug-in and moto_server for EC2 query requests.

The plug-in sends the request forms AWS documents and accepts. moto 5.2.1 differs from AWS
in a few of them; each rewrite below names the difference and what AWS does. Nothing else is
touched: every other request and answer passes through byte for byte.

    ec2_moto_bridge.py --moto http://127.0.0.1:PORT --port-file DIR/port [--log FILE]

Listens on a free loopback port and writes it to --port-file once ready. With --log, every
rewrite applied is appended to FILE (one line each), so tests can show what was bridged.
"""
import argparse
import http.server
import os
import re
import signal
import sys
import urllib.error
import urllib.parse
import urllib.request

FORWARDED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token")


def split_query(query):
    return [tuple(item.split("=", 1)) if "=" in item else (item, "")
            for item in query.split("&") if item]


def join_query(params):
    return "&".join(name + "=" + value for name, value in params)


class Bridge:
    def __init__(self, moto, log):
        self.moto = moto.rstrip("/")
        self.log = log

    def note(self, text):
        if self.log:
            with open(self.log, "a") as f:
                f.write(text + "\n")

    def fetch(self, query, headers):
        request = urllib.request.Request(self.moto + "/?" + query, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def rewrite_request(self, params, headers):
        """Returns the parameters to send to moto, or (status, body) to answer directly."""
        names = [name for name, _ in params]
        action = dict(params).get("Action", "")

        if action == "DeleteSnapshot" and "SnapshotId.1" in names:
            # AWS takes the snapshot id as SnapshotId.1 as well; moto answers 400 to it.
            self.note("DeleteSnapshot: SnapshotId.1 -> SnapshotId")
            params = [("SnapshotId" if n == "SnapshotId.1" else n, v) for n, v in params]

        if action == "DescribeSnapshots" and "SnapshotId" in names:
            # AWS reads a single SnapshotId; moto ignores it and lists every snapshot it has
            # (about 1,200 public ones), so it wants SnapshotId.1.
            self.note("DescribeSnapshots: SnapshotId -> SnapshotId.1")
            params = [("SnapshotId.1" if n == "SnapshotId" else n, v) for n, v in params]

        if action == "ModifySnapshotAttribute":
            # AWS reads CreateVolumePermission.Add.N.UserId / .Remove.N.UserId; moto ignores
            # them silently and wants Attribute + OperationType + UserId.N.
            out, operation = [], None
            for name, value in params:
                m = re.match(r"CreateVolumePermission\.(Add|Remove)\.(\d+)\.UserId$", name)
                if m:
                    operation = m.group(1).lower()
                    out.append(("UserId." + m.group(2), value))
                else:
                    out.append((name, value))
            if operation:
                self.note("ModifySnapshotAttribute: CreateVolumePermission." +
                          operation.capitalize() + " -> OperationType=" + operation)
                out += [("Attribute", "createVolumePermission"), ("OperationType", operation)]
                params = sorted(out)

        if action == "DetachVolume" and "InstanceId" not in names:
            # AWS detaches a volume from whatever instance holds it when no InstanceId is
            # given; moto fails with 500. Look the attachment up and name it.
            volume = dict(params).get("VolumeId", "")
            status, body = self.fetch(
                "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=" + volume, headers)
            m = re.search(rb"<attachmentSet>\s*<item>.*?<instanceId>([^<]+)</instanceId>", body,
                          re.S)
            if m:
                self.note("DetachVolume: InstanceId added")
                params = sorted(params + [("InstanceId", m.group(1).decode())])
            else:
                # What AWS answers for a volume that is not attached.
                return 400, ("<Response><Errors><Error><Code>IncorrectState</Code><Message>"
                             "Volume '%s' is in the 'available' state.</Message></Error>"
                             "</Errors></Response>" % volume).encode()

        if action == "CopySnapshot" and "PresignedUrl" in names:
            # AWS runs the presigned request in the source region. moto takes the region
            # from any ".<region>.amazonaws.com" text in the URL, so the copy could land in
            # the source region: check the presigned URL as AWS would (a CopySnapshot signed
            # for the source region's ec2), then drop it. Its host is the source region's
            # endpoint, or the endpoint override when one is set.
            presigned = urllib.parse.unquote(dict(params)["PresignedUrl"])
            source = dict(params).get("SourceRegion", "")
            _, _, presigned_query = presigned.partition("/?")
            fields = dict(split_query(presigned_query))
            scope = urllib.parse.unquote(fields.get("X-Amz-Credential", ""))
            if fields.get("Action") != "CopySnapshot" or \
                    fields.get("SourceRegion") != source or \
                    not scope.endswith("/%s/ec2/aws4_request" % source) or \
                    len(fields.get("X-Amz-Signature", "")) != 64:
                return 400, (b"<Response><Errors><Error><Code>InvalidParameterValue</Code>"
                             b"<Message>PresignedUrl is not a signed source-region "
                             b"CopySnapshot</Message></Error></Errors></Response>")
            self.note("CopySnapshot: PresignedUrl checked and removed")
            params = [(n, v) for n, v in params if n != "PresignedUrl"]
        return params

    def rewrite_answer(self, action, status, body):
        if status == 200 and action in ("DeleteVolume", "DeleteSnapshot", "CreateTags",
                                        "ModifySnapshotAttribute") and \
                b"<return>" not in body:
            # AWS answers these with <return>true</return>; moto leaves it out.
            self.note(action + ": <return>true</return> added")
            body = re.sub(rb"(</%sResponse>)" % action.encode(), rb"<return>true</return>\1",
                          body)
        if status == 200 and action == "CreateVolume":
            # AWS answers a new volume with status creating; moto makes every volume
            # available at once.
            if b"<status>available</status>" in body:
                self.note("CreateVolume: status available -> creating")
                body = body.replace(b"<status>available</status>", b"<status>creating</status>", 1)
        if status == 200 and action == "CreateSnapshots" and b"<state>" not in body:
            # AWS gives every new snapshot its state (pending); moto gives none.
            self.note("CreateSnapshots: <state>pending</state> added")
            body = body.replace(b"</snapshotId>", b"</snapshotId><state>pending</state>")
        return body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moto", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    bridge = Bridge(args.moto, args.log)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path, _, query = self.path.partition("?")
            headers = {h: self.headers[h] for h in FORWARDED_HEADERS if self.headers.get(h)}
            params = split_query(query)
            action = dict(params).get("Action", "")
            rewritten = bridge.rewrite_request(params, headers)
            if isinstance(rewritten, tuple):
                status, body = rewritten
            else:
                status, body = bridge.fetch(join_query(rewritten), headers)
                body = bridge.rewrite_answer(action, status, body)
            self.send_response(status)
            self.send_header("Content-Type", "text/xml")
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
