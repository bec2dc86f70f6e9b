#!/usr/bin/env python3
"""The same job run again after it was killed (SIGKILL) right after a create: the new run
adopts what the dead run made, or removes it, and never makes a second set beside it.

    resume_test.py --host-binary PATH --work-dir DIR

EBS (the proxy with a root and three data volumes):
  - snap of job 4242 killed after CreateSnapshots (4 snapshots left), run again: no new
    snapshot, the records hold two of the leftovers, the log says they were adopted;
  - mount (job 5151) killed after CreateVolume (an available volume), run again: that volume
    is the one mounted, no other is made;
  - mount (job 5152) killed after AttachVolume (a volume attached under the dead run's name),
    run again: the leftover is removed, one volume is made and mounted.
RDS: a snap of job 6262 killed after CreateDBSnapshot, run again: the leftover is adopted.
Then, as a table of kills (remote copy: EBS CopySnapshot and RDS CopyDBSnapshot in the second
region; restore-test: EBS CreateVolume and RDS RestoreDBInstanceFromDBSnapshot), each killed
twice: the first kill's leftovers are listed by orphans and removed by orphans --delete; the
second kill's are listed, and the same job run again ends with one set and no leftover.
Each time, the resources of other jobs and the user's stay as they were.

Exit status 0 when every check passed, 1 when one did not, 77 (skipped) without moto_server
or boto3.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
import lifecycle_driver as driver  # noqa: E402
from orphans_test import (EXIT_ORPHANS_REMAIN, Run, ids, inventory,  # noqa: E402
                          rds_inventory, run_scenarios)

FINISHED_JOB, KILLED_SNAP_JOB = 4241, 4242


def log_lines(path, word):
    with open(path, errors="replace") as f:
        return [line for line in f if word in line and "left by an earlier run" in line]


class Kill:
    """One row of the kill table: `operation` of the job `job(job_id)` makes, killed once AWS
    did `action` (through the endpoint of `variable`); `listing()` gives the ids of what that
    kind of create makes, where it makes it; `done(state_path, log)` checks the run again."""

    def __init__(self, label, operation, job, action, variable, listing, done, args=()):
        self.label, self.operation, self.job, self.action = label, operation, job, action
        self.variable, self.listing, self.done, self.args = variable, listing, done, args


def kill_row(checks, run, row, swept_job, resumed_job):
    """`row` killed for job `swept_job` (its leftovers listed, then removed by --delete) and for
    job `resumed_job` (listed, then the same job run again)."""
    start = row.listing()

    def kill(job_id):
        path = run.write("%s-%d" % (row.label, job_id), row.job(job_id))
        before = row.listing()
        checks.expect(run.killed(row.operation, path, row.action, row.variable, row.args),
                      "%s never reached %s" % (row.label, row.action))
        left = row.listing() - before
        checks.expect(left, "%s killed after %s leaves nothing" % (row.label, row.action))
        code, report, text = run.orphans([path], "--older-than", "0")
        checks.expect(code == EXIT_ORPHANS_REMAIN and set(ids(report)) == left,
                      "%s: orphans exit %d listed %s, the leftovers are %s\n%s" % (
                          row.label, code, ids(report), sorted(left), text))
        checks.expect(row.listing() == before | left,
                      "%s: orphans without --delete changed the set" % row.label)
        return path, left

    path, left = kill(swept_job)
    code, report, text = run.orphans([path], "--older-than", "0", "--delete")
    checks.expect(code == 0 and set(ids(report)) == left and
                  all(o.get("outcome") == "deleted" for o in report["orphans"]),
                  "%s: orphans --delete exit %d\n%s" % (row.label, code, text))
    checks.expect(row.listing() == start,
                  "%s: --delete must remove exactly %s: %s, before %s" % (
                      row.label, sorted(left), sorted(row.listing()), sorted(start)))

    path, left = kill(resumed_job)
    state_path = path + ".state.json"
    code, out = run.host_op(row.operation, path, state_path, row.args)
    checks.expect(code == 0, "%s run again: exit %d\n%s" % (row.label, code, out))
    row.done(start, left, state_path, path + ".log")
    code, report, text = run.orphans([state_path if os.path.exists(state_path) else path],
                                     "--older-than", "0")
    checks.expect(code == 0 and report["orphans"] == [],
                  "%s: orphans after the run again: exit %d\n%s" % (row.label, code, text))


def copy_row(checks, scenario, run, state, label, service, client, action):
    """Remote copies of the records of `state` into the second region, killed after `action`."""
    target = scenario.target
    copies = target.client(client, target.copy_region)

    def listing():
        if client == "ec2":
            return {s["SnapshotId"] for s in copies.describe_snapshots(
                OwnerIds=["self"])["Snapshots"]}
        return {s["DBSnapshotIdentifier"] for s in copies.describe_db_snapshots()["DBSnapshots"]
                if not s["DBSnapshotIdentifier"].startswith("rds:")}

    def job(job_id):
        prepare = scenario.copy_job(state)
        for d in prepare["devices"]:
            d["snapJobId"] = job_id
        path = run.write("%s-%d-prepare" % (label, job_id), prepare)
        prepared = path + ".state.json"
        code, out = run.host_op("remote-prepare", path, prepared)
        checks.expect(code == 0, "%s remote-prepare: exit %d\n%s" % (label, code, out))
        with open(prepared) as f:
            return scenario.fresh(json.load(f))

    def done(start, left, state_path, log):
        now = listing()
        # RDS keeps identifiers in lower case.
        with open(state_path) as f:
            held = {d.get("snapUUID") if client == "ec2" else d.get("snapUUID", "").lower()
                    for d in json.load(f)["devices"]}
        checks.expect(now - start == held and left <= held,
                      "%s run again: copies %s, the records hold %s, the leftovers were %s" % (
                          label, sorted(now - start), sorted(held), sorted(left)))

    return Kill(label, "remote-create", job, action, "AWS_ENDPOINT_URL_" + service, listing, done)


def restore_row(checks, scenario, run, state, label, service, listing, action, args=()):
    """zrso-host restore-test of the records of `state`, killed after `action`."""

    def job(job_id):
        tested = scenario.fresh(state)
        for d in tested["devices"]:
            d["mountJobId"] = job_id
        return tested

    def done(start, left, _state_path, log):
        checks.expect(listing() == start,
                      "%s run again leaves %s" % (label, sorted(listing() - start)))
        checks.expect(log_lines(log, "adopted"),
                      "%s run again logs no leftover it adopted" % label)

    return Kill(label, "restore-test", job, action, "AWS_ENDPOINT_URL_" + service, listing, done,
                args)


def ebs_scenario(checks, target, host_binary, work_dir):
    ebs = driver.EbsScenario(target, host_binary, verbose=False)
    ebs.seed()
    ec2 = target.client("ec2")
    run = Run(target, host_binary, work_dir)

    def snap_job(job_id):
        return ebs.base_job([{"sourceDevice": local, "snapFlags": driver.FLAG_EBS,
                              "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
                              "snapJobId": job_id, "snapUUID": "SP_7_%d_1_1" % job_id}
                             for local in ebs.LOCAL[:2]])

    finished = run.write("finished-job", snap_job(FINISHED_JOB))
    finished_state = os.path.join(work_dir, "finished-state.json")
    code, out = run.host_op("snap", finished, finished_state)
    if not checks.expect(code == 0, "the finished snap: exit %d\n%s" % (code, out)):
        return
    with open(finished_state) as f:
        state = json.load(f)
    start = inventory(ec2)

    # Snap killed after CreateSnapshots, then the same job again.
    killed = run.write("killed-snap", snap_job(KILLED_SNAP_JOB))
    checks.expect(run.killed("snap", killed, "CreateSnapshots"),
                  "the snap never reached CreateSnapshots")
    after_kill = inventory(ec2)
    leftovers = set(after_kill["snapshots"]) - set(start["snapshots"])
    checks.expect(len(leftovers) == 4, "the killed snap leaves 4 snapshots: %s" % leftovers)
    again_state = os.path.join(work_dir, "snap-again-state.json")
    code, out = run.host_op("snap", killed, again_state)
    checks.expect(code == 0, "the snap run again: exit %d\n%s" % (code, out))
    after_again = inventory(ec2)
    checks.expect(after_again["snapshots"] == after_kill["snapshots"],
                  "the snap run again made a second set: %s" % (
                      set(after_again["snapshots"]) - set(after_kill["snapshots"])))
    with open(again_state) as f:
        held = {d.get("snapUUID") for d in json.load(f)["devices"]}
    checks.expect(len(held) == 2 and held <= leftovers,
                  "the records of the run again hold %s, not two of the leftovers %s" % (
                      held, leftovers))
    checks.expect(len(log_lines(killed + ".log", "adopted snapshot")) == 4,
                  "the run again logs each snapshot of the instance it adopted")
    # The two it does not need are in its cleanup list: nothing is left for orphans.
    code, report, text = run.orphans([again_state], "--older-than", "0")
    checks.expect(code == 0 and report["orphans"] == [],
                  "orphans after the snap run again: exit %d\n%s" % (code, text))

    # Mounts killed after CreateVolume and after AttachVolume, then the same jobs again.
    for job_id, action, device, word in ((5151, "CreateVolume", 0, "adopted volume"),
                                         (5152, "AttachVolume", 1, "removed volume")):
        job = ebs.fresh(state)
        job["devices"] = [job["devices"][device]]
        job["devices"][0]["mountJobId"] = job_id
        path = run.write("killed-mount-%d" % job_id, job)
        before = {v[0] for v in inventory(ec2)["volumes"]}
        checks.expect(run.killed("map", path, action), "the mount never reached " + action)
        left = {v[0] for v in inventory(ec2)["volumes"]} - before
        checks.expect(len(left) == 1, "the mount killed after %s leaves %s" % (action, left))
        mounted_state = path + ".state.json"
        code, out = run.host_op("map", path, mounted_state)
        checks.expect(code == 0, "the mount run again: exit %d\n%s" % (code, out))
        now = {v[0]: v for v in inventory(ec2)["volumes"]}
        made = set(now) - before
        checks.expect(len(made) == 1,
                      "the mount run again after %s: volumes beside the user's %s" % (action, made))
        if action == "CreateVolume":
            checks.expect(made == left, "the mount run again did not mount the leftover %s: %s" % (
                left, made))
        else:
            checks.expect(not (made & left), "the attached leftover %s is still there" % left)
        checks.expect(all(now[v][1] == "in-use" for v in made),
                      "the mounted volume is not attached: %s" % [now[v] for v in made])
        checks.expect(len(log_lines(path + ".log", word)) == 1,
                      "the mount run again logs one '%s … left by an earlier run'" % word)
    finally_there = inventory(ec2)
    checks.expect(set(start["snapshots"]) <= set(finally_there["snapshots"]),
                  "a snapshot of the finished job or the user went")

    held = set(inventory(ec2)["snapshots"])
    for row in (copy_row(checks, ebs, run, state, "ebs-copy", "EC2", "ec2", "CopySnapshot"),
                restore_row(checks, ebs, run, state, "ebs-restore-test", "EC2",
                            lambda: {v[0] for v in inventory(ec2)["volumes"]}, "CreateVolume",
                            ebs.restore_test_args())):
        kill_row(checks, run, row, 8101, 8102)
    checks.expect(held <= set(inventory(ec2)["snapshots"]),
                  "a snapshot of the finished job or the user went in the copies or restore tests")


def rds_scenario(checks, target, host_binary, work_dir):
    scenario = driver.RdsScenario(target, host_binary, verbose=False)
    scenario.seed()
    rds = target.client("rds")
    run = Run(target, host_binary, work_dir)
    devices = scenario.devices()[:1]
    for d in devices:
        d["snapJobId"] = 6262
        d["snapUUID"] = "SP_7_6262_1_1"
    path = run.write("rds-killed-snap", scenario.base_job(devices))
    start = rds_inventory(rds)
    checks.expect(run.killed("snap", path, "CreateDBSnapshot", "AWS_ENDPOINT_URL_RDS"),
                  "the RDS snap never reached CreateDBSnapshot")
    after_kill = rds_inventory(rds)
    left = set(after_kill["snapshots"]) - set(start["snapshots"])
    checks.expect(len(left) == 1, "the killed RDS snap leaves one DB snapshot: %s" % left)
    state_path = os.path.join(work_dir, "rds-again-state.json")
    code, out = run.host_op("snap", path, state_path)
    checks.expect(code == 0, "the RDS snap run again: exit %d\n%s" % (code, out))
    checks.expect(rds_inventory(rds) == after_kill,
                  "the RDS snap run again changed the set: %s, then %s" % (
                      json.dumps(after_kill), json.dumps(rds_inventory(rds))))
    with open(state_path) as f:
        held = {d.get("snapUUID") for d in json.load(f)["devices"]}
    checks.expect(held == left, "the RDS records hold %s, the leftover is %s" % (held, left))
    checks.expect(len(log_lines(path + ".log", "adopted DB snapshot")) == 1,
                  "the RDS snap run again logs the DB snapshot it adopted")

    with open(state_path) as f:
        state = json.load(f)
    restorable = scenario.fresh(state)
    for d in restorable["devices"]:
        d["transientMetadata"] = d.get("transientMetadata", "") + \
            "targetDBInstanceClass:db.t3.medium;"
    for row in (copy_row(checks, scenario, run, state, "rds-copy", "RDS", "rds", "CopyDBSnapshot"),
                restore_row(checks, scenario, run, restorable, "rds-restore-test", "RDS",
                            lambda: set(rds_inventory(rds)["instances"]),
                            "RestoreDBInstanceFromDBSnapshot")):
        kill_row(checks, run, row, 8201, 8202)
    checks.expect(set(rds_inventory(rds)["snapshots"]) >= set(after_kill["snapshots"]),
                  "a DB snapshot a record holds went in the copies or restore tests")


def main():
    return run_scenarios([ebs_scenario, rds_scenario])


if __name__ == "__main__":
    sys.exit(main())
