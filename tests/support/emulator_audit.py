#!/usr/bin/env python3
"""The audit every emulator test ends with: what the plug-in made is held or gone.

Every AWS resource a job creates must be handed to the host (held by a device record in a
success status) or removed. This module lists what the emulator holds (EC2 snapshots and
volumes, RDS DB snapshots, DB cluster snapshots, DB instances and clusters, Redshift clusters
and cluster snapshots) and compares it with the device records a test ended with.

Left out of the audit: whatever existed when the test started (its baseline inventory),
whatever the test itself seeded with boto3 (see `seed_hook`), the emulator's own automatic
snapshots ("rds:..." and "rs:...", type "automated"), the public EC2 snapshots moto ships
(only the account's own are listed) and volumes attached to an instance (an instance's
disks, or a mount that a record holds).

A resource is held by a record when the record's status is one of success that keeps
something (prepared, snapped, mapped, map complete, reverted) and the resource's id is the
record's snapshot UUID, the snapshot id of its metadata or of its cleanup list, or the last
part of its snap device name. Unmounted Redshift and DocumentDB records hold their restored
cluster: unmounting one leaves the cluster to the user.

Records are the device objects of a zrso-host state file ("status", "snapUUID",
"snapDevice", "snapFlags", "snapMetadata", "cleanupMetadata").

Used by tests/support/emulator_audit.cpp after every emulator gtest, and usable from python:

    before = inventory(endpoint)
    ... seed with boto3 (clients made after seed_hook(path) note what they create) ...
    ... run the plug-in ...
    problems = audit(endpoint, before, seeded_ids(path), state["devices"])

Command line: `emulator_audit.py inventory --endpoint EP --out FILE` and
`emulator_audit.py check --endpoint EP --baseline FILE [--seeded FILE] --records FILE`
(exit status 1 and one line per problem when something is left over).
"""
import argparse
import json
import os
import sys

ACCESS_KEY = "AKIDMOTOTESTING00001"
SECRET_KEY = "motoTestingSecretKey/0000000000000000000"
REGIONS = ("us-east-1", "us-west-2", "eu-west-1")

# Device statuses whose record keeps what it names.
HOLDING_STATUSES = {1, 5, 9, 12, 22}
STATUS_UNMAPPED = 14
FLAG_REDSHIFT = 0x20000000000
FLAG_DOCUMENTDB = 0x40000000000

# Response keys whose values name a resource a boto3 call created.
CREATED_ID_KEYS = {"SnapshotId", "VolumeId", "DBInstanceIdentifier", "DBClusterIdentifier",
                   "DBSnapshotIdentifier", "DBClusterSnapshotIdentifier", "ClusterIdentifier",
                   "SnapshotIdentifier", "ImageId", "InstanceId"}
CREATING_PREFIXES = ("Create", "Restore", "Copy", "Run", "Register", "Import")


def regions():
    listed = os.environ.get("ZRSO_AUDIT_REGIONS", "")
    return tuple(r for r in listed.split(",") if r) or REGIONS


def _session():
    import boto3
    return boto3.session.Session(aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY)


def inventory(endpoint):
    """Every resource the audit looks at: a list of [kind, region, id, detail(, cluster)]; a
    DB instance names the cluster it is a member of."""
    session = _session()
    account = session.client("sts", region_name=REGIONS[0],
                              endpoint_url=endpoint).get_caller_identity()["Account"]
    found = []
    for region in regions():
        ec2 = session.client("ec2", region_name=region, endpoint_url=endpoint)
        rds = session.client("rds", region_name=region, endpoint_url=endpoint)
        redshift = session.client("redshift", region_name=region, endpoint_url=endpoint)
        # Only the account's own: moto lists about 1,200 public snapshots otherwise.
        for s in ec2.describe_snapshots(
                Filters=[{"Name": "owner-id", "Values": [account]}])["Snapshots"]:
            found.append(["ec2 snapshot", region, s["SnapshotId"], s.get("State", "")])
        for v in ec2.describe_volumes()["Volumes"]:
            attached = any(a.get("State") in ("attached", "attaching")
                           for a in v.get("Attachments", []))
            found.append(["volume", region, v["VolumeId"], "attached" if attached else v["State"]])
        for s in rds.describe_db_snapshots()["DBSnapshots"]:
            found.append(["db snapshot", region, s["DBSnapshotIdentifier"],
                          s.get("SnapshotType", "")])
        for s in rds.describe_db_cluster_snapshots()["DBClusterSnapshots"]:
            found.append(["db cluster snapshot", region, s["DBClusterSnapshotIdentifier"],
                          s.get("SnapshotType", "")])
        for d in rds.describe_db_instances()["DBInstances"]:
            found.append(["db instance", region, d["DBInstanceIdentifier"],
                          d.get("DBInstanceStatus", ""), d.get("DBClusterIdentifier", "")])
        for c in rds.describe_db_clusters()["DBClusters"]:
            found.append(["db cluster", region, c["DBClusterIdentifier"], c.get("Status", "")])
        for c in redshift.describe_clusters()["Clusters"]:
            found.append(["redshift cluster", region, c["ClusterIdentifier"],
                          c.get("ClusterStatus", "")])
        for s in redshift.describe_cluster_snapshots()["Snapshots"]:
            found.append(["redshift snapshot", region, s["SnapshotIdentifier"],
                          s.get("SnapshotType", "")])
    return found


def _automatic(kind, ident, detail):
    if kind in ("db snapshot", "db cluster snapshot", "redshift snapshot"):
        return detail == "automated" or ident.startswith(("rds:", "rs:"))
    return False


def _metadata_value(text, key):
    """The value of `key` in a metadata string ("key:value;..." pairs)."""
    for pair in (text or "").split(";"):
        name, _, value = pair.partition(":")
        if name.strip() == key:
            return value
    return ""


def _flags(record):
    value = record.get("snapFlags", 0)
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            return 0
    return int(value or 0)


def held_ids(records):
    """The resource ids the records hold."""
    held = set()
    for r in records:
        status = int(r.get("status", 0) or 0)
        cluster_flow = _flags(r) & (FLAG_REDSHIFT | FLAG_DOCUMENTDB)
        if status not in HOLDING_STATUSES and not (status == STATUS_UNMAPPED and cluster_flow):
            continue
        for ident in (r.get("snapUUID"), _metadata_value(r.get("snapMetadata"), "snapUUID")):
            if ident:
                held.add(ident)
        for piece in (r.get("cleanupMetadata") or "").split("<<>>"):
            ident = _metadata_value(piece, "snapUUID")
            if ident:
                held.add(ident)
        device = (r.get("snapDevice") or "").rstrip("/")
        if device:
            held.add(device.rsplit("/", 1)[-1])
    return held


def audit(endpoint, before, seeded, records, after=None):
    """One line per resource the plug-in left behind that no record holds."""
    known = {(entry[0], entry[1], entry[2]) for entry in before}
    seeded = set(seeded)
    held = held_ids(records)
    problems = []
    for entry in (after if after is not None else inventory(endpoint)):
        kind, region, ident, detail = entry[:4]
        if (kind, region, ident) in known or ident in seeded or ident in held:
            continue
        # The instances of a restored cluster go with the cluster.
        if len(entry) > 4 and entry[4] and entry[4] in held:
            continue
        if _automatic(kind, ident, detail):
            continue
        if kind == "volume" and detail == "attached":
            continue
        if kind in ("db instance", "db cluster", "redshift cluster") and detail == "deleting":
            continue
        problems.append("%s %s in %s (%s) is held by no record in a success status"
                        % (kind, ident, region, detail or "no state"))
    return problems


def seed_hook(path):
    """Notes in `path` the ids of what boto3 clients of the default session create."""
    import boto3

    def note(**kwargs):
        name = kwargs.get("model").name if kwargs.get("model") is not None else ""
        if not name.startswith(CREATING_PREFIXES):
            return
        ids = []

        def walk(value):
            if isinstance(value, dict):
                for k, v in value.items():
                    if k in CREATED_ID_KEYS and isinstance(v, str):
                        ids.append(v)
                    else:
                        walk(v)
            elif isinstance(value, list):
                for v in value:
                    walk(v)

        walk(kwargs.get("parsed") or {})
        if ids:
            with open(path, "a") as f:
                f.write("".join(i + "\n" for i in ids))

    boto3.setup_default_session()
    boto3.DEFAULT_SESSION.events.register("after-call", note)


def seeded_ids(path):
    if not path or not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    inv = sub.add_parser("inventory")
    inv.add_argument("--endpoint", required=True)
    inv.add_argument("--out", required=True)
    check = sub.add_parser("check")
    check.add_argument("--endpoint", required=True)
    check.add_argument("--baseline", required=True)
    check.add_argument("--seeded")
    check.add_argument("--records", required=True)
    check.add_argument("--after-out", help="also write the inventory taken after the test")
    args = parser.parse_args(argv)

    if args.command == "inventory":
        with open(args.out, "w") as f:
            json.dump(inventory(args.endpoint), f)
        return 0
    with open(args.baseline) as f:
        before = json.load(f)
    with open(args.records) as f:
        records = json.load(f)
    after = inventory(args.endpoint)
    if args.after_out:
        with open(args.after_out, "w") as f:
            json.dump(after, f)
    problems = audit(args.endpoint, before, seeded_ids(args.seeded), records, after)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
