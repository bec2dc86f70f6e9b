#!/usr/bin/env python3
"""A rewriting proxy between the plug-in and moto_server for EC2 query requests.

The plug-in sends the request forms AWS documents and accepts. moto 5.2.1 differs from AWS
in a few of them; each rewrite below names the difference and what AWS does. Nothing else is
touched: every other request and answer passes through byte for byte.

    ec2_moto_bridge.py --moto http://127.0.0.1:PORT --port-file DIR/port [--log FILE]
                       [--snapshot-owner ACCOUNT_ID ...] [--deny-action ACTION ...] [--fail RULE ...]

Listens on a free loopback port and writes it to --port-file once ready. With --log, every
rewrite applied is appended to FILE (one line each), so tests can show what was bridged.
--snapshot-owner names an account whose snapshots other accounts may copy once shared with
them (see "CopySnapshot of a snapshot shared from another account" below); without it that
rewrite is off. --deny-action plays an account whose IAM policies do not allow ACTION (an EC2
action name such as CreateSnapshots): every request for it, dry run or not, gets the answer AWS
gives then, 403 UnauthorizedOperation.
--fail refuses chosen requests on purpose (fault_rules.py), for tests of what
the plug-in does when a call fails half-way through an operation, loses an answer or sees an
attach fail. ZRSO_REALISTIC chooses the features of the realistic mode (realism.py).
"""
import argparse
import http.server
import os
import re
import signal
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import realism
from fault_rules import FaultRules, ec2_error

FORWARDED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token")
EC2_VERSION = "2016-11-15"

# What each create makes, and the states AWS shows it in over the next describes.
CREATES = {"CreateVolume": ("volumeId", ("creating",)),
           "CreateSnapshot": ("snapshotId", (("pending", "0%"), ("pending", "63%"))),
           "CreateSnapshots": ("snapshotId", (("pending", "0%"), ("pending", "63%"))),
           "CopySnapshot": ("snapshotId", (("pending", "0%"), ("pending", "63%"))),
           "CreateImage": ("imageId", ("pending",)),
           "CopyImage": ("imageId", ("pending",))}
# The describes that name resources by id, and AWS's answer while one is not visible yet.
DESCRIBES = {"DescribeVolumes": (r"VolumeId(\.\d+)?", "InvalidVolume.NotFound"),
             "DescribeSnapshots": (r"SnapshotId(\.\d+)?", "InvalidSnapshot.NotFound"),
             "DescribeImages": (r"ImageId(\.\d+)?", "InvalidAMIID.NotFound")}


def ec2_error_answer(code, message):
    return ("<Response><Errors><Error><Code>%s</Code><Message>%s</Message></Error></Errors>"
            "<RequestID>realistic</RequestID></Response>" % (code, message)).encode()


def split_query(query):
    return [tuple(item.split("=", 1)) if "=" in item else (item, "")
            for item in query.split("&") if item]


def join_query(params):
    return "&".join(name + "=" + value for name, value in params)


UNAUTHORIZED = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>"
                b"<Code>UnauthorizedOperation</Code><Message>You are not authorized to perform "
                b"this operation.</Message></Error></Errors><RequestID>bridge-denied"
                b"</RequestID></Response>")


class Bridge:
    def __init__(self, moto, log, snapshot_owners=(), denied=()):
        self.moto = moto.rstrip("/")
        self.log = log
        self.snapshot_owners = list(snapshot_owners)
        self.denied = set(denied)
        self.tokens = {}  # (caller, action, ClientToken) -> (request, answer)
        self.tokens_lock = threading.Lock()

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

        if action in self.denied:
            self.note(action + ": denied (UnauthorizedOperation)")
            return 403, UNAUTHORIZED

        if action == "CreateImage":
            # AWS tags the image's snapshots from a TagSpecification of ResourceType
            # snapshot; moto raises NotImplementedError (500) on it. Send moto the rest and tag
            # the snapshots once the image exists (rewrite_answer).
            given = dict(params)
            spec = next((m.group(1) for n, v in params
                         for m in [re.match(r"TagSpecification\.(\d+)\.ResourceType$", n)]
                         if m and v == "snapshot"), None)
            if spec:
                prefix = "TagSpecification.%s." % spec
                tags = []
                for k in range(1, 100):
                    key = given.get(prefix + "Tag.%d.Key" % k)
                    if key is None:
                        break
                    tags.append((key, given.get(prefix + "Tag.%d.Value" % k, "")))
                self.image_snapshot_tags = (tags, headers)
                params = [(n, v) for n, v in params if not n.startswith(prefix)]
                self.note("CreateImage: snapshot tags applied after the create")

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

    @staticmethod
    def token_key(action, params, headers):
        """Who asked for which idempotent create, or None without a ClientToken."""
        token = dict(params).get("ClientToken")
        if not token:
            return None
        credential = re.search(r"Credential=([^/]+)/[^/]+/([^/]+)/",
                               headers.get("Authorization", ""))
        return (credential.groups() if credential else None, action, token)

    def repeated_create(self, key, params):
        """AWS's answer to a create repeated with the ClientToken of one it made: the first
        answer again (same resource, nothing new made), or IdempotentParameterMismatch when
        the repeat asks for something else. moto ignores ClientToken and makes another."""
        if key is None:
            return None
        with self.tokens_lock:
            first = self.tokens.get(key)
        if first is None:
            return None
        request, answer = first
        if request != sorted(params):
            return 400, ec2_error_answer("IdempotentParameterMismatch",
                                         "The client token %s was used for another request"
                                         % key[2])
        self.note("%s: repeated ClientToken, first answer again" % key[1])
        return answer

    def remember_create(self, key, params, status, body):
        if key is not None and status == 200:
            with self.tokens_lock:
                self.tokens[key] = (sorted(params), (status, body))

    @staticmethod
    def scope_region(headers):
        m = re.search(r"Credential=[^/]+/[^/]+/([^/]+)/", headers.get("Authorization", ""))
        return m.group(1) if m else ""

    @staticmethod
    def as_account(account, region):
        """Headers that make moto answer for `account` in `region` (it checks no signature)."""
        return {"Authorization": "AWS4-HMAC-SHA256 Credential=BRIDGE/20000101/%s/ec2/"
                                 "aws4_request, SignedHeaders=host, Signature=0" % region,
                "x-moto-account-id": account}

    def caller_account(self, headers):
        """The account of the caller's credentials, as STS GetCallerIdentity tells it."""
        sts = dict(headers)
        sts["Authorization"] = sts.get("Authorization", "").replace("/ec2/aws4_request",
                                                                    "/sts/aws4_request")
        status, body = self.fetch("Action=GetCallerIdentity&Version=2011-06-15", sts)
        m = re.search(rb"<Account>(\d+)</Account>", body)
        return m.group(1).decode() if status == 200 and m else ""

    def copy_shared_snapshot(self, params, headers):
        """CopySnapshot of a snapshot shared from another account.

        AWS lets an account copy a snapshot another account owns once the owner has given it
        createVolumePermission (ModifySnapshotAttribute); the copy belongs to the caller.
        moto 5.2.1 looks the source up only among the caller's own snapshots and answers
        InvalidSnapshot.NotFound. So, for the owners named on the command line: find the
        source, check the permission the way AWS does (the caller's account or group all),
        and make the caller's copy the way moto allows: a volume of the source's size in the
        destination region, a snapshot of it with the request's description and tags, the
        volume removed. Returns (status, body), or None when AWS too would not find it."""
        fields = dict(params)
        source = urllib.parse.unquote(fields.get("SourceSnapshotId", ""))
        source_region = fields.get("SourceRegion", "")
        caller = self.caller_account(headers)
        if not caller or not source:
            return None
        for owner in self.snapshot_owners:
            if owner == caller:
                continue
            owned = self.as_account(owner, source_region)
            status, body = self.fetch("Action=DescribeSnapshots&SnapshotId.1=%s&Version=%s"
                                      % (source, EC2_VERSION), owned)
            size = re.search(rb"<volumeSize>(\d+)</volumeSize>", body)
            if status != 200 or not size:
                continue
            status, body = self.fetch(
                "Action=DescribeSnapshotAttribute&Attribute=createVolumePermission&"
                "SnapshotId=%s&Version=%s" % (source, EC2_VERSION), owned)
            users = re.findall(rb"<userId>([^<]+)</userId>", body)
            if caller.encode() not in users and b"<group>all</group>" not in body:
                self.note("CopySnapshot: %s of %s not shared with %s" % (source, owner, caller))
                return None
            region = self.scope_region(headers)
            status, body = self.fetch(
                "Action=CreateVolume&AvailabilityZone=%sa&Size=%s&Version=%s"
                % (region, size.group(1).decode(), EC2_VERSION), headers)
            volume = re.search(rb"<volumeId>([^<]+)</volumeId>", body)
            if status != 200 or not volume:
                return status, body
            volume = volume.group(1).decode()
            snap = [("Action", "CreateSnapshot"), ("VolumeId", volume), ("Version", EC2_VERSION)]
            snap += [(n, v) for n, v in params
                     if n == "Description" or n.startswith("TagSpecification.")]
            status, body = self.fetch(join_query(sorted(snap)), headers)
            self.fetch("Action=DeleteVolume&VolumeId=%s&Version=%s" % (volume, EC2_VERSION),
                       headers)
            copy = re.search(rb"<snapshotId>([^<]+)</snapshotId>", body)
            if status != 200 or not copy:
                return status, body
            self.note("CopySnapshot: %s shared by %s copied into %s" % (source, owner, caller))
            return 200, (b"<CopySnapshotResponse xmlns=\"http://ec2.amazonaws.com/doc/"
                         b"2016-11-15/\"><requestId>bridge-copy</requestId><snapshotId>" +
                         copy.group(1) + b"</snapshotId></CopySnapshotResponse>")
        return None

    def rewrite_answer(self, action, status, body):
        pending = getattr(self, "image_snapshot_tags", None)
        if action == "CreateImage" and pending:
            self.image_snapshot_tags = None
            m = re.search(rb"<imageId>([^<]+)</imageId>", body)
            if status == 200 and m:
                tags, headers = pending
                _, described = self.fetch("Action=DescribeImages&Version=2016-11-15&ImageId.1=" +
                                          m.group(1).decode(), headers)
                snapshots = [x.decode() for x in
                             re.findall(rb"<snapshotId>([^<]+)</snapshotId>", described)]
                query = [("Action", "CreateTags"), ("Version", "2016-11-15")]
                query += [("ResourceId.%d" % (i + 1), sid) for i, sid in enumerate(snapshots)]
                for i, (key, value) in enumerate(tags):
                    query += [("Tag.%d.Key" % (i + 1), key), ("Tag.%d.Value" % (i + 1), value)]
                if snapshots:
                    self.fetch(join_query(query), headers)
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
        if status == 200 and action == "CreateSnapshot" and \
                b"<status>completed</status>" in body:
            # AWS answers a new snapshot with status pending; moto completes it at once.
            self.note("CreateSnapshot: status completed -> pending")
            body = body.replace(b"<status>completed</status>", b"<status>pending</status>", 1)
        if status == 200 and action == "CreateSnapshots" and b"<state>" not in body:
            # AWS gives every new snapshot its state (pending); moto gives none.
            self.note("CreateSnapshots: <state>pending</state> added")
            body = body.replace(b"</snapshotId>", b"</snapshotId><state>pending</state>")
        return body

    def show_states(self, life, action, body):
        """Describes show what was made recently in its transitional state (realism.py)."""
        def volume(item, ident, q):
            changed = False
            state = life.next_state(ident)
            if state:
                realism.set_child(item, q, "status", state)
                changed = True
            for attachment in item.findall(q("attachmentSet") + "/" + q("item")):
                state = life.next_state("attachment:" + ident)
                if state:
                    realism.set_child(attachment, q, "status", state)
                    changed = True
            return changed

        def snapshot(item, ident, q):
            state = life.next_state(ident)
            if state:
                realism.set_child(item, q, "status", state[0])
                realism.set_child(item, q, "progress", state[1])
            return bool(state)

        def image(item, ident, q):
            state = life.next_state(ident)
            if state:
                realism.set_child(item, q, "imageState", state)
            return bool(state)

        def instance_device(item, ident, q):
            state = life.next_state("attachment:" + ident)
            if state:
                realism.set_child(item, q, "status", state)
            return bool(state)

        if action == "DescribeVolumes":
            return realism.rewrite_items(body, "volumeSet/item", "volumeId", volume)
        if action == "DescribeSnapshots":
            return realism.rewrite_items(body, "snapshotSet/item", "snapshotId", snapshot)
        if action == "DescribeImages":
            return realism.rewrite_items(body, "imagesSet/item", "imageId", image)
        if action == "DescribeInstances":
            return realism.rewrite_items(body, "blockDeviceMapping/item/ebs", "volumeId",
                                         instance_device)
        return body

    def undo_attach(self, params, headers):
        """The attach fails after AWS answered "attaching": the volume is available again."""
        fields = dict(params)
        self.fetch("Action=DetachVolume&InstanceId=%s&Version=%s&VolumeId=%s" % (
            fields.get("InstanceId", ""), EC2_VERSION, fields.get("VolumeId", "")), headers)
        self.note("AttachVolume: %s attach undone on purpose" % fields.get("VolumeId", ""))


def realistic_answer(life, action, query, params):
    """(status, body) that realistic AWS answers before the request reaches moto, or None."""
    if "model" in life.enabled:
        why = realism.check_request("ec2", query)
        if why:
            realism.note_violation(why)
            code = "UnknownParameter" if "unknown parameter" in why else \
                "MissingParameter" if "missing required" in why else "InvalidParameterValue"
            return 400, ec2_error_answer(code, why)
    if action in DESCRIBES:
        pattern, code = DESCRIBES[action]
        hidden = life.hidden(realism.names_in(query, pattern))
        if hidden:
            return 400, ec2_error_answer(code, "The resource '%s' does not exist." % hidden)
    if action == "DeleteVolume":
        volume = dict(params).get("VolumeId", "")
        if life.still_in_use(volume):
            return 400, ec2_error_answer("VolumeInUse", "Volume %s is currently attached to "
                                         "an instance" % volume)
    return None


def note_made(life, action, params, status, body):
    if status != 200:
        return
    if action in CREATES:
        tag, states = CREATES[action]
        for ident in re.findall(rb"<%s>([^<]+)</%s>" % (tag.encode(), tag.encode()), body):
            life.created(ident.decode(), states)
    elif action == "AttachVolume":
        life.attached(dict(params).get("VolumeId", ""), ("attaching",))
    elif action == "DetachVolume":
        life.detached(dict(params).get("VolumeId", ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moto", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--snapshot-owner", action="append", default=[])
    parser.add_argument("--deny-action", action="append", default=[])
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--realistic", help="features of the realistic mode (realism.py)")
    args = parser.parse_args()
    bridge = Bridge(args.moto, args.log, args.snapshot_owner, args.deny_action)
    faults = FaultRules(args.fail)
    life = realism.Lifecycle(realism.features(args.realistic))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path, _, query = self.path.partition("?")
            headers = {h: self.headers[h] for h in FORWARDED_HEADERS if self.headers.get(h)}
            params = split_query(query)
            action = dict(params).get("Action", "")
            if "throttle" in life.enabled:
                refused = realism.throttle("ec2", action, headers)
                if refused:
                    return self.answer(*refused)
            token = bridge.token_key(action, params, headers)
            rewritten = realistic_answer(life, action, query, params) or \
                bridge.repeated_create(token, params) or \
                bridge.rewrite_request(params, headers)
            fault = None if isinstance(rewritten, tuple) else faults.hit(action)
            if fault == "refuse":
                bridge.note("%s: refused on purpose" % action)
                rewritten = (400, ec2_error(action))
            if isinstance(rewritten, tuple):
                status, body = rewritten
            else:
                status, body = bridge.fetch(join_query(rewritten), headers)
                if action == "CopySnapshot" and status == 400 and \
                        b"InvalidSnapshot.NotFound" in body and bridge.snapshot_owners:
                    copied = bridge.copy_shared_snapshot(rewritten, headers)
                    if copied:
                        status, body = copied
                body = bridge.rewrite_answer(action, status, body)
                note_made(life, action, rewritten, status, body)
                body = bridge.show_states(life, action, body)
                bridge.remember_create(token, params, status, body)
                if status == 200 and fault == "undone" and action == "AttachVolume":
                    bridge.undo_attach(rewritten, headers)
                if status == 200 and (fault == "lost" or life.lose_answer(action, CREATES)):
                    bridge.note("%s: answer lost on purpose" % action)
                    self.close_connection = True
                    return None
            return self.answer(status, body)

        def answer(self, status, body):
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
