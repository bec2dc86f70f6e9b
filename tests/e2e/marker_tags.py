#!/usr/bin/env python3
"""Every resource the plug-in destroys or shares in a scenario carried the marker tag
(_RQ_BACKUP_) from the call that created it: the policy `zrso-host policy` writes allows
those calls only on resources with the tag, so one made without it could never be removed.

Read from the plug-in's logs of a scenario's steps, in order: each request it logs with its
answer ("url=[...] response=[...]"). A create names the tag among its request's tags
(TagSpecification.N.Tag.M.Key, Tags.member.N.Key, Tags.Tag.N.Key); what it made is named by
the answer (EC2 ids) or by the request (RDS and Redshift identifiers); a create that takes no
tags counts as marked once a CreateTags names it with the tag. A destroying or sharing
call on a resource made without the tag is a problem; so is one on a resource no logged
create made, except revert's replacement of the user's own volume.

    marker_tags.py LOG ...   (the steps' logs, in order)
"""
import re
import sys
import urllib.parse

MARKER = "_RQ_BACKUP_"
RECORD = re.compile(r"^\[\d+ [a-z]+\] ", re.MULTILINE)
REQUEST = re.compile(r"url=\[([^\]]*)\] response=\[(.*)\]\s*$", re.DOTALL)
ID_TAGS = re.compile(r"<(snapshotId|volumeId|imageId)>([^<]+)</")

# Creates whose answer names what they made (EC2), or whose request names it.
CREATED_BY_REQUEST = {
    "CreateDBSnapshot": "DBSnapshotIdentifier",
    "CreateDBClusterSnapshot": "DBClusterSnapshotIdentifier",
    "CopyDBSnapshot": "TargetDBSnapshotIdentifier",
    "CopyDBClusterSnapshot": "TargetDBClusterSnapshotIdentifier",
    "RestoreDBInstanceFromDBSnapshot": "DBInstanceIdentifier",
    "RestoreDBClusterFromSnapshot": "DBClusterIdentifier",
    "CreateDBInstance": "DBInstanceIdentifier",
    "CreateClusterSnapshot": "SnapshotIdentifier",
    "RestoreFromClusterSnapshot": "ClusterIdentifier",
}
# Creates that take no tags: what they made is tagged by a CreateTags right after, naming it by
# its ARN (Redshift's restore).
TAGGED_AFTER_CREATE = {"RestoreFromClusterSnapshot"}
CREATED_IN_ANSWER = {"CreateSnapshots", "CreateSnapshot", "CreateVolume", "CopySnapshot",
                     "CreateImage"}
# Calls that destroy, detach or share, and the parameter naming their resource.
CHANGES = {
    "DeleteSnapshot": ("SnapshotId", "SnapshotId.1"),
    "DeleteVolume": ("VolumeId",),
    "DetachVolume": ("VolumeId",),
    "DeregisterImage": ("ImageId",),
    "ModifySnapshotAttribute": ("SnapshotId",),
    "DeleteDBSnapshot": ("DBSnapshotIdentifier",),
    "DeleteDBClusterSnapshot": ("DBClusterSnapshotIdentifier",),
    "DeleteDBInstance": ("DBInstanceIdentifier",),
    "DeleteDBCluster": ("DBClusterIdentifier",),
    "ModifyDBSnapshotAttribute": ("DBSnapshotIdentifier",),
    "ModifyDBClusterSnapshotAttribute": ("DBClusterSnapshotIdentifier",),
    "DeleteClusterSnapshot": ("SnapshotIdentifier",),
    "DeleteCluster": ("ClusterIdentifier",),
}
# Revert replaces the user's own volume: its detach and delete are of a volume nobody made.
USERS_OWN = {"revert": {"DetachVolume", "DeleteVolume"}}


def requests_in_log(path):
    """[(params, answer)] of the logged requests of one log, in order."""
    with open(path, errors="replace") as f:
        text = f.read()
    out = []
    for record in RECORD.split(text):
        m = REQUEST.search(record)
        if not m:
            continue
        query = m.group(1).partition("?")[2]
        out.append((dict(urllib.parse.parse_qsl(query, keep_blank_values=True)), m.group(2)))
    return out


def carries_marker(params, resource_type=None):
    """True when the request tags with the marker; with resource_type, only a
    TagSpecification for that type counts (CreateImage tags the image and its snapshots
    apart)."""
    for k, v in params.items():
        if not (k.endswith(".Key") and v == MARKER):
            continue
        if resource_type is None:
            return True
        spec = k.split(".Tag.")[0]
        if params.get(spec + ".ResourceType") == resource_type:
            return True
    return False


IMAGE_ITEM = re.compile(r"<imageId>([^<]+)</imageId>(.*?)</item>\s*</imagesSet>", re.DOTALL)
SNAPSHOT_IDS = re.compile(r"<snapshotId>([^<]+)</snapshotId>")


def check(steps):
    """Problems of a scenario's steps: [(label, log path)] in order."""
    made = {}  # id -> (create action, carried the marker)
    images = {}  # image id -> whether CreateImage tagged the image's snapshots with the marker
    problems = []
    for label, path in steps:
        for params, answer in requests_in_log(path):
            action = params.get("Action", "")
            if action == "CreateImage":
                for _, rid in ID_TAGS.findall(answer):
                    made.setdefault(rid, (action, carries_marker(params, "image")))
                    images[rid] = carries_marker(params, "snapshot")
            elif action == "DescribeImages":
                # The snapshots an image made are named only when it is described.
                for image, body in IMAGE_ITEM.findall(answer):
                    if image in images:
                        for rid in SNAPSHOT_IDS.findall(body):
                            made.setdefault(rid, ("CreateImage", images[image]))
            elif action in CREATED_IN_ANSWER:
                for _, rid in ID_TAGS.findall(answer):
                    made.setdefault(rid, (action, carries_marker(params)))
            elif action in CREATED_BY_REQUEST:
                rid = params.get(CREATED_BY_REQUEST[action], "")
                if rid:
                    made[rid] = (action, carries_marker(params))
            elif action == "CreateTags" and "ResourceName" in params:
                rid = params["ResourceName"].rpartition(":")[2]
                create, _ = made.get(rid, ("", False))
                if create in TAGGED_AFTER_CREATE and carries_marker(params) and \
                        "<Error>" not in answer:
                    made[rid] = (create, True)
            elif action in CHANGES:
                rid = next((params[p] for p in CHANGES[action] if p in params), "")
                if not rid:
                    continue
                if rid in made:
                    create, marked = made[rid]
                    if not marked:
                        problems.append("%s: %s of %s, made by %s without the marker tag %s" % (
                            label, action, rid, create, MARKER))
                elif action not in USERS_OWN.get(label, set()):
                    problems.append("%s: %s of %s, which no logged create made" % (
                        label, action, rid))
    return problems


def check_results(work_dir, results):
    """Problems of each scenario of `results` (lifecycle_driver's records), whose logs are
    somewhere under work_dir."""
    import os
    steps = {}
    for r in results:
        if r.get("operation") in (None, "-") or r.get("ok") is None:
            continue
        label = "doctor" if r["step"] == "preflight" else r["step"]
        found = [root for root, _, files in os.walk(work_dir) if label + ".log" in files]
        found = [d for d in found if os.path.basename(d) == r["scenario"]] or found
        if found:
            steps.setdefault(r["scenario"], []).append((label, os.path.join(found[0],
                                                                            label + ".log")))
    problems = []
    for scenario, logs in steps.items():
        problems += ["%s/%s" % (scenario, p) for p in check(logs)]
    return problems


def main():
    problems = check([(p, p) for p in sys.argv[1:]])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
