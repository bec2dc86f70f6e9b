#!/usr/bin/env python3
"""A small rewriting proxy between the RDS client and moto_server, for emulator tests.

The client sends the requests AWS documents and accepts; moto 5.2.1 answers some of them
differently from AWS. Each rewrite below names the difference and what AWS does. Nothing
here changes what the client sends to AWS; the proxy only makes moto behave like AWS.

    rds_moto_proxy.py --upstream http://127.0.0.1:PORT --port-file FILE --log FILE --secret KEY
                      [--snapshot-owner ACCOUNT_ID ...] [--fail RULE ...]

Writes its port to FILE once it listens. Every pre-signed URL it sees is checked (structure
and Signature Version 4 over the source-region request, with the test secret) and the outcome
is appended to the log as "presigned ok <action>" or "presigned bad <reason>". --fail refuses
chosen requests on purpose (fault_rules.py), for tests of what the plug-in does when a call
fails half-way through an operation. --snapshot-owner names an account whose DB snapshots other
accounts may copy once shared with them (see `copy_shared_snapshot`).
"""

import argparse
import hashlib
import hmac
import http.server
import re
import socketserver
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import realism
from fault_rules import FaultRules, query_error

EMPTY_PAYLOAD_HASH = hashlib.sha256(b"").hexdigest()

# What each create makes (the answer's element naming it) and the states AWS shows it in over
# the next describes: a restored or new DB instance is backed up (backups are on by default)
# and configured before it is available; snapshots show their progress.
CREATES = {
    "RestoreDBInstanceFromDBSnapshot": ("DBInstanceIdentifier",
                                        ("creating", "backing-up",
                                         "configuring-enhanced-monitoring")),
    "CreateDBInstance": ("DBInstanceIdentifier",
                         ("creating", "backing-up", "configuring-enhanced-monitoring")),
    "RestoreDBClusterFromSnapshot": ("DBClusterIdentifier", ("creating", "backing-up")),
    "CreateDBCluster": ("DBClusterIdentifier", ("creating", "backing-up")),
    "CreateDBSnapshot": ("DBSnapshotIdentifier", (("creating", "0"), ("creating", "42"))),
    "CopyDBSnapshot": ("DBSnapshotIdentifier", (("creating", "0"), ("creating", "42"))),
    "CreateDBClusterSnapshot": ("DBClusterSnapshotIdentifier",
                                (("creating", "0"), ("creating", "42"))),
    "CopyDBClusterSnapshot": ("DBClusterSnapshotIdentifier",
                              (("creating", "0"), ("creating", "42"))),
}
# Copies: (parameter naming the copy, parameter naming its source, element of AWS's answers
# naming the source).
COPY_SOURCES = {
    "CopyDBSnapshot": ("TargetDBSnapshotIdentifier", "SourceDBSnapshotIdentifier",
                       "SourceDBSnapshotIdentifier"),
    "CopyDBClusterSnapshot": ("TargetDBClusterSnapshotIdentifier",
                              "SourceDBClusterSnapshotIdentifier", "SourceDBClusterSnapshotArn"),
}
# Describe: (parameter naming the resource, AWS's NotFound code, answer item path, status
# element).
DESCRIBES = {
    "DescribeDBInstances": ("DBInstanceIdentifier", "DBInstanceNotFound",
                            "DBInstances/DBInstance", "DBInstanceStatus"),
    "DescribeDBClusters": ("DBClusterIdentifier", "DBClusterNotFoundFault",
                           "DBClusters/DBCluster", "Status"),
    "DescribeDBSnapshots": ("DBSnapshotIdentifier", "DBSnapshotNotFound",
                            "DBSnapshots/DBSnapshot", "Status"),
    "DescribeDBClusterSnapshots": ("DBClusterSnapshotIdentifier",
                                   "DBClusterSnapshotNotFoundFault",
                                   "DBClusterSnapshots/DBClusterSnapshot", "Status"),
}


# The creates of a DB cluster under the identifier they name. AWS refuses one whose identifier
# is taken with DBClusterAlreadyExistsFault. moto 5.2.1 does not check: it replaces the cluster,
# and fails only when the automatic snapshot it names "rds:<cluster>-<minute>" comes twice in one
# minute (DBClusterSnapshotAlreadyExistsFault, which AWS never answers to a create of a cluster).
CLUSTER_CREATES = ("CreateDBCluster", "RestoreDBClusterFromSnapshot",
                   "RestoreDBClusterToPointInTime")


def cluster_already_exists(action, pairs, forward):
    """AWS's answer to a create of a DB cluster whose identifier is taken, else None.
    `forward(query)` asks moto itself, as the caller, and gives (status, body)."""
    if action not in CLUSTER_CREATES:
        return None
    identifier = param(pairs, "DBClusterIdentifier")
    if not identifier:
        return None
    status, _ = forward("Action=DescribeDBClusters&DBClusterIdentifier=%s&Version=2014-10-31"
                        % aws_quote(identifier))
    if status != 200:
        return None
    return query_error_answer(400, "DBClusterAlreadyExistsFault", "DB Cluster already exists")


def drop_automated_snapshots(action, pairs, status, forward):
    """After a DB cluster is deleted: AWS deletes its automated backups with it; moto keeps its
    automatic snapshot "rds:<cluster>-<minute>", so a new cluster of the same identifier in the
    same minute fails on that name. The proxy deletes them as AWS would."""
    if action != "DeleteDBCluster" or status != 200:
        return
    identifier = param(pairs, "DBClusterIdentifier")
    if not identifier:
        return
    listed, body = forward("Action=DescribeDBClusterSnapshots&DBClusterIdentifier=%s"
                           "&SnapshotType=automated&Version=2014-10-31" % aws_quote(identifier))
    if listed != 200:
        return
    for name in re.findall(r"<DBClusterSnapshotIdentifier>(rds:[^<]+)</DBClusterSnapshotIdentifier>",
                           body):
        forward("Action=DeleteDBClusterSnapshot&DBClusterSnapshotIdentifier=%s"
                "&Version=2014-10-31" % aws_quote(name))


def query_error_answer(status, code, message):
    return status, ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s"
                    "</Message></Error><RequestId>realistic</RequestId></ErrorResponse>"
                    % (code, message))


def realistic_answer(life, service, action, query, describes=None):
    """(status, body) that realistic AWS answers before the request reaches moto, or None."""
    if "model" in life.enabled:
        why = realism.check_request(service, query)
        if why:
            realism.note_violation(why)
            return query_error_answer(400, "InvalidParameterValue", why)
    describes = DESCRIBES if describes is None else describes
    if action in describes:
        name, code = describes[action][:2]
        hidden = life.hidden(realism.names_in(query, name))
        if hidden:
            return query_error_answer(404, code, "%s not found." % hidden)
    return None


def note_made(life, creates, action, status, body):
    if status == 200 and action in creates:
        element, states = creates[action]
        found = re.search(r"<%s>([^<]+)</%s>" % (element, element), body)
        if found:
            life.created(found.group(1), states)


def show_states(life, describes, action, body):
    if action not in describes:
        return body
    _, _, item_path, status_element = describes[action]
    id_element = describes[action][0]

    def rewrite(item, ident, q):
        state = life.next_state(ident)
        if not state:
            return False
        if isinstance(state, tuple):
            realism.set_child(item, q, status_element, state[0])
            realism.set_child(item, q, "PercentProgress", state[1])
        else:
            realism.set_child(item, q, status_element, state)
        return True
    return realism.rewrite_items(body, item_path, id_element, rewrite)


def split_query(query):
    """[(name, raw value)] in the order sent, values still percent-encoded."""
    pairs = []
    for item in query.split("&"):
        if not item:
            continue
        name, _, value = item.partition("=")
        pairs.append((name, value))
    return pairs


def join_query(pairs):
    return "&".join(name + "=" + value for name, value in pairs)


def param(pairs, name):
    for n, v in pairs:
        if n == name:
            return urllib.parse.unquote(v)
    return None


def aws_quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def check_presigned(url, secret, outer_region, own_address):
    """None when `url` is a valid pre-signed source-region request, else the reason.

    Its host is the source region's RDS endpoint, or, when the client runs with an endpoint
    override (as against this proxy), the overriding endpoint, as the SDKs do."""
    parsed = urllib.parse.urlsplit(url)
    if parsed.scheme not in ("https", "http") or parsed.path != "/":
        return "not a URL with path /: " + url
    if parsed.scheme == "http" and parsed.netloc != own_address:
        return "plain http outside an endpoint override: " + url
    pairs = split_query(parsed.query)
    if not pairs or pairs[-1][0] != "X-Amz-Signature":
        return "X-Amz-Signature is not the last parameter"
    signature = urllib.parse.unquote(pairs[-1][1])
    signed = pairs[:-1]
    for needed in ("Action", "DestinationRegion", "KmsKeyId", "X-Amz-Credential", "X-Amz-Date"):
        if param(signed, needed) is None:
            return "missing " + needed
    if param(signed, "DestinationRegion") != outer_region:
        return "DestinationRegion %s is not the copy's region %s" % (
            param(signed, "DestinationRegion"), outer_region)
    if param(signed, "X-Amz-SignedHeaders") != "host" or param(signed, "X-Amz-Expires") != "3600":
        return "signed headers or expiry wrong"
    access_key, date, region, service, terminator = param(signed, "X-Amz-Credential").split("/")
    if service != "rds" or terminator != "aws4_request":
        return "credential scope wrong"
    if parsed.netloc not in ("rds.%s.amazonaws.com" % region, "rds.%s.amazonaws.com.cn" % region,
                             own_address):
        return "host %s is not the source region's endpoint" % parsed.netloc
    # Signature Version 4, query form: parameters sorted by name, values encoded once.
    canonical_query = "&".join(
        aws_quote(urllib.parse.unquote(n)) + "=" + aws_quote(urllib.parse.unquote(v))
        for n, v in sorted(signed))
    canonical = "GET\n/\n%s\nhost:%s\n\nhost\n%s" % (canonical_query, parsed.netloc,
                                                       EMPTY_PAYLOAD_HASH)
    scope = "%s/%s/%s/aws4_request" % (date, region, service)
    to_sign = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (
        param(signed, "X-Amz-Date"), scope, hashlib.sha256(canonical.encode()).hexdigest())
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if expected != signature:
        return "signature mismatch"
    return None


def scope_region(authorization):
    match = re.search(r"Credential=[^/]+/\d{8}/([^/]+)/", authorization or "")
    return match.group(1) if match else ""


class Proxy(http.server.BaseHTTPRequestHandler):
    upstream = ""
    secret = ""
    log_path = ""
    faults = FaultRules([])
    snapshot_owners = []
    life = realism.Lifecycle(set())
    copies = {}  # (region, copy identifier) -> the ARN of its source
    copies_lock = threading.Lock()
    snapshot_zones = {}  # (region, DB snapshot identifier) -> its availability zone

    def log_message(self, *args):
        pass

    def note(self, line):
        with open(self.log_path, "a") as log:
            log.write(line + "\n")

    def forward(self, query, headers=None):
        request = urllib.request.Request(self.upstream + "/?" + query, method="GET")
        for name in ("Authorization", "x-amz-date", "X-Amz-Security-Token"):
            if self.headers.get(name):
                request.add_header(name, self.headers[name])
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def do_GET(self):
        query = urllib.parse.urlsplit(self.path).query
        pairs = split_query(query)
        action = param(pairs, "Action") or ""
        if "throttle" in self.life.enabled:
            refused = realism.throttle("rds", action, dict(self.headers))
            if refused:
                self.answer(*refused)
                return
        realistic = realistic_answer(self.life, "rds", action, query)
        if realistic:
            self.answer(*realistic)
            return
        fault = self.faults.hit(action)
        if fault == "refuse":
            self.note("%s refused on purpose" % action)
            self.answer(400, query_error(action))
            return

        taken = cluster_already_exists(action, pairs, self.forward)
        if taken:
            self.answer(*taken)
            return

        if action in ("CreateDBSnapshot", "CreateDBClusterSnapshot", "CopyDBSnapshot",
                      "CopyDBClusterSnapshot"):
            # AWS takes tags as Tags.member.N and as Tags.Tag.N; moto drops the member form on
            # these actions.
            pairs = [(n.replace("Tags.member.", "Tags.Tag.", 1), v) for n, v in pairs]

        if action in ("ModifyDBSnapshotAttribute", "ModifyDBClusterSnapshotAttribute"):
            # AWS takes ValuesToAdd.member.N / ValuesToRemove.member.N; moto ignores them and
            # wants ValuesToAdd.AttributeValue.N.
            pairs = [(re.sub(r"^(ValuesTo(?:Add|Remove))\.member\.", r"\1.AttributeValue.", n), v)
                     for n, v in pairs]

        if action in ("CopyDBSnapshot", "CopyDBClusterSnapshot") and \
                param(pairs, "PreSignedUrl") is not None:
            # AWS checks the pre-signed source-region request itself. moto ignores it but reads
            # the region from the amazonaws.com host inside it and would misroute the copy, so
            # the proxy checks it here and forwards the copy without it.
            reason = check_presigned(param(pairs, "PreSignedUrl"), self.secret,
                                     scope_region(self.headers.get("Authorization")),
                                     "127.0.0.1:%d" % self.server.server_address[1])
            if reason:
                self.note("presigned bad " + reason)
                self.answer(400, "<ErrorResponse><Error><Type>Sender</Type>"
                                 "<Code>InvalidParameterCombination</Code><Message>"
                                 "Invalid PreSignedUrl: %s</Message></Error></ErrorResponse>"
                                 % reason)
                return
            self.note("presigned ok " + action)
            pairs = [(n, v) for n, v in pairs if n != "PreSignedUrl"]

        status, body = self.forward(join_query(pairs))
        drop_automated_snapshots(action, pairs, status, self.forward)
        if action == "CopyDBSnapshot" and status != 200 and "DBSnapshotNotFound" in body and \
                self.snapshot_owners:
            copied = self.copy_shared_snapshot(pairs)
            if copied:
                status, body = copied

        if status == 200 and action in ("CreateDBSnapshot", "CreateDBClusterSnapshot"):
            # AWS answers a new snapshot with status "creating"; moto with "available".
            body = body.replace("<Status>available</Status>", "<Status>creating</Status>", 1)
        if status == 200 and action in ("CreateDBSnapshot", "DescribeDBSnapshots"):
            # AWS names a DB snapshot's availability zone (the source instance's) in the
            # create's answer and every describe; moto in neither.
            body = self.name_snapshot_zones(body)
        if status == 200 and action in ("RestoreDBInstanceFromDBSnapshot", "CreateDBInstance"):
            # AWS answers a new DB instance with status "creating"; moto with "available".
            body = body.replace("<DBInstanceStatus>available</DBInstanceStatus>",
                                "<DBInstanceStatus>creating</DBInstanceStatus>", 1)
        if status == 200:
            # AWS names no KMS key for an unencrypted DB cluster or its snapshots; moto names
            # "default_kms_key_id" beside StorageEncrypted false.
            body = body.replace("<StorageEncrypted>false</StorageEncrypted>"
                                "<KmsKeyId>default_kms_key_id</KmsKeyId>",
                                "<StorageEncrypted>false</StorageEncrypted>")
        if status == 200 and action == "DeleteDBSnapshot":
            # AWS answers a deleted DB snapshot with status "deleted"; moto with "available".
            body = body.replace("<Status>available</Status>", "<Status>deleted</Status>", 1)
        if status == 200:
            body = self.name_copy_sources(action, pairs, body)
        note_made(self.life, CREATES, action, status, body)
        body = show_states(self.life, DESCRIBES, action, body)
        if status == 200 and (fault == "lost" or self.life.lose_answer(action, CREATES)):
            self.note("%s answer lost on purpose" % action)
            self.close_connection = True
            return
        self.answer(status, body)

    def name_copy_sources(self, action, pairs, body):
        """AWS names the snapshot a copy was made from: a DB snapshot copied across regions or
        accounts in SourceDBSnapshotIdentifier (its ARN), a DB cluster snapshot copy in
        SourceDBClusterSnapshotArn, in the copy's answer and every describe of it. moto names
        neither; the proxy remembers each copy's source and adds it."""
        region = scope_region(self.headers.get("Authorization"))
        if action in COPY_SOURCES:
            target, source, element = COPY_SOURCES[action]
            source_arn = param(pairs, source) or ""
            if not source_arn.startswith("arn:"):
                if element == "SourceDBSnapshotIdentifier":
                    return body  # a copy in its own region and account: AWS names nothing
                source_arn = "arn:aws:rds:%s:%s:cluster-snapshot:%s" % (
                    region, self.caller_account(), source_arn)
            with Proxy.copies_lock:
                Proxy.copies[(region, (param(pairs, target) or "").lower())] = source_arn
        if action in ("CopyDBSnapshot", "CopyDBClusterSnapshot", "DescribeDBSnapshots",
                      "DescribeDBClusterSnapshots"):
            kind = "DBClusterSnapshot" if "Cluster" in action else "DBSnapshot"
            element = COPY_SOURCES["Copy" + kind][2]

            def add_source(item, ident, q):
                with Proxy.copies_lock:
                    arn = Proxy.copies.get((region, ident.lower()))
                if not arn or item.find(q(element)) is not None:
                    return False
                realism.set_child(item, q, element, arn)
                return True
            body = realism.rewrite_items(body, kind, kind + "Identifier", add_source)
        return body

    def caller_account(self):
        """The account of the caller's credentials, as STS GetCallerIdentity tells it."""
        sts = {"Authorization": (self.headers.get("Authorization") or "").replace(
            "/rds/aws4_request", "/sts/aws4_request")}
        _, body = self.forward("Action=GetCallerIdentity&Version=2011-06-15", sts)
        match = re.search(r"<Account>(\d+)</Account>", body)
        return match.group(1) if match else ""

    def copy_shared_snapshot(self, pairs):
        """CopyDBSnapshot of a DB snapshot shared from another account.

        AWS lets an account copy a DB snapshot that another account owns once the owner has
        added it to the snapshot's "restore" attribute (ModifyDBSnapshotAttribute); the copy
        belongs to the caller. moto 5.2.1 looks the source ARN up among the caller's own
        snapshots only and answers DBSnapshotNotFound. So, for the owners named on the command
        line: find the source, check the attribute the way AWS does (the caller's account or
        "all"), and make the caller's copy the way moto allows: a DB instance of the source's
        engine in the caller's account, a snapshot of it under the target name and tags, the
        instance removed. Returns (status, body), or None when AWS too would not find it."""
        source = param(pairs, "SourceDBSnapshotIdentifier") or ""
        match = re.match(r"^arn:aws[-a-z]*:rds:([^:]+):(\d+):snapshot:(.+)$", source)
        caller = self.caller_account()
        if not match or not caller:
            return None
        region, owner, name = match.groups()
        if owner == caller or owner not in self.snapshot_owners:
            return None
        as_owner = {"x-moto-account-id": owner}
        status, body = self.forward("Action=DescribeDBSnapshots&DBSnapshotIdentifier=%s"
                                    "&Version=2014-10-31" % aws_quote(name), as_owner)
        engine = re.search(r"<Engine>([^<]+)</Engine>", body)
        storage = re.search(r"<AllocatedStorage>(\d+)</AllocatedStorage>", body)
        if status != 200 or not engine:
            return None
        _, body = self.forward("Action=DescribeDBSnapshotAttributes&DBSnapshotIdentifier=%s"
                               "&Version=2014-10-31" % aws_quote(name), as_owner)
        allowed = re.findall(r"<AttributeValue>([^<]+)</AttributeValue>", body)
        if caller not in allowed and "all" not in allowed:
            self.note("CopyDBSnapshot: %s of %s not shared with %s" % (name, owner, caller))
            return None
        target = param(pairs, "TargetDBSnapshotIdentifier") or name
        helper = "bridge-copy-" + re.sub(r"[^a-zA-Z0-9]", "-", target)[:40]
        status, body = self.forward(
            "Action=CreateDBInstance&AllocatedStorage=%s&DBInstanceClass=db.t3.micro"
            "&DBInstanceIdentifier=%s&Engine=%s&MasterUserPassword=password1&MasterUsername=u"
            "&Version=2014-10-31" % (storage.group(1) if storage else "20", helper,
                                     engine.group(1)))
        if status != 200:
            return status, body
        snap = [("Action", "CreateDBSnapshot"), ("DBInstanceIdentifier", helper),
                ("DBSnapshotIdentifier", aws_quote(target)), ("Version", "2014-10-31")]
        snap += [(n.replace("Tags.member.", "Tags.Tag.", 1), v) for n, v in pairs
                 if n.startswith("Tags.")]
        status, body = self.forward(join_query(snap))
        self.forward("Action=DeleteDBInstance&DBInstanceIdentifier=%s&SkipFinalSnapshot=true"
                     "&Version=2014-10-31" % helper)
        if status != 200:
            return status, body
        self.note("CopyDBSnapshot: %s shared by %s copied into %s as %s" % (name, owner, caller,
                                                                            target))
        return 200, body.replace("CreateDBSnapshot", "CopyDBSnapshot")

    def name_snapshot_zones(self, body):
        """Adds its AvailabilityZone to every DBSnapshot of an answer that has none: the zone
        its instance had when the proxy first saw it (AWS keeps it once the instance is
        gone)."""
        def add_zone(item, ident, q):
            if item.find(q("AvailabilityZone")) is not None:
                return False
            key = (scope_region(self.headers.get("Authorization")), ident.lower())
            with Proxy.copies_lock:
                zone = Proxy.snapshot_zones.get(key)
            if not zone:
                instance = item.find(q("DBInstanceIdentifier"))
                zone = self.instance_zone(instance.text if instance is not None else "")
                if not zone:
                    return False
                with Proxy.copies_lock:
                    Proxy.snapshot_zones[key] = zone
            realism.set_child(item, q, "AvailabilityZone", zone)
            return True
        return realism.rewrite_items(body, "DBSnapshot", "DBSnapshotIdentifier", add_zone)

    def instance_zone(self, instance):
        if not instance:
            return ""
        _, body = self.forward("Action=DescribeDBInstances&DBInstanceIdentifier=%s"
                               "&Version=2014-10-31" % aws_quote(instance))
        match = re.search(r"<AvailabilityZone>([^<]+)</AvailabilityZone>", body)
        return match.group(1) if match else ""

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--realistic", help="features of the realistic mode (realism.py)")
    parser.add_argument("--snapshot-owner", action="append", default=[])
    args = parser.parse_args()
    Proxy.faults = FaultRules(args.fail)
    Proxy.life = realism.Lifecycle(realism.features(args.realistic))
    Proxy.snapshot_owners = args.snapshot_owner
    Proxy.upstream = args.upstream.rstrip("/")
    Proxy.secret = args.secret
    Proxy.log_path = args.log
    server = Server(("127.0.0.1", 0), Proxy)
    with open(args.port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
