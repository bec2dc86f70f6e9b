#!/usr/bin/env python3
"""`zrso-host restore-test` end to end against the emulator: snapshots made by the real
snapshot steps (prepare, snap, postsnap through zrso-host), then restore tests of them that
pass, that meet a restore ending in a failure state, a snapshot deleted outside, a failing
hook and an interrupt. After every case nothing the test restored remains and every snapshot
that was not deleted on purpose is still there.

    restore_test_e2e.py --kind ebs|rds|aurora|docdb|redshift --host-binary PATH --work-dir DIR

EBS: two data volumes of the proxy; the disks the mount attaches are played by files of the
volume's size holding an ext4 superblock, in a --device-dir folder. RDS: a DB instance and an
Aurora cluster. Aurora, DocumentDB, Redshift: two clusters of the kind, one table of cases
over the three (the restore test deletes the Redshift and DocumentDB clusters itself). Exit status 0 when every case held, 1 when one did not, 77 (skipped) without
moto_server or boto3.
"""
import argparse
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import lifecycle_driver as driver  # noqa: E402

SKIPPED = 77
GIB = 1 << 30
FORWARDED_HEADERS = ("Authorization", "X-Amz-Date", "X-Amz-Security-Token", "Content-Type")


class RestoreFaults:
    """A pass-through proxy in front of a service endpoint that plays restores ending in a
    failure state, which AWS reports and the emulator never does: a volume made from a chosen
    snapshot reads "error" (EBS), a DB instance restored from a chosen snapshot reads
    "incompatible-restore" (RDS), a cluster "inaccessible-encryption-credentials" (Aurora,
    DocumentDB) or "incompatible-restore" (Redshift). Everything else passes byte for byte."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.victim_snapshot = None
        self.victims = set()
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.forward(None)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.forward(self.rfile.read(length))

            def forward(self, data):
                headers = {h: self.headers[h] for h in FORWARDED_HEADERS if self.headers.get(h)}
                query = self.path.partition("?")[2] + "&" + (data or b"").decode(errors="replace")
                request = urllib.request.Request(proxy.upstream + self.path, data=data,
                                                  headers=headers)
                try:
                    with urllib.request.urlopen(request, timeout=60) as answer:
                        status, body = answer.status, answer.read()
                except urllib.error.HTTPError as error:
                    status, body = error.code, error.read()
                body = proxy.rewrite(query, body)
                self.send_response(status)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def param(self, query, name):
        m = re.search(r"(?:^|&)%s=([^&]*)" % re.escape(name), query)
        return urllib.parse.unquote(m.group(1)) if m else None

    def rewrite(self, query, body):
        with self.lock:
            action = self.param(query, "Action")
            if not self.victim_snapshot:
                return body
            restore = CLUSTER_RESTORES.get(action)
            if restore and self.param(query, restore[0]) == self.victim_snapshot:
                self.victims.add(self.param(query, restore[1]))
            if action in CLUSTER_FAILURES:
                body = self.fail_clusters(body, *CLUSTER_FAILURES[action])
            if action == "CreateVolume" and self.param(query, "SnapshotId") == self.victim_snapshot:
                m = re.search(rb"<volumeId>([^<]+)</volumeId>", body)
                if m:
                    self.victims.add(m.group(1).decode())
            if action == "RestoreDBInstanceFromDBSnapshot" and \
                    self.param(query, "DBSnapshotIdentifier") == self.victim_snapshot:
                self.victims.add(self.param(query, "DBInstanceIdentifier"))
            if action == "DescribeVolumes":
                for v in self.victims:
                    body = re.sub(rb"(<volumeId>%s</volumeId>.*?<status>)[^<]+(</status>)" %
                                  re.escape(v.encode()), rb"\1error\2", body, flags=re.S)
            if action == "DescribeDBInstances":
                for v in self.victims:
                    body = re.sub(rb"(<DBInstanceIdentifier>%s</DBInstanceIdentifier>.*?"
                                  rb"<DBInstanceStatus>)[^<]+(</DBInstanceStatus>)" %
                                  re.escape(v.encode()), rb"\1incompatible-restore\2", body,
                                  flags=re.S)
            return body

    def fail_clusters(self, body, block, id_element, status_element, state):
        """Every status element of the described clusters that are victims reads `state`."""
        def one(m):
            member = m.group(0)
            ident = re.search(rb"<%s>([^<]*)</" % id_element, member)
            if not ident or ident.group(1).decode() not in self.victims:
                return member
            return re.sub(rb"(<%s>)[^<]*(</%s>)" % (status_element, status_element),
                          rb"\g<1>" + state + rb"\g<2>", member)
        return re.sub(rb"<%s>.*?</%s>" % (block, block), one, body, flags=re.S)

    def stop(self):
        self.server.shutdown()


# Cluster restores: the request's snapshot and restored-cluster parameters.
CLUSTER_RESTORES = {
    "RestoreDBClusterFromSnapshot": ("SnapshotIdentifier", "DBClusterIdentifier"),
    "RestoreFromClusterSnapshot": ("SnapshotIdentifier", "ClusterIdentifier"),
}
# Their describes: (member element, identifier, status, a failure state AWS reports).
CLUSTER_FAILURES = {
    "DescribeDBClusters": (b"DBCluster", b"DBClusterIdentifier", b"Status",
                           b"inaccessible-encryption-credentials"),
    "DescribeClusters": (b"Cluster", b"ClusterIdentifier", b"ClusterStatus",
                         b"incompatible-restore"),
}


class Case(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Case(message)


class RestoreTests:
    def __init__(self, scenario, host_binary, work_dir):
        self.scenario = scenario
        self.target = scenario.target
        self.host_binary = host_binary
        self.work_dir = work_dir
        self.problems = []

    def run_restore_test(self, state, label, args=(), interrupt_when=None):
        """zrso-host restore-test on `state`; (exit status, JSON report or None, output)."""
        base = os.path.join(self.work_dir, label)
        state_path = base + ".state.json"
        with open(state_path, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            json.dump(state, f, indent=2)
        env = dict(os.environ)
        env.pop("ZRSO_SETTINGS_FILE", None)
        env.update(self.target.env)
        argv = [self.host_binary, "restore-test", state_path, "--json", "--log", base + ".log"]
        argv += list(args)
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        if interrupt_when:
            deadline = time.monotonic() + 120
            while not interrupt_when() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=600)
        report = None
        try:
            report = json.loads(out)
        except ValueError:
            pass
        with open(base + ".out", "w") as f:
            f.write(out + "\n--- stderr\n" + err)
        return proc.returncode, report, out + err

    def case(self, name, function):
        print("--- %s / %s" % (self.scenario.title, name), flush=True)
        try:
            function()
            print("    ok", flush=True)
        except Exception as e:  # a boto3 error or a failed expectation
            print("    FAILED: %s" % e, flush=True)
            self.problems.append("%s/%s: %s" % (self.scenario.name, name, e))


def results_by_device(report):
    return {r["device"]: r for r in report["results"]}


def check_names(result):
    return {c["check"]: c["result"] for c in result["checks"]}


# ------------------------------------------------------------------------------------------
class EbsCases(RestoreTests):
    LOCAL = ["/dev/xvdf", "/dev/xvdg"]

    def prepare(self):
        s = self.scenario
        s.seed()
        devices = [{"sourceDevice": local, "snapFlags": driver.FLAG_EBS, "array": driver.ARRAY_NAME,
                    "appType": driver.APP_TYPE_FILE_SYSTEM, "snapJobId": driver.SNAP_JOB_ID,
                    "snapUUID": "SP_7_%d_1_%d" % (driver.SNAP_JOB_ID, int(time.time()))}
                   for local in self.LOCAL]
        prepared = s.step("prepare", "prepare", s.base_job(devices))
        snapped = s.step("snap", "snap", s.fresh(prepared), check=s.check_snapped)
        self.state = s.step("postsnap", "postsnap", s.fresh(snapped))
        self.snapshots = [d["snapUUID"] for d in self.state["devices"]]
        # The disks the mount attaches, as this machine would see them: every free name the
        # mount may choose, a sparse file of the volume's size with an ext4 superblock.
        self.device_dir = os.path.join(self.work_dir, "dev")
        os.makedirs(self.device_dir, exist_ok=True)
        superblock = bytearray(4096)
        superblock[1024 + 0x38:1024 + 0x3A] = b"\x53\xef"
        superblock[1024 + 0x5C:1024 + 0x60] = (0x4).to_bytes(4, "little")
        superblock[1024 + 0x60:1024 + 0x64] = (0x40 | 0x200).to_bytes(4, "little")
        for letter in "fghijklmnop":
            with open(os.path.join(self.device_dir, "xvd" + letter), "wb") as f:
                f.write(superblock)
                f.truncate(GIB)
        self.ec2 = self.target.client("ec2")

    def restored_left(self):
        vols = self.ec2.describe_volumes(Filters=[{"Name": "snapshot-id",
                                                   "Values": self.snapshots}])["Volumes"]
        return [v["VolumeId"] for v in vols]

    def check_clean(self, kept=None):
        left = self.restored_left()
        expect(not left, "restored volumes remain: %s" % left)
        wanted = kept if kept is not None else self.snapshots
        missing = driver.snapshots_missing(self.ec2, wanted)
        expect(not missing, "snapshots under test are gone: %s" % missing)

    def args(self, *more):
        return ["--device-dir", self.device_dir] + list(more)

    def pass_case(self):
        hook_log = os.path.join(self.work_dir, "hook-env.jsonl")
        hook = os.path.join(self.work_dir, "hook.py")
        with open(hook, "w") as f:
            f.write("import json, os, sys\n"
                    "import boto3\n"
                    "env = {k: v for k, v in os.environ.items() if k.startswith('ZRSO_RESTORE_')}\n"
                    "ec2 = boto3.client('ec2', endpoint_url=%r, region_name=env['ZRSO_RESTORE_REGION'],\n"
                    "                   aws_access_key_id=%r, aws_secret_access_key=%r)\n"
                    "v = ec2.describe_volumes(VolumeIds=[env['ZRSO_RESTORE_ID']])['Volumes'][0]\n"
                    "env['tags'] = {t['Key']: t['Value'] for t in v.get('Tags', [])}\n"
                    "env['size'] = os.path.getsize(env['ZRSO_RESTORE_DEVICE'])\n"
                    "open(%r, 'a').write(json.dumps(env) + '\\n')\n"
                    % (self.target.moto, driver.MOTO_ACCESS_KEY, driver.MOTO_SECRET_KEY, hook_log))
        code, report, output = self.run_restore_test(
            self.state, "pass", self.args("--hook", "%s %s" % (sys.executable, hook),
                                          "--rto", "600"))
        expect(code == 0 and report, "exit status %s: %s" % (code, output))
        expect(report["summary"]["passed"] == 2 and report["summary"]["failed"] == 0,
               "summary %s" % report["summary"])
        expect(isinstance(report["summary"]["p50_seconds"], (int, float)) and
               report["summary"]["p95_seconds"] >= report["summary"]["p50_seconds"],
               "percentiles %s" % report["summary"])
        for device, snap in zip(self.LOCAL, self.snapshots):
            r = results_by_device(report)[device]
            expect(r["snapshot"] == snap and r["resource"].startswith("vol-"),
                   "%s: snapshot %s resource %s" % (device, r["snapshot"], r["resource"]))
            checks = check_names(r)
            for name in ("volume available", "attached", "block device", "data", "rto", "hook",
                         "removed"):
                expect(checks.get(name) == "pass", "%s: check %s is %s" % (device, name,
                                                                           checks.get(name)))
            data = [c for c in r["checks"] if c["check"] == "data"][0]
            expect(data["detail"] == "ext4 filesystem", "data: %s" % data["detail"])
        hooks = [json.loads(line) for line in open(hook_log)]
        expect(len(hooks) == 2, "%d hook runs" % len(hooks))
        run_ids = {h["ZRSO_RESTORE_RUN"] for h in hooks}
        for h in hooks:
            tags = h["tags"]
            expect("_RQ_BACKUP_" in tags and tags.get("_RQ_RESTORE_TEST_") in run_ids,
                   "the restored volume's tags %s" % tags)
            expect(tags.get("Name", "").startswith("restore-test-"), "Name %s" % tags.get("Name"))
            expect(h["ZRSO_RESTORE_TYPE"] == "ebs-volume" and h["size"] == GIB and
                   h["ZRSO_RESTORE_SNAPSHOT"] in self.snapshots, "hook environment %s" % h)
        self.check_clean()

    def hook_fails_case(self):
        code, report, output = self.run_restore_test(self.state, "hook-fails",
                                                     self.args("--hook", "exit 3"))
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            hook = [c for c in r["checks"] if c["check"] == "hook"]
            expect(r["result"] == "fail" and hook and hook[0]["result"] == "fail" and
                   hook[0]["detail"] == "exit status 3", "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()

    def error_state_case(self, faults):
        faults.victim_snapshot = self.snapshots[0]
        try:
            code, report, output = self.run_restore_test(self.state, "error-state", self.args())
        finally:
            faults.victim_snapshot = None
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        results = results_by_device(report)
        expect(results[self.LOCAL[0]]["result"] == "fail", "the volume in error passed")
        expect(results[self.LOCAL[1]]["result"] == "pass", "the other device: %s" %
               results[self.LOCAL[1]]["checks"])
        self.check_clean()

    def interrupted_case(self):
        marker = os.path.join(self.work_dir, "hook-started")
        if os.path.exists(marker):
            os.remove(marker)
        code, report, output = self.run_restore_test(
            self.state, "interrupted", self.args("--hook", "touch %s; sleep 60" % marker),
            interrupt_when=lambda: os.path.exists(marker))
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            expect(r["result"] == "fail" and check_names(r).get("interrupted") == "fail",
                   "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()

    def keep_failed_case(self):
        code, report, output = self.run_restore_test(
            self.state, "keep-failed", self.args("--hook", "exit 1", "--keep-failed"))
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        kept = self.restored_left()
        expect(len(kept) == 2, "kept volumes %s, expected both" % kept)
        for r in report["results"]:
            expect(check_names(r).get("removed") == "warn" and r["resource"] in kept,
                   "%s: %s" % (r["device"], r["checks"]))
        # What --keep-failed left, removed here so the next case starts clean.
        for v in self.ec2.describe_volumes(VolumeIds=kept)["Volumes"]:
            # The emulator needs the instance named (AWS does not).
            self.ec2.detach_volume(VolumeId=v["VolumeId"],
                                   InstanceId=v["Attachments"][0]["InstanceId"])
            self.ec2.delete_volume(VolumeId=v["VolumeId"])
        self.check_clean()

    def selection_case(self):
        code, report, output = self.run_restore_test(self.state, "devices",
                                                     self.args("--devices", self.LOCAL[1]))
        expect(code == 0 and report, "exit status %s: %s" % (code, output))
        expect([r["device"] for r in report["results"]] == [self.LOCAL[1]],
               "--devices tested %s" % [r["device"] for r in report["results"]])
        code, report, output = self.run_restore_test(self.state, "sample",
                                                     self.args("--sample", "1"))
        expect(code == 0 and report, "exit status %s: %s" % (code, output))
        expect(len(report["results"]) == 1 and report["results"][0]["device"] in self.LOCAL,
               "--sample 1 tested %s" % [r["device"] for r in report["results"]])
        self.check_clean()

    def deleted_outside_case(self):
        self.ec2.delete_snapshot(SnapshotId=self.snapshots[1])
        code, report, output = self.run_restore_test(self.state, "deleted-outside", self.args())
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        results = results_by_device(report)
        expect(results[self.LOCAL[0]]["result"] == "pass", "the other device: %s" %
               results[self.LOCAL[0]]["checks"])
        gone = results[self.LOCAL[1]]
        expect(gone["result"] == "fail" and check_names(gone).get("restore") == "fail",
               "the deleted snapshot's device: %s" % gone["checks"])
        self.check_clean(kept=self.snapshots[:1])

    def run(self):
        self.prepare()
        faults = RestoreFaults(self.target.env["AWS_ENDPOINT_URL_EC2"])
        self.target.env["AWS_ENDPOINT_URL_EC2"] = faults.url
        self.case("pass", self.pass_case)
        self.case("hook fails", self.hook_fails_case)
        self.case("error state", lambda: self.error_state_case(faults))
        self.case("interrupted", self.interrupted_case)
        self.case("keep failed", self.keep_failed_case)
        self.case("--devices and --sample", self.selection_case)
        self.case("snapshot deleted outside", self.deleted_outside_case)


# ------------------------------------------------------------------------------------------
class RdsCases(RestoreTests):
    def prepare(self):
        s = self.scenario
        s.seed()
        prepared = s.step("prepare", "prepare", s.base_job(s.devices()))
        snapped = s.step("snap", "snap", s.fresh(prepared), check=s.check_snapped)
        self.state = s.fresh(snapped)
        # The restore options the job holds: the class to restore into.
        for d in self.state["devices"]:
            d["transientMetadata"] += "targetDBInstanceClass:db.t3.medium;"
        self.devices = [d["sourceDevice"] for d in self.state["devices"]]
        self.snapshots = [d["snapUUID"] for d in self.state["devices"]]
        self.rds = self.target.client("rds")

    def restored_left(self):
        names = [i["DBInstanceIdentifier"] for i in self.rds.describe_db_instances()["DBInstances"]]
        names += [c["DBClusterIdentifier"] for c in self.rds.describe_db_clusters()["DBClusters"]]
        return [n for n in names if n.startswith("restore-test-")]

    def check_clean(self, kept=None):
        left = self.restored_left()
        expect(not left, "restored DBs remain: %s" % left)
        wanted = kept if kept is not None else self.state["devices"]
        found = driver.describe_rds_snapshots(self.rds, [d["snapUUID"] for d in wanted],
                                              {"devices": wanted})
        expect(len(found) == len(wanted), "snapshots under test are gone: %s" % (
            sorted(set(d["snapUUID"] for d in wanted) - set(found))))

    def pass_case(self):
        # The hook passes only when the restored DB carries the marker tag and this run's
        # restore-test tag, and is told where it answers.
        hook = os.path.join(self.work_dir, "hook.py")
        with open(hook, "w") as f:
            f.write("import os, sys\n"
                    "import boto3\n"
                    "rds = boto3.client('rds', endpoint_url=%r, region_name=os.environ['ZRSO_RESTORE_REGION'],\n"
                    "                   aws_access_key_id=%r, aws_secret_access_key=%r)\n"
                    "name = os.environ['ZRSO_RESTORE_ID']\n"
                    "if os.environ['ZRSO_RESTORE_TYPE'] == 'aurora-cluster':\n"
                    "    tags = rds.describe_db_clusters(DBClusterIdentifier=name)['DBClusters'][0]['TagList']\n"
                    "else:\n"
                    "    tags = rds.describe_db_instances(DBInstanceIdentifier=name)['DBInstances'][0]['TagList']\n"
                    "tags = {t['Key']: t['Value'] for t in tags}\n"
                    "ok = '_RQ_BACKUP_' in tags and tags.get('_RQ_RESTORE_TEST_') == os.environ['ZRSO_RESTORE_RUN']\n"
                    "ok = ok and ':' in os.environ.get('ZRSO_RESTORE_ENDPOINT', '')\n"
                    "sys.exit(0 if ok else 1)\n"
                    % (self.target.moto, driver.MOTO_ACCESS_KEY, driver.MOTO_SECRET_KEY))
        code, report, output = self.run_restore_test(self.state, "pass",
                                                     ["--hook", "%s %s" % (sys.executable, hook)])
        expect(code == 0 and report, "exit status %s: %s" % (code, output))
        expect(report["summary"]["passed"] == 2, "summary %s" % report["summary"])
        for r in report["results"]:
            expect(r["resource"].startswith("restore-test-"), "resource %s" % r["resource"])
            checks = check_names(r)
            for name in ("available", "engine", "class", "endpoint", "hook", "removed"):
                expect(checks.get(name) == "pass", "%s: check %s is %s" % (
                    r["device"], name, checks.get(name)))
            # The emulator's endpoints are names nobody resolves: not routable from here.
            expect(checks.get("connect") in ("pass", "warn"), "connect %s" % checks.get("connect"))
            expect(isinstance(r["restore_seconds"], (int, float)), "restore_seconds %s" %
                   r["restore_seconds"])
        self.check_clean()

    def hook_fails_case(self):
        code, report, output = self.run_restore_test(self.state, "hook-fails",
                                                     ["--hook", "test -z \"$ZRSO_RESTORE_ENDPOINT\""])
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            expect(r["result"] == "fail" and check_names(r).get("hook") == "fail",
                   "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()

    def error_state_case(self, faults):
        faults.victim_snapshot = self.snapshots[0]
        try:
            code, report, output = self.run_restore_test(self.state, "error-state")
        finally:
            faults.victim_snapshot = None
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        results = results_by_device(report)
        failed = results[self.devices[0]]
        expect(failed["result"] == "fail" and check_names(failed).get("removed") == "pass",
               "the restore in a failure state: %s" % failed["checks"])
        expect(results[self.devices[1]]["result"] == "pass", "the other device: %s" %
               results[self.devices[1]]["checks"])
        self.check_clean()

    # Whether a device's result must carry a failed "interrupted" check of its own.
    INTERRUPTED_CHECKED = False

    def interrupted_case(self):
        marker = os.path.join(self.work_dir, "hook-started")
        if os.path.exists(marker):
            os.remove(marker)
        code, report, output = self.run_restore_test(
            self.state, "interrupted", ["--hook", "touch %s; sleep 60" % marker],
            interrupt_when=lambda: os.path.exists(marker))
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            expect(r["result"] == "fail" and (not self.INTERRUPTED_CHECKED or
                                              check_names(r).get("interrupted") == "fail"),
                   "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()

    def interrupted_restore_case(self):
        # Interrupted while the mount is still restoring: what it restored is removed all the
        # same.
        code, report, output = self.run_restore_test(
            self.state, "interrupted-restore", interrupt_when=lambda: self.restored_left())
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            expect(r["result"] == "fail" and check_names(r).get("interrupted") == "fail",
                   "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()

    def deleted_outside_case(self):
        self.scenario.remove_outside(self.state["devices"][0])
        code, report, output = self.run_restore_test(self.state, "deleted-outside")
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        results = results_by_device(report)
        expect(results[self.devices[0]]["result"] == "fail", "the deleted snapshot's device "
               "passed")
        expect(results[self.devices[1]]["result"] == "pass", "the other device: %s" %
               results[self.devices[1]]["checks"])
        self.check_clean(kept=self.state["devices"][1:])

    def run(self):
        self.prepare()
        faults = RestoreFaults(self.target.env["AWS_ENDPOINT_URL_RDS"])
        self.target.env["AWS_ENDPOINT_URL_RDS"] = faults.url
        self.case("pass", self.pass_case)
        self.case("hook fails", self.hook_fails_case)
        self.case("error state", lambda: self.error_state_case(faults))
        self.case("interrupted", self.interrupted_case)
        self.case("interrupted during the restore", self.interrupted_restore_case)
        self.case("snapshot deleted outside", self.deleted_outside_case)


# ------------------------------------------------------------------------------------------
FLAG_DOCUMENTDB = "0x40000000000"
# The clusters of one kind: how they are seeded and snapped, the options their restores get,
# where their requests go (the fault proxy sits there), and whether the restore's own create
# carries tags (a Redshift restore takes none; the emulator's answer then has none either).
CLUSTER_KINDS = {
    "aurora": {
        "title": "Aurora", "service": "rds", "endpoint": "AWS_ENDPOINT_URL_RDS",
        "flag": driver.FLAG_RDS, "type": "aurora-cluster", "tags_on_restore": True,
        "snap_options": "snapUUID:%(snap)s;opType:2;instanceType:1;dbClusterName:%(src)s;",
        "restore_options": "targetDBInstanceClass:db.t3.medium;",
    },
    "docdb": {
        "title": "DocumentDB", "service": "rds", "endpoint": "AWS_ENDPOINT_URL_RDS",
        "flag": FLAG_DOCUMENTDB, "type": "docdb-cluster", "tags_on_restore": True,
        "snap_options": "snapUUID:%(snap)s;opType:2;",
        # The emulator refuses the engine docdb: an Aurora engine, named by the job.
        "restore_options": "targetEngine:aurora-postgresql;targetDBInstanceClass:db.r5.large;"
                           "numberOfNodes:2;",
        "instances": 2,
    },
    "redshift": {
        "title": "Redshift", "service": "redshift", "endpoint": "AWS_ENDPOINT_URL_REDSHIFT",
        "flag": driver.FLAG_REDSHIFT, "type": "redshift-cluster", "tags_on_restore": False,
        "snap_options": "snapUUID:%(snap)s;opType:2;",
        # No node type asked: the restore takes the snapshot's.
        "restore_options": "",
    },
}


class ClusterScenario(driver.Scenario):
    """Two source clusters of one kind, snapped by the real snapshot steps."""

    def __init__(self, target, host_binary, kind, **kw):
        self.name = kind
        self.spec = CLUSTER_KINDS[kind]
        self.title = self.spec["title"]
        super().__init__(target, host_binary, **kw)
        self.suffix = str(int(time.time()) % 100000)
        self.sources = ["%s-a" % kind, "%s-b" % kind]

    def seed(self):
        t = self.target
        if self.name == "redshift":
            t.start_redshift_fixtures()
            for c in self.sources:
                t.client("redshift").create_cluster(
                    ClusterIdentifier=c, NodeType="dc2.large", MasterUsername="admin",
                    MasterUserPassword="Passw0rd1", ClusterType="single-node")
            return
        if self.name == "docdb":
            # DocumentDB's requests go through the cluster bridge (DocumentDB uses the RDS
            # endpoint).
            t.start_fixture("cluster-bridge", driver.REDSHIFT_BRIDGE, ["--moto", t.moto],
                            "AWS_ENDPOINT_URL_RDS")
        else:
            t.start_rds_fixtures()
        for c in self.sources:
            t.client("rds").create_db_cluster(
                DBClusterIdentifier=c, Engine="aurora-postgresql", MasterUsername="demo",
                MasterUserPassword="demo-password-1", StorageEncrypted=False)

    def devices(self):
        region = self.target.region
        return [{"sourceDevice": "/%s/%s" % (region, c), "snapFlags": self.spec["flag"],
                 "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
                 "snapJobId": driver.SNAP_JOB_ID, "snapUUID": "SP_7_%d_1_1" % driver.SNAP_JOB_ID,
                 "transientMetadata": self.spec["snap_options"] % {
                     "snap": "%s-snap-%s" % (c, self.suffix), "src": c}}
                for c in self.sources]


class ClusterCases(RdsCases):
    """Aurora, DocumentDB and Redshift clusters: the same cases over each kind (a restore in a
    failure state is checked as for a DB instance)."""

    # Interrupted in its hook, each cluster's result names the interruption.
    INTERRUPTED_CHECKED = True

    def prepare(self):
        s = self.scenario
        self.spec = s.spec
        s.seed()
        prepared = s.step("prepare", "prepare", s.base_job(s.devices()))
        self.state = s.fresh(s.step("snap", "snap", s.fresh(prepared)))
        for d in self.state["devices"]:
            d["transientMetadata"] += self.spec["restore_options"]
        self.devices = [d["sourceDevice"] for d in self.state["devices"]]
        self.snapshots = [d["snapUUID"] for d in self.state["devices"]]
        self.client = self.target.client(self.spec["service"])

    def restored_left(self):
        if self.spec["service"] == "redshift":
            names = [c["ClusterIdentifier"] for c in self.client.describe_clusters()["Clusters"]]
        else:
            names = [c["DBClusterIdentifier"]
                     for c in self.client.describe_db_clusters()["DBClusters"]]
            names += [i["DBInstanceIdentifier"]
                      for i in self.client.describe_db_instances()["DBInstances"]]
        return [n for n in names if n.startswith("restore-test-")]

    def snapshots_left(self, wanted):
        if self.spec["service"] == "redshift":
            found = {x["SnapshotIdentifier"]
                     for x in self.client.describe_cluster_snapshots()["Snapshots"]}
        else:
            found = {x["DBClusterSnapshotIdentifier"] for x in
                     self.client.describe_db_cluster_snapshots()["DBClusterSnapshots"]}
        return [w for w in wanted if w in found]

    def check_clean(self, kept=None):
        left = self.restored_left()
        expect(not left, "restored clusters remain: %s" % left)
        wanted = self.snapshots if kept is None else kept
        found = self.snapshots_left(wanted)
        expect(found == wanted, "snapshots under test are gone: %s" % (
            sorted(set(wanted) - set(found))))

    def remove_outside(self, snapshot):
        if self.spec["service"] == "redshift":
            self.client.delete_cluster_snapshot(SnapshotIdentifier=snapshot)
        else:
            self.client.delete_db_cluster_snapshot(DBClusterSnapshotIdentifier=snapshot)

    def remove_kept(self, names):
        for name in names:
            if self.spec["service"] == "redshift":
                self.client.delete_cluster(ClusterIdentifier=name, SkipFinalClusterSnapshot=True)
                continue
            for i in self.client.describe_db_instances()["DBInstances"]:
                if i.get("DBClusterIdentifier") == name:
                    self.client.delete_db_instance(DBInstanceIdentifier=i["DBInstanceIdentifier"])
            self.client.delete_db_cluster(DBClusterIdentifier=name, SkipFinalSnapshot=True)
            # AWS deletes a cluster's automated backups with it; moto keeps its "rds:<name>-
            # <minute>" snapshot, on which a new cluster of that name fails within the minute.
            for snap in self.client.describe_db_cluster_snapshots(
                    DBClusterIdentifier=name)["DBClusterSnapshots"]:
                if snap["DBClusterSnapshotIdentifier"].startswith("rds:"):
                    self.client.delete_db_cluster_snapshot(
                        DBClusterSnapshotIdentifier=snap["DBClusterSnapshotIdentifier"])

    def pass_case(self):
        # The hook records what it is told and what the restored cluster carries.
        hook_log = os.path.join(self.work_dir, "hook-env.jsonl")
        hook = os.path.join(self.work_dir, "hook.py")
        with open(hook, "w") as f:
            f.write("import json, os\n"
                    "import boto3\n"
                    "env = {k: v for k, v in os.environ.items() if k.startswith('ZRSO_RESTORE_')}\n"
                    "kw = dict(endpoint_url=%r, region_name=env['ZRSO_RESTORE_REGION'],\n"
                    "          aws_access_key_id=%r, aws_secret_access_key=%r)\n"
                    "name = env['ZRSO_RESTORE_ID']\n"
                    "if env['ZRSO_RESTORE_TYPE'] == 'redshift-cluster':\n"
                    "    c = boto3.client('redshift', **kw).describe_clusters(ClusterIdentifier=name)['Clusters'][0]\n"
                    "    tags = c.get('Tags', [])\n"
                    "else:\n"
                    "    rds = boto3.client('rds', **kw)\n"
                    "    c = rds.describe_db_clusters(DBClusterIdentifier=name)['DBClusters'][0]\n"
                    "    tags = rds.list_tags_for_resource(ResourceName=c['DBClusterArn'])['TagList']\n"
                    "    env['instances'] = len(c.get('DBClusterMembers', []))\n"
                    "env['tags'] = {t['Key']: t['Value'] for t in tags}\n"
                    "open(%r, 'a').write(json.dumps(env) + '\\n')\n"
                    % (self.target.moto, driver.MOTO_ACCESS_KEY, driver.MOTO_SECRET_KEY,
                       hook_log))
        code, report, output = self.run_restore_test(
            self.state, "pass", ["--hook", "%s %s" % (sys.executable, hook), "--rto", "600"])
        expect(code == 0 and report, "exit status %s: %s" % (code, output))
        expect(report["summary"]["passed"] == 2 and report["summary"]["failed"] == 0,
               "summary %s" % report["summary"])
        for r in report["results"]:
            expect(r["resource"].startswith("restore-test-"), "resource %s" % r["resource"])
            checks = check_names(r)
            for name in ("available", "engine", "class", "endpoint", "rto", "hook", "removed"):
                expect(checks.get(name) == "pass", "%s: check %s is %s" % (
                    r["device"], name, checks.get(name)))
            # The emulator's endpoints are names nobody resolves: not routable from here.
            expect(checks.get("connect") in ("pass", "warn"), "connect %s" % checks.get("connect"))
            expect(isinstance(r["restore_seconds"], (int, float)), "restore_seconds %s" %
                   r["restore_seconds"])
        hooks = [json.loads(line) for line in open(hook_log)]
        expect(len(hooks) == 2, "%d hook runs" % len(hooks))
        for h in hooks:
            expect(h["ZRSO_RESTORE_TYPE"] == self.spec["type"] and
                   ":" in h.get("ZRSO_RESTORE_ENDPOINT", "") and
                   h["ZRSO_RESTORE_SNAPSHOT"] in self.snapshots, "hook environment %s" % h)
            if self.spec["tags_on_restore"]:
                tags = h["tags"]
                expect("_RQ_BACKUP_" in tags and
                       tags.get("_RQ_RESTORE_TEST_") == h["ZRSO_RESTORE_RUN"],
                       "the restored cluster's tags %s" % tags)
            if "instances" in self.spec:
                expect(h["instances"] == self.spec["instances"], "%s instances" % h["instances"])
        self.check_clean()

    def hook_fails_case(self):
        code, report, output = self.run_restore_test(self.state, "hook-fails",
                                                     ["--hook", "exit 3"])
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        for r in report["results"]:
            checks = check_names(r)
            expect(r["result"] == "fail" and checks.get("hook") == "fail" and
                   checks.get("removed") == "pass", "%s: %s" % (r["device"], r["checks"]))
        self.check_clean()


    def keep_failed_case(self):
        code, report, output = self.run_restore_test(
            self.state, "keep-failed", ["--hook", "exit 1", "--keep-failed"])
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        kept = [r["resource"] for r in report["results"]]
        for r in report["results"]:
            expect(check_names(r).get("removed") == "warn", "%s: %s" % (r["device"], r["checks"]))
        expect(set(kept) <= set(self.restored_left()), "kept %s, found %s" % (
            kept, self.restored_left()))
        # What --keep-failed left, removed here so the next case starts clean.
        self.remove_kept(kept)
        self.check_clean()

    def deleted_outside_case(self):
        self.remove_outside(self.snapshots[0])
        code, report, output = self.run_restore_test(self.state, "deleted-outside")
        expect(code == 1 and report, "exit status %s: %s" % (code, output))
        results = results_by_device(report)
        gone = results[self.devices[0]]
        expect(gone["result"] == "fail" and check_names(gone).get("restore") == "fail",
               "the deleted snapshot's device: %s" % gone["checks"])
        expect(results[self.devices[1]]["result"] == "pass", "the other device: %s" %
               results[self.devices[1]]["checks"])
        self.check_clean(kept=self.snapshots[1:])

    def run(self):
        self.prepare()
        variable = self.spec["endpoint"]
        faults = RestoreFaults(self.target.env[variable])
        self.target.env[variable] = faults.url
        self.case("pass", self.pass_case)
        self.case("hook fails", self.hook_fails_case)
        self.case("error state", lambda: self.error_state_case(faults))
        self.case("interrupted", self.interrupted_case)
        self.case("keep failed", self.keep_failed_case)
        self.case("snapshot deleted outside", self.deleted_outside_case)


KINDS = {"ebs": (driver.EbsScenario, EbsCases), "rds": (driver.RdsScenario, RdsCases)}
for _kind in CLUSTER_KINDS:
    KINDS[_kind] = (lambda target, host_binary, verbose, _k=_kind:
                    ClusterScenario(target, host_binary, _k, verbose=verbose), ClusterCases)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", required=True, choices=sorted(KINDS))
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    skipped = driver.emulator_run_dir(args.work_dir)
    if skipped:
        print(skipped)
        return SKIPPED
    processes = driver.Processes()
    try:
        target = driver.Target(args.work_dir, processes)
        target.start_emulator()
        scenario_class, cases_class = KINDS[args.kind]
        kw = {"devices": EbsCases.LOCAL} if args.kind == "ebs" else {}
        scenario = scenario_class(target, args.host_binary, verbose=True, **kw)
        cases = cases_class(scenario, args.host_binary, args.work_dir)
        cases.run()
    finally:
        processes.stop_all()
    for p in cases.problems:
        print("FAILED " + p)
    return 1 if cases.problems else 0


if __name__ == "__main__":
    sys.exit(main())
