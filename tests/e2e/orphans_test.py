#!/usr/bin/env python3
"""zrso-host orphans against the emulator, on leftovers made the way a host makes them: by
killing zrso-host (SIGKILL) right after AWS did a create, at chosen points of snap and mount
(tests/support/hold_proxy.py holds the answer back until the kill).

    orphans_test.py --host-binary PATH --work-dir DIR

The proxy has three data volumes; job 4241 snaps two of them to the end (its records hold the
two snapshots, its cleanup list the root's and the third volume's). Then:
  - snap of job 4242 killed after CreateSnapshots: four snapshots no record holds;
  - mount (job 5151) killed after CreateVolume: an available volume;
  - mount (job 5152) killed after AttachVolume: a volume attached to the proxy;
  - a snapshot the user made with a description like the plug-in's but no marker tag.
Then the same for RDS (a snap killed after CreateDBSnapshot, an Aurora mount killed after
CreateDBInstance) and Redshift (leftovers seeded as they are left).
orphans must list exactly the leftovers (and nothing while they are younger than
--older-than), change nothing without --delete, and with --delete remove exactly them.

Exit status 0 when every check passed, 1 when one did not, 77 (skipped) without moto_server
or boto3.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import lifecycle_driver as driver  # noqa: E402
import realism  # noqa: E402

SKIPPED = 77
HOLD_PROXY = os.path.join(driver.HERE, "hold_proxy.py")
FINISHED_JOB, KILLED_SNAP_JOB = 4241, 4242
KILLED_CREATE_MOUNT_JOB, KILLED_ATTACH_MOUNT_JOB = 5151, 5152
EXIT_ORPHANS_REMAIN = 1


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAILED " + message, flush=True)
        return condition


class Run:
    def __init__(self, target, host_binary, work_dir):
        self.target = target
        self.host = host_binary
        self.dir = work_dir

    holds = 0  # hold proxies started, for their file names

    def env(self, overrides=None):
        env = dict(os.environ)
        for name in ("ZRSO_SETTINGS_FILE", "ZRSO_DEBUG_LOG"):
            env.pop(name, None)
        env.update(self.target.env)
        env.update(overrides or {})
        return env

    def write(self, label, job):
        path = os.path.join(self.dir, label + ".json")
        with open(path, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            json.dump(job, f, indent=2)
        return path

    def host_op(self, operation, job_path, state_path=None, extra=()):
        args = [self.host, operation, job_path, "--log", job_path + ".log"] + list(extra)
        if state_path and operation != "restore-test":
            args += ["--state", state_path]
        p = subprocess.run(args, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        return p.returncode, p.stdout

    def killed(self, operation, job_path, action, variable="AWS_ENDPOINT_URL_EC2", extra=()):
        """Runs `operation` with the service of `variable` behind a hold proxy and kills it
        once `action` was done."""
        Run.holds += 1
        name = "hold-%d" % Run.holds
        reached = os.path.join(self.dir, name + ".reached")
        port_file = os.path.join(self.dir, name + ".port")
        url = self.target.processes.spawn(
            [sys.executable, HOLD_PROXY, "--upstream", self.target.env[variable],
             "--hold", action, "--reached", reached, "--port-file", port_file],
            port_file, os.path.join(self.dir, name + ".log"))
        with open(job_path + ".log", "w"):
            pass
        child = subprocess.Popen([self.host, operation, job_path, "--log", job_path + ".log"] +
                                 list(extra),
                                 env=self.env({variable: url}),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not os.path.exists(reached) and child.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        done = os.path.exists(reached)
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
        child.wait()
        if done:
            # A host runs a killed job again only after it has noticed the death, by when what
            # the dead run made is visible to describes (the realistic mode hides it for
            # moments after its create); run again at once, the new run's first look would be
            # within those moments.
            made = os.path.getmtime(reached)
            time.sleep(max(0.0, made + realism.LATE_SECONDS - time.time()))
        return done

    def orphans(self, files, *options):
        self.log = os.path.join(self.dir, "orphans-%d.log" % Run.holds)
        Run.holds += 1
        args = [self.host, "orphans"] + files + list(options) + ["--json", "--log", self.log]
        p = subprocess.run(args, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        try:
            report = json.loads(p.stdout)
        except ValueError:
            report = {"orphans": [], "problems": ["not JSON: " + p.stdout + p.stderr]}
        return p.returncode, report, p.stdout + p.stderr


def actions_sent(log_path):
    """The Action of every AWS request one zrso-host orphans run logged."""
    with open(log_path, errors="replace") as f:
        return set(re.findall(r"GET \S*[?&]Action=([A-Za-z]+)", f.read()))


READS = ("Describe", "GetCallerIdentity", "AssumeRole")


def inventory(ec2):
    volumes = ec2.describe_volumes()["Volumes"]
    # By the volumes they come from: an unfiltered listing holds the emulator's ~1,200 public
    # snapshots. Volumes deleted since keep their snapshots' volume ids, so those ids stay in
    # the filter (snapshots never outlive the test's emulator).
    inventory.volume_ids |= {v["VolumeId"] for v in volumes}
    snaps = ec2.describe_snapshots(Filters=[{"Name": "volume-id",
                                             "Values": sorted(inventory.volume_ids)}])["Snapshots"]
    return {
        "volumes": sorted((v["VolumeId"], v["State"],
                           tuple((a["InstanceId"], a["Device"]) for a in v.get("Attachments", [])))
                          for v in volumes),
        "snapshots": sorted(s["SnapshotId"] for s in snaps),
        "images": sorted(i["ImageId"] for i in ec2.describe_images(Owners=["self"])["Images"]),
    }


inventory.volume_ids = set()


def ids(report):
    return sorted(o["id"] for o in report["orphans"])


def scenario(checks, target, host_binary, work_dir):
    ebs = driver.EbsScenario(target, host_binary, verbose=False)
    ebs.seed()
    ec2 = target.client("ec2")
    run = Run(target, host_binary, work_dir)
    now = int(time.time())

    def snap_job(job_id):
        return ebs.base_job([{"sourceDevice": local, "snapFlags": driver.FLAG_EBS,
                              "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
                              "snapJobId": job_id, "snapUUID": "SP_7_%d_1_%d" % (job_id, now)}
                             for local in ebs.LOCAL[:2]])

    # Job 4241 to the end: its records hold its snapshots and its cleanup list.
    finished = run.write("finished-job", snap_job(FINISHED_JOB))
    finished_state = os.path.join(work_dir, "finished-state.json")
    code, out = run.host_op("snap", finished, finished_state)
    if not checks.expect(code == 0, "the finished snap: exit %d\n%s" % (code, out)):
        return
    with open(finished_state) as f:
        state = json.load(f)
    held = sorted(d["snapUUID"] for d in state["devices"])

    # A user's snapshot that looks like the plug-in's but has no marker tag.
    decoy = ec2.create_snapshot(
        VolumeId=ebs.volumes[ebs.LOCAL[2]],
        Description="Snapshot_created_by_Quorvanta_for._Source_volume_%s_SP_7_%d_1_1700000000" % (
            ebs.volumes[ebs.LOCAL[2]], KILLED_SNAP_JOB),
        TagSpecifications=[{"ResourceType": "snapshot", "Tags": [
            {"Key": "Name", "Value": "SP_7_%d_1_1700000000" % KILLED_SNAP_JOB}]}])["SnapshotId"]
    start = inventory(ec2)

    # The snap of job 4242 killed right after CreateSnapshots.
    killed_snap = run.write("killed-snap", snap_job(KILLED_SNAP_JOB))
    checks.expect(run.killed("snap", killed_snap, "CreateSnapshots"),
                  "the snap never reached CreateSnapshots")
    after_snap = inventory(ec2)
    leftover_snaps = sorted(set(after_snap["snapshots"]) - set(start["snapshots"]))
    checks.expect(len(leftover_snaps) == 4,
                  "a killed snap of an instance with a root and three data volumes leaves 4 "
                  "snapshots, found %s" % leftover_snaps)

    # Two mounts of job 4241's snapshots, killed after CreateVolume and after AttachVolume.
    mounts = []
    for job_id, action, device in ((KILLED_CREATE_MOUNT_JOB, "CreateVolume", 0),
                                   (KILLED_ATTACH_MOUNT_JOB, "AttachVolume", 1)):
        job = ebs.fresh(state)
        job["devices"] = [job["devices"][device]]
        job["devices"][0]["mountJobId"] = job_id
        path = run.write("killed-mount-%d" % job_id, job)
        checks.expect(run.killed("map", path, action), "the mount never reached " + action)
        mounts.append(path)
    after_mounts = inventory(ec2)
    before_volumes = {v[0] for v in after_snap["volumes"]}
    leftover_volumes = sorted(v for v in after_mounts["volumes"] if v[0] not in before_volumes)
    states = sorted(v[1] for v in leftover_volumes)
    checks.expect(states == ["available", "in-use"],
                  "the killed mounts leave one available and one attached volume, found %s" %
                  leftover_volumes)
    leftovers = sorted(leftover_snaps + [v[0] for v in leftover_volumes])
    files = [killed_snap, finished_state] + mounts

    # Young leftovers belong to jobs that may still run: the default --older-than 1h skips them.
    code, report, text = run.orphans(files)
    checks.expect(code == 0 and report["orphans"] == [],
                  "--older-than 1h: exit %d, listed %s\n%s" % (code, ids(report), text))

    # Exactly the leftovers, whose jobs the rows name; nothing changes.
    before = inventory(ec2)
    code, report, text = run.orphans(files, "--older-than", "0")
    checks.expect(code == EXIT_ORPHANS_REMAIN, "orphans: exit %d\n%s" % (code, text))
    checks.expect(ids(report) == leftovers,
                  "orphans listed %s, the leftovers are %s\n%s" % (ids(report), leftovers, text))
    jobs = {o["id"]: o["job"] for o in report["orphans"]}
    checks.expect(all(jobs.get(s) == str(KILLED_SNAP_JOB) for s in leftover_snaps),
                  "snapshot rows name the jobs %s" % jobs)
    checks.expect(inventory(ec2) == before, "orphans without --delete changed the emulator")
    sent = actions_sent(run.log)
    checks.expect(sent and all(a.startswith(READS) for a in sent),
                  "orphans without --delete sent %s" % sorted(sent))

    # A file names its jobs: the finished job's own state has no orphans; with --all every
    # unheld marker-tagged resource is one.
    code, report, text = run.orphans([finished_state], "--older-than", "0")
    checks.expect(code == 0 and report["orphans"] == [],
                  "the finished job alone: exit %d, listed %s\n%s" % (code, ids(report), text))
    code, report, text = run.orphans([finished_state] + mounts, "--older-than", "0", "--all")
    checks.expect(ids(report) == leftovers,
                  "--all listed %s, the leftovers are %s\n%s" % (ids(report), leftovers, text))

    # --delete: exactly the leftovers go, in a safe order (the attached volume detached first).
    code, report, text = run.orphans(files, "--older-than", "0", "--delete")
    checks.expect(code == 0, "orphans --delete: exit %d\n%s" % (code, text))
    sent = actions_sent(run.log)
    checks.expect({"DetachVolume", "DeleteVolume", "DeleteSnapshot"} <= sent,
                  "orphans --delete sent %s" % sorted(sent))
    checks.expect(ids(report) == leftovers and
                  all(o.get("outcome") == "deleted" for o in report["orphans"]),
                  "--delete outcomes %s" % report["orphans"])
    after = inventory(ec2)
    checks.expect(not set(leftovers) & ({v[0] for v in after["volumes"]} |
                                        set(after["snapshots"])),
                  "still there after --delete: %s" % (set(leftovers) & (
                      {v[0] for v in after["volumes"]} | set(after["snapshots"]))))
    checks.expect(after == start,
                  "--delete must leave what was there before the killed jobs (the user's "
                  "volumes, the finished job's snapshots and cleanup, the decoy %s):\n%s\n%s" % (
                      decoy, json.dumps(start), json.dumps(after)))
    checks.expect(set(held) <= set(after["snapshots"]), "a held snapshot was deleted")
    code, report, text = run.orphans(files, "--older-than", "0")
    checks.expect(code == 0 and report["orphans"] == [],
                  "after --delete: exit %d, listed %s\n%s" % (code, ids(report), text))


def rds_inventory(rds):
    # moto's own automatic snapshots ("rds:…") come and go with its restores.
    return {
        "instances": sorted(i["DBInstanceIdentifier"] for i in
                            rds.describe_db_instances()["DBInstances"]),
        "clusters": sorted(c["DBClusterIdentifier"] for c in
                           rds.describe_db_clusters()["DBClusters"]),
        "snapshots": sorted(s["DBSnapshotIdentifier"] for s in
                            rds.describe_db_snapshots()["DBSnapshots"]
                            if not s["DBSnapshotIdentifier"].startswith("rds:")),
        "cluster snapshots": sorted(s["DBClusterSnapshotIdentifier"] for s in
                                    rds.describe_db_cluster_snapshots()["DBClusterSnapshots"]
                                    if not s["DBClusterSnapshotIdentifier"].startswith("rds:")),
    }


def rds_scenario(checks, target, host_binary, work_dir):
    """RDS: job 6161 snaps a DB instance and an Aurora cluster to the end; a snap of job 6262
    is killed after CreateDBSnapshot; a mount of the cluster snapshot is killed after the
    restore made the cluster's instance (CreateDBInstance): a cluster and its instance."""
    scenario = driver.RdsScenario(target, host_binary, verbose=False)
    scenario.seed()
    rds = target.client("rds")
    run = Run(target, host_binary, work_dir)

    def devices(job_id, suffix):
        out = scenario.devices()
        for d in out:
            d["snapJobId"] = job_id
            d["snapUUID"] = "SP_7_%d_1_1" % job_id
            d["transientMetadata"] = d["transientMetadata"].replace(
                "-snap-%s;" % scenario.suffix, "-snap-%s;" % suffix)
        return out

    finished = run.write("rds-finished-job", scenario.base_job(devices(6161, "done")))
    finished_state = os.path.join(work_dir, "rds-finished-state.json")
    code, out = run.host_op("snap", finished, finished_state)
    if not checks.expect(code == 0, "the finished RDS snap: exit %d\n%s" % (code, out)):
        return
    with open(finished_state) as f:
        state = json.load(f)
    start = rds_inventory(rds)

    killed_snap = run.write("rds-killed-snap", scenario.base_job(devices(6262, "killed")[:1]))
    checks.expect(run.killed("snap", killed_snap, "CreateDBSnapshot", "AWS_ENDPOINT_URL_RDS"),
                  "the RDS snap never reached CreateDBSnapshot")
    mount = scenario.map_job(state)
    mount["devices"] = mount["devices"][1:]
    mount["devices"][0]["mountJobId"] = 6363
    killed_mount = run.write("rds-killed-mount", mount)
    checks.expect(run.killed("map", killed_mount, "CreateDBInstance", "AWS_ENDPOINT_URL_RDS"),
                  "the Aurora mount never reached CreateDBInstance")
    after = rds_inventory(rds)
    leftovers = sorted(n for k in after for n in set(after[k]) - set(start[k]))
    checks.expect(len(leftovers) == 3,
                  "the killed RDS jobs leave a DB snapshot, a cluster and its instance: %s" %
                  leftovers)

    files = [killed_snap, finished_state, killed_mount]
    before = rds_inventory(rds)
    code, report, text = run.orphans(files, "--older-than", "0", "--all")
    checks.expect(code == EXIT_ORPHANS_REMAIN and ids(report) == leftovers,
                  "RDS orphans: exit %d, listed %s, the leftovers are %s\n%s" % (
                      code, ids(report), leftovers, text))
    checks.expect(rds_inventory(rds) == before, "RDS orphans without --delete changed the emulator")
    sent = actions_sent(run.log)
    checks.expect(sent and all(a.startswith(READS) for a in sent),
                  "RDS orphans without --delete sent %s" % sorted(sent))
    code, report, text = run.orphans(files, "--older-than", "0", "--all", "--delete")
    checks.expect(code == 0 and all(o.get("outcome") == "deleted" for o in report["orphans"]),
                  "RDS orphans --delete: exit %d\n%s" % (code, text))
    checks.expect(rds_inventory(rds) == start,
                  "RDS --delete must leave the user's DBs and the finished job's snapshots:\n%s\n%s"
                  % (json.dumps(start), json.dumps(rds_inventory(rds))))
    held = sorted(d["snapUUID"] for d in state["devices"])
    left = rds_inventory(rds)
    checks.expect(set(held) <= set(left["snapshots"] + left["cluster snapshots"]),
                  "a held RDS snapshot was deleted")


def redshift_scenario(checks, target, host_binary, work_dir):
    """Redshift, seeded as killed jobs leave it: a snapshot of job 7171 that no record holds and
    a restored cluster; beside them the user's cluster, a snapshot job 7171's record holds, and
    a snapshot named like the plug-in's without the marker tag."""
    rs = target.client("redshift")
    marker = [{"Key": "_RQ_BACKUP_", "Value": ""}]
    mine = marker + [{"Key": "Description", "Value":
                      "Snapshot_created_by_Quorvanta_for_job_7171_Source_Cluster_warehouse"}]
    rs.create_cluster(ClusterIdentifier="warehouse", NodeType="dc2.large", MasterUsername="admin",
                      MasterUserPassword="Passw0rd1", ClusterType="single-node")
    rs.create_cluster_snapshot(SnapshotIdentifier="warehouse-held", ClusterIdentifier="warehouse",
                               Tags=mine)
    rs.create_cluster_snapshot(SnapshotIdentifier="warehouse-killed",
                               ClusterIdentifier="warehouse", Tags=mine)
    rs.create_cluster_snapshot(SnapshotIdentifier="warehouse-users", ClusterIdentifier="warehouse",
                               Tags=mine[1:])
    rs.create_cluster(ClusterIdentifier="warehouse-restored", NodeType="dc2.large",
                      MasterUsername="admin", MasterUserPassword="Passw0rd1",
                      ClusterType="single-node", Tags=marker)

    def listing():
        # moto's own automatic snapshots ("rs:…") go with their clusters.
        return {"clusters": sorted(c["ClusterIdentifier"]
                                   for c in rs.describe_clusters()["Clusters"]),
                "snapshots": sorted(s["SnapshotIdentifier"] for s in
                                    rs.describe_cluster_snapshots()["Snapshots"]
                                    if not s["SnapshotIdentifier"].startswith("rs:"))}

    run = Run(target, host_binary, work_dir)
    device = {"sourceDevice": "/us-east-1/warehouse", "snapFlags": driver.FLAG_REDSHIFT,
              "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
              "snapJobId": 7171}
    job = driver.EbsScenario(target, host_binary, verbose=False).base_job(
        [dict(device, snapUUID="SP_7_7171_1_1"), dict(device, snapUUID="warehouse-held")])
    path = run.write("redshift-job", job)
    before = listing()
    code, report, text = run.orphans([path], "--older-than", "0")
    checks.expect(code == EXIT_ORPHANS_REMAIN and ids(report) == ["warehouse-killed"],
                  "Redshift orphans of job 7171: exit %d, listed %s\n%s" % (
                      code, ids(report), text))
    code, report, text = run.orphans([path], "--older-than", "0", "--all", "--delete")
    checks.expect(code == 0 and ids(report) == ["warehouse-killed", "warehouse-restored"],
                  "Redshift --all --delete: exit %d, listed %s\n%s" % (code, ids(report), text))
    after = listing()
    want = {"clusters": [c for c in before["clusters"] if c != "warehouse-restored"],
            "snapshots": [s for s in before["snapshots"] if s != "warehouse-killed"]}
    checks.expect(after == want, "Redshift after --delete: %s, expected %s" % (after, want))


def run_scenarios(scenarios):
    """Runs each scenario(checks, target, host_binary, work_dir) against one emulator; the
    exit status of the whole (SKIPPED where no emulator can run here)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    skipped = driver.emulator_run_dir(args.work_dir)
    if skipped:
        print(skipped)
        return SKIPPED
    checks = Checks()
    processes = driver.Processes()
    try:
        target = driver.Target(args.work_dir, processes)
        target.start_emulator()
        for run in scenarios:
            run(checks, target, args.host_binary, args.work_dir)
    finally:
        processes.stop_all()
    print("%d check(s) failed" % len(checks.failures) if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


def main():
    return run_scenarios([scenario, rds_scenario, redshift_scenario])


if __name__ == "__main__":
    sys.exit(main())
