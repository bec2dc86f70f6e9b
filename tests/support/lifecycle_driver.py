#!/usr/bin/env python3
"""The whole life of snapshots, driven through the zrso-host binary and checked with boto3.

Shared by scripts/demo (the main job, which prints every step) and tests/e2e/lifecycle_test.py
(the CTest suite, one scenario per test). A scenario is a list of steps; each step writes a
job file, runs one zrso-host operation on it (the plug-in loaded through its C exports, as a
host does), keeps the records it leaves (--state) for the next step, and checks the outcome
in AWS with boto3, a client nobody here wrote.

Against the emulator (the default) every scenario gets its own moto_server and fixtures on
free loopback ports (tests/support: moto_ctl, ec2_moto_bridge.py, rds_moto_proxy.py,
metadata_fixture.py; tests/cluster/cluster_moto_bridge.py), so one scenario's state never
leaks into another. With Target.aws the same steps run against real AWS.

AWS requests are counted from the plug-in's own log: every signed request it sends writes
one "HeaderInfo" line (signature masked) naming the service in its credential scope. That
works the same against the emulator and against AWS.
"""
import json
import os
import shlex
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
REDSHIFT_BRIDGE = os.path.join(SOURCE_DIR, "tests", "cluster", "cluster_moto_bridge.py")

# Test credentials of every emulator run (tests/support/moto_env.h uses the same).
MOTO_ACCESS_KEY = "AKIDMOTOTESTING00001"
MOTO_SECRET_KEY = "motoTestingSecretKey/0000000000000000000"

FLAG_RDS = "0x80000000"
FLAG_EBS = "0x100000000"
FLAG_REDSHIFT = "0x20000000000"
APP_TYPE_FILE_SYSTEM = 33
SNAP_JOB_ID = 4242
SUBCLIENT_ID = 11
COPY_ID = 2
ARRAY_NAME = "acct"

STATUS = {1: "PREPARED", 2: "PREPARE_FAILED", 5: "SNAPPED", 6: "SNAP_FAILED", 9: "MAPPED",
          11: "MAP_FAILED", 12: "MAP_COMPLETE", 14: "UNMAPPED", 15: "UNMAP_FAILED",
          20: "DELETED", 21: "DELETE_FAILED", 22: "REVERTED", 23: "REVERT_FAILED",
          24: "EXTERNALLY_DELETED"}
RESULT = {0: "RESULT_SUCCESS", 1: "RESULT_FAILURE", 2: "RESULT_PARTIAL"}
# Exit statuses of zrso-host doctor.
DOCTOR_RESULT = {0: "NO_CHECK_FAILED", 1: "CHECK_FAILED"}

# One signed request of the plug-in: "... HeaderInfo [...][Authorization: AWS4-HMAC-SHA256
# Credential=KEY/DATE/REGION/SERVICE/aws4_request, ...".
REQUEST_LINE = re.compile(r"HeaderInfo \[.*?Credential=[^/\]]*/\d{8}/[^/]+/([a-z0-9-]+)/aws4_request")


class StepFailed(Exception):
    pass


def emulator_run_dir(work_dir):
    """The skip reason when this machine cannot run the emulator (no moto_server or boto3);
    otherwise None, with `work_dir` made anew for the run."""
    if shutil.which("moto_server") is None:
        return "moto_server is not installed: skipped"
    try:
        import boto3  # noqa: F401
    except ImportError:
        return "boto3 is not installed: skipped"
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    return None


def count_requests(log_path):
    """{service: number of signed requests} written to one zrso-host log."""
    counts = {}
    if os.path.exists(log_path):
        with open(log_path, errors="replace") as log:
            for line in log:
                m = REQUEST_LINE.search(line)
                if m:
                    counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts


STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


def _unblock_stop_signals():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


class _StopSignalsHeld:
    """Holds Ctrl-C and TERM back while a process is started and recorded, so an interrupt
    can never leave one running that the clean-up does not know; children start with them
    unblocked."""

    def __enter__(self):
        self.previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def __exit__(self, *_):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.previous)


class Processes:
    """Every process this run started, stopped by its own pid (also on Ctrl-C or failure)."""

    def __init__(self):
        self.children = []
        self.moto_dirs = []

    def spawn(self, argv, port_file, log_path):
        with open(log_path, "ab") as log, _StopSignalsHeld():
            child = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                     preexec_fn=_unblock_stop_signals)
            self.children.append(child)
        # Python's start alone can take seconds on a loaded machine; a fixture that dies is
        # seen at once, so the bound only needs to be generous.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(port_file) and open(port_file).read().strip():
                return "http://127.0.0.1:" + open(port_file).read().strip()
            if child.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s did not start; see %s" % (os.path.basename(argv[1]), log_path))

    def start_moto(self, state_dir):
        ctl = os.path.join(HERE, "moto_ctl")
        with _StopSignalsHeld():
            self.moto_dirs.append(state_dir)
            subprocess.run([ctl, "start", state_dir], check=True, stderr=subprocess.DEVNULL,
                           preexec_fn=_unblock_stop_signals)
        port_file = os.path.join(state_dir, "port")
        if not os.path.exists(port_file):
            raise RuntimeError("moto_server is not installed")
        return "http://127.0.0.1:" + open(port_file).read().strip()

    def stop_all(self):
        with _StopSignalsHeld():
            self._stop_all()

    def _stop_all(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.children = []
        for state_dir in self.moto_dirs:
            subprocess.run([os.path.join(HERE, "moto_ctl"), "stop", state_dir],
                           stderr=subprocess.DEVNULL, preexec_fn=_unblock_stop_signals)
        self.moto_dirs = []


class Target:
    """Where the steps run: a fresh emulator with its fixtures, or real AWS."""

    def __init__(self, work_dir, processes, aws=False, region="us-east-1",
                 copy_region="us-west-2", zone=None):
        self.work_dir = work_dir
        self.processes = processes
        self.aws = aws
        self.region = region
        self.copy_region = copy_region
        self.zone = zone or region + "a"
        self.env = {}
        self.moto = None
        if aws:
            import boto3
            creds = boto3.session.Session().get_credentials()
            frozen = creds.get_frozen_credentials() if creds else None
            if frozen and frozen.token:
                raise RuntimeError(
                    "the plug-in takes an access key and secret key (or the instance's role) "
                    "from its account record; temporary credentials with a session token "
                    "cannot be handed to it. Use long-term keys, or run on the proxy instance "
                    "with no keys in the environment so the plug-in uses the instance role.")
            self.access_key = frozen.access_key if frozen else ""
            self.secret_key = frozen.secret_key if frozen else ""

    # --- the emulator ---------------------------------------------------------------------
    def start_emulator(self):
        self.moto = self.processes.start_moto(os.path.join(self.work_dir, "moto"))
        self.access_key, self.secret_key = MOTO_ACCESS_KEY, MOTO_SECRET_KEY
        self.env["AWS_ENDPOINT_URL"] = self.moto
        # The plug-in reads the account id from the ARN of an IAM entity of the account. A real
        # account always holds one; a fresh emulator holds none, so give it a user.
        self.client("iam").create_user(UserName="zrso-lifecycle")
        # STS and IAM through the identity bridge: moto lacks the IAM policy simulation the
        # doctor asks for RDS and Redshift permissions; everything else passes through.
        url = self.start_fixture("identity-bridge", os.path.join(HERE, "identity_moto_bridge.py"),
                                 ["--moto", self.moto], "AWS_ENDPOINT_URL_STS")
        self.env["AWS_ENDPOINT_URL_IAM"] = url

    def start_fixture(self, name, script, args, variable):
        port_file = os.path.join(self.work_dir, name + ".port")
        log_path = os.path.join(self.work_dir, name + ".log")
        url = self.processes.spawn([sys.executable, script] + args + ["--port-file", port_file],
                                   port_file, log_path)
        self.env[variable] = url
        return url

    def start_ec2_fixtures(self, instance_id):
        if self.aws:
            return
        self.start_fixture("ec2-bridge", os.path.join(HERE, "ec2_moto_bridge.py"),
                           ["--moto", self.moto], "AWS_ENDPOINT_URL_EC2")
        self.start_fixture("metadata", os.path.join(HERE, "metadata_fixture.py"),
                           ["--instance-id", instance_id, "--zone", self.zone],
                           "AWS_EC2_METADATA_SERVICE_ENDPOINT")

    def start_rds_fixtures(self):
        if self.aws:
            return
        self.start_fixture("rds-proxy", os.path.join(HERE, "rds_moto_proxy.py"),
                           ["--upstream", self.moto, "--log",
                            os.path.join(self.work_dir, "rds-proxy-rewrites.log"),
                            "--secret", self.secret_key], "AWS_ENDPOINT_URL_RDS")

    def start_redshift_fixtures(self):
        if self.aws:
            return
        self.start_fixture("redshift-bridge", REDSHIFT_BRIDGE, ["--moto", self.moto],
                           "AWS_ENDPOINT_URL_REDSHIFT")

    # --- boto3 ------------------------------------------------------------------------------
    def client(self, service, region=None):
        import boto3
        region = region or self.region
        if self.aws:
            return boto3.session.Session(region_name=region).client(service)
        return boto3.session.Session(
            aws_access_key_id=MOTO_ACCESS_KEY, aws_secret_access_key=MOTO_SECRET_KEY,
            region_name=region).client(service, endpoint_url=self.moto)

    def array_properties(self):
        return "{hostid:3,arrayId:7,hostUserName:%s,hostPassword:%s,engineName:Amazon,hostOption:0}" % (
            self.access_key, self.secret_key)


class Scenario:
    """One scenario: seeds its resources, then runs its steps in order."""

    name = ""
    title = ""

    def __init__(self, target, host_binary, out=sys.stdout, verbose=True):
        self.target = target
        self.host_binary = host_binary
        self.out = out
        self.verbose = verbose
        self.states = {}
        self.results = []
        self.dir = os.path.join(target.work_dir, self.name)
        os.makedirs(self.dir, exist_ok=True)

    # --- jobs ---------------------------------------------------------------------------------
    def base_job(self, devices):
        job = {
            # Integer settings live in the "~MediaAgent" section; one second between polls
            # keeps the waits short against the emulator.
            "settings": {"~MediaAgent": {"sAmazonRequestPollTimeInSec": 1 if not self.target.aws else 10}},
            "arrays": {ARRAY_NAME: {"id": 7, "properties": self.target.array_properties()}},
            "devices": devices,
        }
        return job

    def copy_job(self, state):
        """Remote-copy records: one per snapshot, its metadata as the copy's source."""
        devices = []
        for d in state["devices"]:
            devices.append({"sourceDevice": d["sourceDevice"], "snapFlags": d["snapFlags"],
                            "array": ARRAY_NAME, "appType": APP_TYPE_FILE_SYSTEM,
                            "subclientId": SUBCLIENT_ID, "copyId": COPY_ID,
                            "snapJobId": SNAP_JOB_ID,
                            "sourceSnapMetadata": d["snapMetadata"]})
        job = self.base_job(devices)
        job["host"] = {"copyRegionMap": [{"copyId": COPY_ID, "subclientId": SUBCLIENT_ID,
                                          "sourceRegion": self.target.region,
                                          "targetRegion": self.target.copy_region}]}
        return job

    @staticmethod
    def fresh(state, settings=None):
        """The records of `state` as the host hands them to the next operation."""
        job = json.loads(json.dumps(state))
        for d in job["devices"]:
            for stale in ("status", "error", "failureKind"):
                d.pop(stale, None)
        return job

    # --- running ------------------------------------------------------------------------------
    def say(self, text=""):
        if self.verbose:
            print(text, file=self.out, flush=True)

    def run_host(self, operation, job, label, save_state=True):
        base = os.path.join(self.dir, label)
        job_path, state_path, log_path = base + ".job.json", base + ".state.json", base + ".log"
        with open(job_path, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            json.dump(job, f, indent=2)
        if os.path.exists(log_path):
            os.remove(log_path)
        env = dict(os.environ)
        for name in ("ZRSO_SETTINGS_FILE", "ZRSO_DEBUG_LOG"):
            env.pop(name, None)
        env.update(self.target.env)
        # ZRSO_HOST_WRAPPER runs zrso-host under a tool, e.g. valgrind for the leak check
        # (scripts/leak-check); the tool's own report goes to a file of its own.
        wrapper = shlex.split(os.environ.get("ZRSO_HOST_WRAPPER", "").replace(
            "%label", label))
        start = time.monotonic()
        state_args = ["--state", state_path] if save_state else []
        if os.path.exists(state_path):
            os.remove(state_path)
        proc = subprocess.run(wrapper + [self.host_binary, operation, job_path] + state_args +
                              ["--log", log_path], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        elapsed = time.monotonic() - start
        state = None
        if os.path.exists(state_path):
            with open(state_path) as f:
                state = json.load(f)
        return proc.returncode, proc.stdout, state, elapsed, count_requests(log_path), log_path

    def step(self, label, operation, job, expect=0, check=None, note=None):
        """Runs one operation; returns the records it left. Raises StepFailed on a wrong result
        code or a failed check (the result is recorded either way)."""
        index = len([r for r in self.results if r["ok"] is not None]) + 1
        self.say("")
        self.say("── %s · step %d · %s  (zrso-host %s)" % (self.title, index, label, operation))
        if note:
            self.say("   " + note)
        code, output, state, elapsed, requests, log_path = self.run_host(operation, job, label)
        self.say("\n".join("   " + line for line in output.rstrip().splitlines()))
        problem = None
        detail = ""
        if code != expect:
            problem = "exit status %d, expected %d (log: %s)" % (code, expect, log_path)
        elif state is None:
            problem = "no state file written"
        elif check:
            try:
                detail = check(state) or ""
            except Exception as e:  # a boto3 error or a failed expectation: the step failed
                problem = "check failed: %s" % e
        total = sum(requests.values())
        by_service = " ".join("%s %d" % kv for kv in sorted(requests.items()))
        record = {"scenario": self.name, "step": label, "operation": operation, "code": code,
                  "expect": expect, "ok": problem is None, "problem": problem,
                  "seconds": elapsed, "requests": total, "by_service": by_service,
                  "detail": detail}
        self.results.append(record)
        if problem:
            self.say("   ✗ %s" % problem)
            raise StepFailed("%s/%s: %s\n%s" % (self.name, label, problem, output))
        self.say("   ✔ %d %s as expected · %.2f s · %d AWS requests (%s)%s" % (
            code, RESULT.get(code, "?"), elapsed, total, by_service or "none",
            (" · " + detail) if detail else ""))
        self.states[label] = state
        return state

    def preflight(self, job, note=None):
        """zrso-host doctor on the job before its lifecycle: the table it prints, and a step
        that fails when a check fails (the lifecycle would fail too). Nothing is changed in
        AWS, so there is no state to keep."""
        index = len([r for r in self.results if r["ok"] is not None]) + 1
        self.say("")
        self.say("── %s · step %d · preflight  (zrso-host doctor)" % (self.title, index))
        if note:
            self.say("   " + note)
        code, output, _, elapsed, requests, log_path = self.run_host("doctor", job, "doctor",
                                                                       save_state=False)
        self.say("\n".join("   " + line for line in output.rstrip().splitlines()))
        problem = None if code == 0 else "exit status %d: a check failed (log: %s)" % (
            code, log_path)
        total = sum(requests.values())
        by_service = " ".join("%s %d" % kv for kv in sorted(requests.items()))
        summary = [line for line in output.splitlines() if line.startswith("doctor: ")]
        self.results.append({"scenario": self.name, "step": "preflight", "operation": "doctor",
                             "code": code, "expect": 0, "ok": problem is None,
                             "problem": problem, "seconds": elapsed, "requests": total,
                             "by_service": by_service, "detail": ""})
        if problem:
            self.say("   ✗ %s" % problem)
            raise StepFailed("%s/preflight: %s\n%s" % (self.name, problem, output))
        self.say("   ✔ 0 NO_CHECK_FAILED as expected · %.2f s · %d AWS requests (%s)%s" % (
            elapsed, total, by_service or "none",
            (" · " + summary[0][len("doctor: "):]) if summary else ""))

    def restore_test(self, state, leftovers, args=(), note=None):
        """zrso-host restore-test on the records of `state`: every snapshot restored into a
        scratch resource, checked, timed and removed. The step holds when every device passed
        and `leftovers()` (what the scenario finds restored) is empty afterwards."""
        index = len([r for r in self.results if r["ok"] is not None]) + 1
        self.say("")
        self.say("── %s · step %d · restore test  (zrso-host restore-test)" % (self.title, index))
        if note:
            self.say("   " + note)
        base = os.path.join(self.dir, "restore-test")
        state_path, log_path = base + ".state.json", base + ".log"
        with open(state_path, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            json.dump(self.fresh(state), f, indent=2)
        env = dict(os.environ)
        env.pop("ZRSO_SETTINGS_FILE", None)
        env.update(self.target.env)
        start = time.monotonic()
        proc = subprocess.run([self.host_binary, "restore-test", state_path, "--log", log_path] +
                              list(args), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        elapsed = time.monotonic() - start
        self.say("\n".join("   " + line for line in proc.stdout.rstrip().splitlines()))
        problem = None
        if proc.returncode != 0:
            problem = "exit status %d, expected 0 (log: %s)" % (proc.returncode, log_path)
        else:
            left = leftovers()
            if left:
                problem = "restored resources remain: %s" % left
        requests = count_requests(log_path)
        total = sum(requests.values())
        by_service = " ".join("%s %d" % kv for kv in sorted(requests.items()))
        self.results.append({"scenario": self.name, "step": "restore-test",
                             "operation": "restore-test", "code": proc.returncode, "expect": 0,
                             "ok": problem is None, "problem": problem, "seconds": elapsed,
                             "requests": total, "by_service": by_service, "detail": ""})
        if problem:
            self.say("   ✗ %s" % problem)
            raise StepFailed("%s/restore-test: %s\n%s" % (self.name, problem, proc.stdout))
        self.say("   ✔ 0 every snapshot restored, checked and removed · %.2f s · %d AWS "
                 "requests (%s)" % (elapsed, total, by_service or "none"))

    def with_copies(self, job):
        """The job as the host holds it with its storage copy: the copy's region map and
        the copy id on every device, so the preflight also checks the copy target."""
        job = json.loads(json.dumps(job))
        job["host"] = {"copyRegionMap": [{"copyId": COPY_ID, "subclientId": SUBCLIENT_ID,
                                          "sourceRegion": self.target.region,
                                          "targetRegion": self.target.copy_region}]}
        for d in job["devices"]:
            d["copyId"] = COPY_ID
            d["subclientId"] = SUBCLIENT_ID
        return job

    def not_applicable(self, label, reason):
        """A step of the lifecycle that does not apply here: shown as such, never faked."""
        self.say("")
        self.say("── %s · %s: not applicable — %s" % (self.title, label, reason))
        self.results.append({"scenario": self.name, "step": label, "operation": "-",
                             "code": None, "expect": None, "ok": None, "problem": reason,
                             "seconds": 0.0, "requests": 0, "by_service": "", "detail": ""})

    # --- checks shared by the scenarios ------------------------------------------------------
    @staticmethod
    def expect(condition, message):
        if not condition:
            raise AssertionError(message)

    def statuses(self, state, wanted):
        got = [d.get("status") for d in state["devices"]]
        self.expect(all(s == wanted for s in got),
                    "device statuses %s, expected all %d %s" % (got, wanted, STATUS[wanted]))


# ------------------------------------------------------------------------------------------
class EbsScenario(Scenario):
    """Three data volumes of one instance (the proxy the plug-in runs on)."""

    name = "ebs"
    title = "EBS"
    LOCAL = ["/dev/xvdf", "/dev/xvdg", "/dev/xvdh"]
    ATTACH = ["/dev/sdf", "/dev/sdg", "/dev/sdh"]

    def __init__(self, target, host_binary, devices=None, **kw):
        super().__init__(target, host_binary, **kw)
        self.local = devices or self.LOCAL
        # The volume revert put in place of a source volume: made from a snapshot like the
        # map step's volumes, but the proxy's own disk from then on.
        self.reverted = None

    def seed(self):
        ec2 = self.target.client("ec2")
        if self.target.aws:
            # The proxy is the machine the demo runs on; its volumes are the given devices.
            self.instance = None
            self.volumes = {}
            return
        inst = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                                 Placement={"AvailabilityZone": self.target.zone})
        self.instance = inst["Instances"][0]["InstanceId"]
        self.volumes = {}
        for local, attach in zip(self.local, self.ATTACH):
            v = ec2.create_volume(AvailabilityZone=self.target.zone, Size=1)["VolumeId"]
            ec2.attach_volume(VolumeId=v, InstanceId=self.instance, Device=attach)
            self.volumes[local] = v
        self.target.start_ec2_fixtures(self.instance)
        self.say("seeded: instance %s with data volumes %s" % (
            self.instance, ", ".join("%s=%s" % kv for kv in self.volumes.items())))

    def snapshots(self, state):
        return [d["snapUUID"] for d in state["devices"]]

    def check_snapped(self, state):
        ec2 = self.target.client("ec2")
        self.statuses(state, 5)
        for d in state["devices"]:
            s = ec2.describe_snapshots(SnapshotIds=[d["snapUUID"]])["Snapshots"][0]
            if self.volumes:
                self.expect(s["VolumeId"] == self.volumes[d["sourceDevice"]],
                            "%s is a snapshot of %s, not of %s's volume" % (
                                d["snapUUID"], s["VolumeId"], d["sourceDevice"]))
            tags = {t["Key"] for t in s.get("Tags", [])}
            self.expect("_RQ_BACKUP_" in tags, "%s lacks the _RQ_BACKUP_ tag" % d["snapUUID"])
        return "%d snapshots of the right volumes, tagged _RQ_BACKUP_" % len(state["devices"])

    def check_post_snapped(self, state):
        self.statuses(state, 5)
        wanted = sorted(self.snapshots(state))
        if self.target.aws:
            states = [s["State"] for s in self.target.client("ec2").describe_snapshots(
                SnapshotIds=wanted)["Snapshots"]]
            self.expect(all(s == "completed" for s in states), "snapshot states %s" % states)
            return "all snapshots completed"
        ec2 = self.target.client("ec2")
        vols = [b["Ebs"]["VolumeId"] for b in ec2.describe_instances(InstanceIds=[self.instance])[
            "Reservations"][0]["Instances"][0]["BlockDeviceMappings"]]
        found = sorted(s["SnapshotId"] for s in ec2.describe_snapshots(
            Filters=[{"Name": "volume-id", "Values": vols}])["Snapshots"])
        self.expect(found == wanted, "snapshots of the instance's volumes are %s, expected "
                    "only the job's %s (the root volume's one is cleanup)" % (found, wanted))
        return "only the job's %d snapshots remain (the root volume's was cleaned up)" % len(wanted)

    def restored_volumes(self, state):
        """Volumes made from the job's snapshots by map (the reverted source is not one)."""
        ec2 = self.target.client("ec2")
        return [v for v in ec2.describe_volumes(Filters=[{"Name": "snapshot-id",
                                                          "Values": self.snapshots(state)}])[
            "Volumes"] if v["VolumeId"] != self.reverted]

    def attached(self):
        """{attachment name: volume id} of the proxy instance."""
        inst = self.target.client("ec2").describe_instances(InstanceIds=[self.instance])[
            "Reservations"][0]["Instances"][0]
        return {b["DeviceName"]: b["Ebs"]["VolumeId"] for b in inst["BlockDeviceMappings"]}

    def revert(self, post):
        """Revert of the first source volume to its snapshot, in place on the proxy."""
        if self.target.aws:
            # A revert deletes the source volume; the demo never destroys a user's disk.
            self.not_applicable("revert", "it would delete a volume of this machine; "
                                "covered against the emulator")
            return
        job = self.fresh(post)
        device = job["devices"][0]
        job["devices"] = [device]
        local = device["sourceDevice"]
        attach = self.ATTACH[self.local.index(local)]
        old = self.volumes[local]

        def check_reverted(state):
            self.statuses(state, 22)
            ec2 = self.target.client("ec2")
            new = self.attached().get(attach)
            self.expect(new and new != old, "%s of the proxy is %s, expected a new volume" % (
                attach, new))
            v = ec2.describe_volumes(VolumeIds=[new])["Volumes"][0]
            self.expect(v.get("SnapshotId") == device["snapUUID"],
                        "%s was made from %r, expected %s" % (new, v.get("SnapshotId"),
                                                              device["snapUUID"]))
            self.expect(v["AvailabilityZone"] == self.target.zone, "%s is in %s, expected %s" % (
                new, v["AvailabilityZone"], self.target.zone))
            self.expect(v["State"] == "in-use" and v["Attachments"][0]["InstanceId"] ==
                        self.instance and v["Attachments"][0]["State"] == "attached",
                        "%s is %s, not attached to the proxy" % (new, v["State"]))
            # The source volume is deleted, not only detached; the other disks stay as they were.
            self.expect(volume_missing(ec2, old), "%s still exists" % old)
            others = {a: self.volumes[l] for l, a in zip(self.local, self.ATTACH) if l != local}
            now = self.attached()
            self.expect(all(now.get(a) == v for a, v in others.items()),
                        "other disks changed: %s, expected %s" % (now, others))
            self.reverted = new
            self.volumes[local] = new
            return "%s of the proxy is now %s (from %s, %s); %s is deleted" % (
                attach, new, device["snapUUID"], v["AvailabilityZone"], old)

        self.step("revert", "revert", job, check=check_reverted,
                  note="%s (%s on the proxy) back to %s: the volume is replaced in place" % (
                      local, attach, device["snapUUID"]))

    def check_mapped(self, state):
        self.statuses(state, 12)
        self.expect(all(d.get("snapDevice") for d in state["devices"]), "a snap device is empty")
        vols = self.restored_volumes(state)
        self.expect(len(vols) == len(state["devices"]),
                    "%d volumes made from the snapshots, expected %d" % (len(vols),
                                                                       len(state["devices"])))
        for v in vols:
            self.expect(v["State"] == "in-use" and v["Attachments"],
                        "%s is %s, not attached" % (v["VolumeId"], v["State"]))
            if self.instance:
                self.expect(v["Attachments"][0]["InstanceId"] == self.instance,
                            "%s is attached elsewhere" % v["VolumeId"])
        return "%s attached to the proxy as %s" % (
            ", ".join(v["VolumeId"] for v in vols),
            ", ".join(d["snapDevice"] for d in state["devices"]))

    def check_unmapped(self, state):
        self.statuses(state, 14)
        left = self.restored_volumes(state)
        self.expect(not left, "volumes still there: %s" % [v["VolumeId"] for v in left])
        return "the restored volumes are detached and deleted"

    def run(self):
        devices = [{"sourceDevice": local, "snapFlags": FLAG_EBS, "array": ARRAY_NAME,
                    "appType": APP_TYPE_FILE_SYSTEM, "snapJobId": SNAP_JOB_ID,
                    "snapUUID": "SP_7_%d_1_%d" % (SNAP_JOB_ID, int(time.time()))}
                   for local in self.local]
        self.preflight(self.with_copies(self.base_job(devices)),
                       note="credentials, metadata, clock, reach, permissions (dry runs), the "
                            "volumes and the copy target %s, read-only" % self.target.copy_region)
        prepared = self.step("prepare", "prepare", self.base_job(devices),
                             check=lambda s: self.statuses(s, 1))
        snapped = self.step("snap", "snap", self.fresh(prepared), check=self.check_snapped)
        post = self.step("postsnap", "postsnap", self.fresh(snapped),
                         check=self.check_post_snapped)
        self.restore_test(post, lambda: [v["VolumeId"] for v in self.restored_volumes(post)],
                          args=self.restore_test_args(),
                          note="each snapshot restored to a scratch volume on the proxy, its "
                               "disk read, then detached and deleted")
        self.revert(post)
        mapped = self.step("map", "map", self.fresh(post), check=self.check_mapped)
        self.step("unmap", "unmap", self.fresh(mapped), check=self.check_unmapped)
        run_remote_copy(self, post, "ec2")
        run_reconcile_and_delete(self, post, self.check_source_snapshots_gone)

    def restore_test_args(self):
        """Against the emulator no disk appears on this machine: the disks the mount attaches
        are played by files of the volume's size (1 GiB, sparse) holding an ext4 superblock,
        under every name the mount may give them."""
        if self.target.aws:
            return []
        folder = os.path.join(self.dir, "dev")
        os.makedirs(folder, exist_ok=True)
        superblock = bytearray(4096)
        superblock[1024 + 0x38:1024 + 0x3A] = b"\x53\xef"
        superblock[1024 + 0x60:1024 + 0x64] = (0x40).to_bytes(4, "little")
        for letter in "fghijklmnop":
            with open(os.path.join(folder, "xvd" + letter), "wb") as f:
                f.write(superblock)
                f.truncate(1 << 30)
        return ["--device-dir", folder]

    def check_source_snapshots_gone(self, state):
        missing = snapshots_missing(self.target.client("ec2"), self.snapshots(state))
        self.expect(len(missing) == len(state["devices"]), "still there: %s" % (
            sorted(set(self.snapshots(state)) - set(missing))))
        return "every snapshot is gone from %s" % self.target.region


def snapshots_missing(ec2, ids):
    missing = []
    for sid in ids:
        try:
            ec2.describe_snapshots(SnapshotIds=[sid])
        except Exception as e:
            if "NotFound" not in str(e):
                raise
            missing.append(sid)
    return missing


def volume_missing(ec2, volume_id):
    """True when EC2 no longer knows the volume."""
    try:
        ec2.describe_volumes(VolumeIds=[volume_id])
    except Exception as e:
        if "NotFound" not in str(e):
            raise
        return True
    return False


def run_remote_copy(scenario, post_state, service):
    """remote-prepare and remote-create into the second region; the copies are deleted again
    after the sources (remote-delete) by run_reconcile_and_delete."""
    target = scenario.target
    if not target.copy_region:
        scenario.not_applicable("remote copy", "no second region given")
        return
    job = scenario.copy_job(post_state)
    scenario.step("remote-prepare", "remote-prepare", job,
                  check=lambda s: scenario.statuses(s, 1),
                  note="copy map: %s -> %s" % (target.region, target.copy_region))

    def check_copies(state):
        scenario.statuses(state, 5)
        copies = [d["snapUUID"] for d in state["devices"]]
        if service == "ec2":
            ec2 = target.client("ec2", target.copy_region)
            described = ec2.describe_snapshots(SnapshotIds=copies)["Snapshots"]
            found = {s["SnapshotId"]: s["State"] for s in described}
            # A copy carries its source's tags, but its ownership is its own run's.
            made_by = {s["SnapshotId"]: {t["Key"]: t["Value"] for t in s.get("Tags", [])}.get(
                "_RQ_OPERATION_") for s in described}
            scenario.expect(all(op == "copy" for op in made_by.values()),
                            "copies tagged as made by %s, expected copy" % made_by)
        else:
            found = describe_rds_snapshots(target.client("rds", target.copy_region), copies,
                                           state)
        scenario.expect(sorted(found) == sorted(copies), "copies found in %s: %s, expected %s" % (
            target.copy_region, sorted(found), sorted(copies)))
        return "copies in %s: %s" % (target.copy_region, ", ".join(
            "%s (%s)" % (c, found[c]) for c in copies))

    scenario.step("remote-create", "remote-create", scenario.fresh(scenario.states[
        "remote-prepare"]), check=check_copies)


def is_ebs(device):
    """True for an EBS record; a copy's flags carry more bits than its source's."""
    return bool(int(str(device["snapFlags"]), 0) & int(FLAG_EBS, 16))


def describe_rds_snapshots(rds, ids, state):
    found = {}
    for d, sid in zip(state["devices"], ids):
        cluster = "instanceType:1;" in (d.get("snapMetadata") or "")
        try:
            if cluster:
                s = rds.describe_db_cluster_snapshots(DBClusterSnapshotIdentifier=sid)[
                    "DBClusterSnapshots"][0]
            else:
                s = rds.describe_db_snapshots(DBSnapshotIdentifier=sid)["DBSnapshots"][0]
            found[sid] = s["Status"]
        except Exception as e:
            if "NotFound" not in str(e):
                raise
    return found


def run_reconcile_and_delete(scenario, post_state, check_gone, remove_outside=None):
    """Reconcile after one snapshot was deleted outside the plug-in (it must be reported
    externally deleted, the others left alone), then delete them all, then the copies."""
    target = scenario.target
    victim = post_state["devices"][-1]
    if remove_outside is None:
        ec2 = target.client("ec2")

        def remove_outside(d):
            ec2.delete_snapshot(SnapshotId=d["snapUUID"])
    remove_outside(victim)

    def check_reconciled(state):
        got = [d.get("status") for d in state["devices"]]
        scenario.expect(got[-1] == 24 and all(s != 24 for s in got[:-1]),
                        "statuses %s, expected 24 on the last device only" % got)
        return "%s reported EXTERNALLY_DELETED, the others untouched" % victim["snapUUID"]

    scenario.step("reconcile", "reconcile", scenario.fresh(post_state), expect=2,
                  check=check_reconciled,
                  note="first, %s is deleted outside the plug-in (boto3); reconcile must "
                       "report it (result 2: some snapshots were deleted externally)" %
                       victim["snapUUID"])

    def check_deleted(state):
        scenario.statuses(state, 20)
        return check_gone(state)

    scenario.step("delete", "delete", scenario.fresh(post_state), check=check_deleted,
                  note="the snapshot already gone counts as deleted")
    if "remote-create" in scenario.states:
        created = scenario.states["remote-create"]

        def check_copies_gone(state):
            scenario.statuses(state, 20)
            copies = [d["snapUUID"] for d in created["devices"]]
            if all(is_ebs(d) for d in created["devices"]):
                left = set(copies) - set(snapshots_missing(
                    target.client("ec2", target.copy_region), copies))
            else:
                left = set(describe_rds_snapshots(target.client("rds", target.copy_region),
                                                  copies, created))
            scenario.expect(not left, "copies still in %s: %s" % (target.copy_region,
                                                                  sorted(left)))
            return "the copies are gone from %s" % target.copy_region

        note = None
        if all(is_ebs(d) for d in created["devices"]):
            note = await_ebs_copies(scenario, [d["snapUUID"] for d in created["devices"]])
        scenario.step("remote-delete", "remote-delete", scenario.fresh(created),
                      check=check_copies_gone, note=note)


# How long the remote delete waits for the EBS copies it deletes to complete: moments against
# the emulator (its bridge plays a few describes of progress), the time a small cross-region
# copy can take against AWS.
COPY_WAIT_SECONDS = {False: 60, True: 3600}


def await_ebs_copies(scenario, copies):
    """Waits until every EBS copy shows "completed", as an operator's schedule deletes copies
    only long after they were made: AWS refuses to delete a snapshot still pending, and so does
    the plug-in. Returns the note of the step that follows; raises StepFailed past the bound."""
    target = scenario.target
    pause = 10 if target.aws else 1
    deadline = time.monotonic() + COPY_WAIT_SECONDS[target.aws]
    start = time.monotonic()
    while True:
        states = ebs_snapshot_states(target, target.copy_region, copies)
        pending = sorted("%s (%s)" % (c, states.get(c, "not visible yet"))
                         for c in copies if states.get(c) != "completed")
        if not pending:
            return "after %.0f s waiting for the copies in %s to complete" % (
                time.monotonic() - start, target.copy_region)
        if any(states.get(c) == "error" for c in copies) or time.monotonic() > deadline:
            problem = "copies in %s not completed: %s" % (target.copy_region,
                                                           ", ".join(pending))
            scenario.results.append({"scenario": scenario.name, "step": "remote-delete",
                                     "operation": "remote-delete", "code": None, "expect": 0,
                                     "ok": False, "problem": problem,
                                     "seconds": time.monotonic() - start, "requests": 0,
                                     "by_service": "", "detail": ""})
            scenario.say("   ✗ %s" % problem)
            raise StepFailed("%s/remote-delete: %s" % (scenario.name, problem))
        time.sleep(pause)


def ebs_snapshot_states(target, region, ids):
    """{snapshot id: state} of the snapshots visible now, as the plug-in's EC2 endpoint shows
    them. Against the emulator that is the EC2 bridge, which plays the "pending" progress AWS
    shows (moto completes every snapshot at once); boto3 sends POST, which the bridge does not
    take, so this sends the plug-in's own form: a GET signed with SigV4."""
    if target.aws:
        ec2 = target.client("ec2", region)
        try:
            found = ec2.describe_snapshots(SnapshotIds=ids)["Snapshots"]
        except Exception as e:
            if "NotFound" not in str(e):
                raise
            return {}
        return {s["SnapshotId"]: s["State"] for s in found}
    import urllib.error
    import urllib.request
    import xml.etree.ElementTree as ET
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    params = [("Action", "DescribeSnapshots"), ("Version", "2016-11-15")] + \
        [("SnapshotId.%d" % (i + 1), sid) for i, sid in enumerate(ids)]
    request = AWSRequest(method="GET", url=target.env["AWS_ENDPOINT_URL_EC2"] + "/",
                         params=params)
    SigV4Auth(Credentials(target.access_key, target.secret_key), "ec2", region).add_auth(
        request)
    prepared = request.prepare()
    try:
        with urllib.request.urlopen(urllib.request.Request(
                prepared.url, headers=dict(prepared.headers)), timeout=30) as answer:
            body = answer.read()
    except urllib.error.HTTPError as error:
        body = error.read()
        if b"NotFound" in body:
            return {}  # not visible yet (AWS's eventual consistency)
        raise RuntimeError("DescribeSnapshots in %s: HTTP %d %s" % (region, error.code,
                                                                   body[:300]))
    root = ET.fromstring(body)
    ns = root.tag[1:].split("}")[0] if root.tag.startswith("{") else ""
    q = (lambda name: "{%s}%s" % (ns, name)) if ns else (lambda name: name)
    return {item.findtext(q("snapshotId")): item.findtext(q("status"))
            for item in root.iter(q("item")) if item.find(q("snapshotId")) is not None}


# ------------------------------------------------------------------------------------------
class RdsScenario(Scenario):
    """An RDS DB instance and an Aurora DB cluster."""

    name = "rds"
    title = "RDS"

    def __init__(self, target, host_binary, instance=None, cluster=None, **kw):
        super().__init__(target, host_binary, **kw)
        suffix = str(int(time.time()) % 100000)
        self.instance = instance or "demodb"
        self.cluster = cluster or "demoaurora"
        self.suffix = suffix
        self.restored = {}

    def seed(self):
        self.target.start_rds_fixtures()
        if self.target.aws:
            return
        rds = self.target.client("rds")
        rds.create_db_instance(DBInstanceIdentifier=self.instance, DBInstanceClass="db.t3.micro",
                               Engine="postgres", MasterUsername="demo",
                               MasterUserPassword="demo-password-1", AllocatedStorage=20)
        # Unencrypted: a copy of an encrypted snapshot into another region looks its key up
        # through KMS, whose GET/XML form the emulator does not answer (it takes POST JSON
        # only) and no fixture here translates.
        rds.create_db_cluster(DBClusterIdentifier=self.cluster, Engine="aurora-postgresql",
                              MasterUsername="demo", MasterUserPassword="demo-password-1",
                              StorageEncrypted=False)
        self.say("seeded: DB instance %s, Aurora cluster %s" % (self.instance, self.cluster))

    def devices(self):
        region = self.target.region
        return [
            {"sourceDevice": "/%s/%s" % (region, self.instance), "snapFlags": FLAG_RDS,
             "array": ARRAY_NAME, "appType": APP_TYPE_FILE_SYSTEM, "snapJobId": SNAP_JOB_ID,
             "snapUUID": "SP_7_%d_1_1" % SNAP_JOB_ID,
             "transientMetadata": "snapUUID:%s-snap-%s;opType:2;" % (self.instance, self.suffix)},
            {"sourceDevice": "/%s/%s" % (region, self.cluster), "snapFlags": FLAG_RDS,
             "array": ARRAY_NAME, "appType": APP_TYPE_FILE_SYSTEM, "snapJobId": SNAP_JOB_ID,
             "snapUUID": "SP_7_%d_1_1" % SNAP_JOB_ID,
             "transientMetadata": "snapUUID:%s-snap-%s;opType:2;instanceType:1;dbClusterName:%s;"
                                  % (self.cluster, self.suffix, self.cluster)},
        ]

    def check_untouched(self, state):
        got = [d.get("status", 0) for d in state["devices"]]
        self.expect(got == [0] * len(got), "statuses %s: a device was touched" % got)
        return "no device touched"

    def check_snapped(self, state):
        self.statuses(state, 5)
        rds = self.target.client("rds")
        a = rds.describe_db_snapshots(DBSnapshotIdentifier=state["devices"][0]["snapUUID"])[
            "DBSnapshots"][0]
        b = rds.describe_db_cluster_snapshots(
            DBClusterSnapshotIdentifier=state["devices"][1]["snapUUID"])["DBClusterSnapshots"][0]
        self.expect(a["DBInstanceIdentifier"] == self.instance, "instance snapshot of %s" %
                    a["DBInstanceIdentifier"])
        self.expect(b["DBClusterIdentifier"] == self.cluster, "cluster snapshot of %s" %
                    b["DBClusterIdentifier"])
        return "%s of %s, %s of %s" % (a["DBSnapshotIdentifier"], self.instance,
                                       b["DBClusterSnapshotIdentifier"], self.cluster)

    def map_job(self, state):
        job = self.fresh(state)
        region = self.target.region
        for d, name in zip(job["devices"], (self.instance, self.cluster)):
            restored = "%s-restored-%s" % (name, self.suffix)
            self.restored[d["sourceDevice"]] = restored
            d["transientMetadata"] = ("targetInstance:%s;targetRegion:%s;opType:2;"
                                      "targetDBInstanceClass:db.t3.medium;" % (restored, region))
        return job

    def restored_exist(self):
        rds = self.target.client("rds")
        instances = {i["DBInstanceIdentifier"] for i in rds.describe_db_instances()["DBInstances"]}
        clusters = {c["DBClusterIdentifier"] for c in rds.describe_db_clusters()["DBClusters"]}
        return [n for n in self.restored.values() if n in instances or n in clusters]

    def restored_names(self):
        rds = self.target.client("rds")
        return ([i["DBInstanceIdentifier"] for i in rds.describe_db_instances()["DBInstances"]] +
                [c["DBClusterIdentifier"] for c in rds.describe_db_clusters()["DBClusters"]])

    def check_mapped(self, state):
        self.statuses(state, 12)
        want = ["/%s/%s" % (self.target.region, n) for n in self.restored.values()]
        got = [d.get("snapDevice") for d in state["devices"]]
        self.expect(got == want, "snap devices %s, expected %s" % (got, want))
        self.expect(sorted(self.restored_exist()) == sorted(self.restored.values()),
                    "restored resources %s" % self.restored_exist())
        return "restored %s" % ", ".join(self.restored.values())

    def unmap_job(self, state):
        job = self.fresh(state)
        # The mount was a browse: with no transient options the restores are removed.
        for d in job["devices"]:
            d["transientMetadata"] = ""
        return job

    def check_unmapped(self, state):
        self.statuses(state, 14)
        left = self.restored_exist()
        self.expect(not left, "restored resources still there: %s" % left)
        return "the restored instance and cluster are deleted"

    def remove_outside(self, d):
        rds = self.target.client("rds")
        if "instanceType:1;" in d["snapMetadata"]:
            rds.delete_db_cluster_snapshot(DBClusterSnapshotIdentifier=d["snapUUID"])
        else:
            rds.delete_db_snapshot(DBSnapshotIdentifier=d["snapUUID"])

    def check_gone(self, state):
        left = describe_rds_snapshots(self.target.client("rds"),
                                      [d["snapUUID"] for d in state["devices"]], state)
        self.expect(not left, "snapshots still there: %s" % sorted(left))
        return "both snapshots are gone"

    def run(self):
        self.preflight(self.with_copies(self.base_job(self.devices())),
                       note="credentials, clock, reach, permissions (IAM simulation), the DB "
                            "instance and cluster and the copy target %s, read-only" %
                            self.target.copy_region)
        prepared = self.step("prepare", "prepare", self.base_job(self.devices()),
                             check=lambda s: self.statuses(s, 1))
        snapped = self.step("snap", "snap", self.fresh(prepared), check=self.check_snapped)
        self.step("postsnap", "postsnap", self.fresh(snapped), check=self.check_untouched,
                  note="RDS snapshots were awaited in snap (opType 2); postsnap touches no "
                       "RDS device")
        post = snapped
        # The restore options the job holds for its restores: the class to restore into.
        restorable = self.fresh(post)
        for d in restorable["devices"]:
            d["transientMetadata"] = d.get("transientMetadata", "") + \
                "targetDBInstanceClass:db.t3.medium;"
        self.restore_test(restorable, lambda: [n for n in self.restored_names() if
                                         n.startswith("restore-test-")],
                          note="the DB snapshot and the cluster snapshot restored to scratch "
                               "instances, checked, then deleted")
        mapped = self.step("map", "map", self.map_job(post), check=self.check_mapped)
        self.step("unmap", "unmap", self.unmap_job(mapped), check=self.check_unmapped)
        run_remote_copy(self, post, "rds")
        run_reconcile_and_delete(self, post, self.check_gone, remove_outside=self.remove_outside)


# ------------------------------------------------------------------------------------------
class RedshiftScenario(Scenario):
    """A Redshift cluster; remote copies do not apply to Redshift."""

    name = "redshift"
    title = "Redshift"

    def __init__(self, target, host_binary, cluster=None, **kw):
        super().__init__(target, host_binary, **kw)
        self.cluster = cluster or "demo-warehouse"
        self.suffix = str(int(time.time()) % 100000)
        self.restored = "%s-restored-%s" % (self.cluster, self.suffix)

    def seed(self):
        self.target.start_redshift_fixtures()
        if self.target.aws:
            return
        self.target.client("redshift").create_cluster(
            ClusterIdentifier=self.cluster, NodeType="dc2.large", MasterUsername="admin",
            MasterUserPassword="Passw0rd1", ClusterType="single-node")
        self.say("seeded: Redshift cluster %s" % self.cluster)

    def snapshot_status(self, sid):
        rs = self.target.client("redshift")
        try:
            return rs.describe_cluster_snapshots(SnapshotIdentifier=sid)["Snapshots"][0]["Status"]
        except Exception as e:
            if "NotFound" not in str(e):
                raise
            return None

    def check_snapped(self, state):
        self.statuses(state, 5)
        sid = state["devices"][0]["snapUUID"]
        status = self.snapshot_status(sid)
        self.expect(status is not None, "%s does not exist" % sid)
        return "%s is %s" % (sid, status)

    def cluster_exists(self, name):
        rs = self.target.client("redshift")
        try:
            rs.describe_clusters(ClusterIdentifier=name)
            return True
        except Exception as e:
            if "NotFound" not in str(e):
                raise
            return False

    def restore_test_left(self):
        clusters = self.target.client("redshift").describe_clusters()["Clusters"]
        return [c["ClusterIdentifier"] for c in clusters
                if c["ClusterIdentifier"].startswith("restore-test-")]

    def check_mapped(self, state):
        self.statuses(state, 12)
        want = "/%s/%s" % (self.target.region, self.restored)
        self.expect(state["devices"][0].get("snapDevice") == want, "snap device %s" %
                    state["devices"][0].get("snapDevice"))
        self.expect(self.cluster_exists(self.restored), "%s was not restored" % self.restored)
        return "restored cluster %s" % self.restored

    def check_unmapped(self, state):
        self.statuses(state, 14)
        # A Redshift release keeps the restored cluster for the user.
        self.expect(self.cluster_exists(self.restored), "%s is gone" % self.restored)
        return "released; the restored cluster %s stays (Redshift keeps restores)" % self.restored

    def run(self):
        device = {"sourceDevice": "/%s/%s" % (self.target.region, self.cluster),
                  "snapFlags": FLAG_REDSHIFT, "array": ARRAY_NAME,
                  "appType": APP_TYPE_FILE_SYSTEM, "snapJobId": SNAP_JOB_ID,
                  "snapUUID": "SP_7_%d_1_1" % SNAP_JOB_ID,
                  "transientMetadata": "snapUUID:%s-snap-%s;opType:2;" % (self.cluster,
                                                                           self.suffix)}
        self.preflight(self.base_job([device]),
                       note="credentials, clock, reach, permissions (IAM simulation) and the "
                            "cluster, read-only")
        # A second snapshot, taken outside the plug-in and later deleted there, for reconcile.
        prepared = self.step("prepare", "prepare", self.base_job([device]),
                             check=lambda s: self.statuses(s, 1))
        snapped = self.step("snap", "snap", self.fresh(prepared), check=self.check_snapped)
        # The Redshift flow waits for the snapshot inside snap; post-snapshot processing has
        # nothing left to do for a cluster and must neither ask EC2 about it nor touch it.
        def check_untouched(state):
            got = [d.get("status", 0) for d in state["devices"]]
            self.expect(got == [0] * len(got), "statuses %s: a device was touched" % got)
            return "no device touched"
        self.step("postsnap", "postsnap", self.fresh(snapped), check=check_untouched,
                  note="the cluster snapshot was awaited in snap")
        post = snapped
        self.restore_test(post, self.restore_test_left,
                          note="the cluster snapshot restored to a scratch cluster, checked, "
                               "then deleted by the test (Redshift's unmount keeps restores)")
        map_job = self.fresh(post)
        map_job["devices"][0]["transientMetadata"] = "targetInstance:%s;opType:2;" % self.restored
        mapped = self.step("map", "map", map_job, check=self.check_mapped)
        self.step("unmap", "unmap", self.fresh(mapped), check=self.check_unmapped)
        self.not_applicable("remote copy", "remote copies cover EBS and RDS snapshots, not Redshift")

        def check_reconciled(state):
            self.expect(state["devices"][0].get("status") != 24,
                        "an existing snapshot was reported externally deleted")
            return "the snapshot still exists; nothing reported"

        self.step("reconcile", "reconcile", self.fresh(post), check=check_reconciled)

        def check_deleted(state):
            self.statuses(state, 20)
            sid = state["devices"][0]["snapUUID"]
            self.expect(self.snapshot_status(sid) is None, "%s still exists" % sid)
            return "%s is gone" % sid

        self.step("delete", "delete", self.fresh(post), check=check_deleted)

    def cleanup(self):
        """The restored cluster is the user's to keep after a release; the demo made it, so
        the demo removes it."""
        if self.cluster_exists(self.restored):
            self.target.client("redshift").delete_cluster(ClusterIdentifier=self.restored,
                                                          SkipFinalClusterSnapshot=True)


SCENARIOS = {"ebs": EbsScenario, "rds": RdsScenario, "redshift": RedshiftScenario}


def print_summary(results, out=sys.stdout):
    print("", file=out)
    print("Summary", file=out)
    rows = [("SCENARIO", "STEP", "RESULT", "EXPECTED", "OUTCOME", "TIME", "AWS REQUESTS")]
    for r in results:
        if r["ok"] is None:
            rows.append((r["scenario"], r["step"], "-", "-", "not applicable", "-", "-"))
            continue
        names = DOCTOR_RESULT if r["operation"] == "doctor" else RESULT
        rows.append((r["scenario"], r["step"], "%d %s" % (r["code"], names.get(r["code"], "?")),
                     str(r["expect"]), "ok" if r["ok"] else "FAILED", "%.2f s" % r["seconds"],
                     "%d%s" % (r["requests"], (" (%s)" % r["by_service"]) if r["by_service"]
                               else "")))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip(), file=out)
    ran = [r for r in results if r["ok"] is not None]
    failed = [r for r in ran if not r["ok"]]
    print("", file=out)
    print("%d steps run, %d failed, %d not applicable; %.1f s in zrso-host, %d AWS requests" % (
        len(ran), len(failed), len(results) - len(ran), sum(r["seconds"] for r in ran),
        sum(r["requests"] for r in ran)), file=out)
    for r in failed:
        print("FAILED %s/%s: %s" % (r["scenario"], r["step"], r["problem"]), file=out)


def run_scenarios(names, make_target, host_binary, out=sys.stdout, options=None):
    """Runs the named scenarios, each against its own target (its own emulator); returns the
    step results of all of them."""
    results = []
    for name in names:
        processes = Processes()
        scenario = None
        try:
            target = make_target(name, processes)
            scenario = SCENARIOS[name](target, host_binary, out=out, **(options or {}).get(name, {}))
            print("", file=out)
            print("=== %s ===" % scenario.title, file=out, flush=True)
            scenario.seed()
            scenario.run()
        except StepFailed:
            pass  # recorded in the scenario's results; the next scenario still runs
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception as e:
            results.append({"scenario": name, "step": "setup", "operation": "-", "code": -1,
                            "expect": 0, "ok": False, "problem": str(e), "seconds": 0.0,
                            "requests": 0, "by_service": "", "detail": ""})
            print("setup of %s failed: %s" % (name, e), file=out, flush=True)
        finally:
            if scenario is not None:
                results.extend(scenario.results)
                cleanup = getattr(scenario, "cleanup", None)
                if cleanup and scenario.target.aws:
                    try:
                        cleanup()
                    except Exception as e:
                        print("cleanup of %s failed: %s" % (name, e), file=out)
            processes.stop_all()
    return results


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--scenario", action="append", choices=sorted(SCENARIOS))
    parser.add_argument("--aws", action="store_true")
    parser.add_argument("--confirmed", action="store_true")
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--copy-region", default="us-west-2")
    parser.add_argument("--ebs-devices", default="")
    parser.add_argument("--rds-instance", default="")
    parser.add_argument("--aurora-cluster", default="")
    parser.add_argument("--redshift-cluster", default="")
    args = parser.parse_args(argv)

    # Ctrl-C raises KeyboardInterrupt; a TERM from the caller ends the run the same way, so
    # every process started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.makedirs(args.work_dir, exist_ok=True)
    options = {}
    if args.aws:
        if not args.confirmed:
            print("refusing to run against AWS without confirmation", file=sys.stderr)
            return 2
        names = []
        if args.ebs_devices:
            names.append("ebs")
            options["ebs"] = {"devices": args.ebs_devices.split(",")}
        if args.rds_instance or args.aurora_cluster:
            if not (args.rds_instance and args.aurora_cluster):
                print("--rds-instance and --aurora-cluster go together", file=sys.stderr)
                return 2
            names.append("rds")
            options["rds"] = {"instance": args.rds_instance, "cluster": args.aurora_cluster}
        if args.redshift_cluster:
            names.append("redshift")
            options["redshift"] = {"cluster": args.redshift_cluster}
        if args.scenario:
            names = [n for n in names if n in args.scenario]
        if not names:
            print("no resources given: --ebs-devices, --rds-instance with --aurora-cluster, "
                  "--redshift-cluster", file=sys.stderr)
            return 2
    else:
        names = args.scenario or ["ebs", "rds", "redshift"]

    def make_target(name, processes):
        target = Target(os.path.join(args.work_dir, name), processes, aws=args.aws,
                        region=args.region, copy_region=args.copy_region)
        os.makedirs(target.work_dir, exist_ok=True)
        if not args.aws:
            target.start_emulator()
        return target

    start = time.monotonic()
    results = run_scenarios(names, make_target, args.host_binary, options=options)
    print_summary(results)
    print("wall time of the whole run: %.1f s" % (time.monotonic() - start))
    failed = [r for r in results if r["ok"] is False]
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
