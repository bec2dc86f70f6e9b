#!/usr/bin/env python3
"""Instance-role credentials through the zrso-host binary: how often one process asks the
instance metadata service, and what a container behind hop limit 1 costs.

A prepare, snap and postsnap of two EBS volumes runs twice against its own emulator, with an
array that has no keys (so the plug-in signs with the proxy's instance role):

- normal: the metadata fixture answers IMDSv2 as EC2 does;
- hop limit 1: the fixture never answers the token PUT (its answer would be dropped on the
  way back to the container) and serves IMDSv1 GETs.

Every request the fixture gets is logged, so the requests of each zrso-host process (one per
operation) are counted. The test holds when every process made at most 6 metadata requests,
sent at most one token PUT in the hop-limit run, and each hop-limit operation took no longer
than the same normal one plus one metadata time-out (AWS_METADATA_SERVICE_TIMEOUT, 1 s by
default) and a margin for a loaded machine.

    instance_role_test.py --host-binary PATH --work-dir DIR [--report-only] [--api-timeout N]

--report-only prints the figures without judging them; --api-timeout sets
nAmazonCurlTimeOutInSec for the plug-in's requests. Exit status 0 when the figures hold, 1
otherwise, 77 (skipped) without moto_server or boto3.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import lifecycle_driver as driver  # noqa: E402
import realism  # noqa: E402

SKIPPED = 77
MAX_METADATA_REQUESTS = 6
METADATA_TIMEOUT_SEC = 1.0
# What a busy two-core machine adds to one zrso-host run between two otherwise equal runs.
MARGIN_SEC = 2.0
ROLE_NAME = "zrso-proxy-role"
ROLE_ACCESS_KEY = "ASIAPROXYROLE0000001"
ROLE_SECRET = "proxyRoleSecret/0000000000000000000000"
STEPS = ("prepare", "snap", "postsnap")


class InstanceRoleTarget(driver.Target):
    """An array without keys; one metadata fixture per round, in that round's mode."""

    no_token_answer = False
    request_log = ""
    bridge_started = False

    def start_ec2_fixtures(self, instance_id):
        if not self.bridge_started:
            self.start_fixture("ec2-bridge", os.path.join(driver.HERE, "ec2_moto_bridge.py"),
                               ["--moto", self.moto], "AWS_ENDPOINT_URL_EC2")
            self.bridge_started = True
        name = "metadata-hop-limit" if self.no_token_answer else "metadata"
        self.request_log = os.path.join(self.work_dir, name + ".requests")
        args = ["--instance-id", instance_id, "--zone", self.zone, "--role", ROLE_NAME,
                "--role-access-key", ROLE_ACCESS_KEY, "--role-secret-key", ROLE_SECRET,
                "--request-log", self.request_log]
        if self.no_token_answer:
            args.append("--no-token-answer")
        self.start_fixture(name, os.path.join(driver.HERE, "metadata_fixture.py"), args,
                           "AWS_EC2_METADATA_SERVICE_ENDPOINT")

    def array_properties(self):
        return "{hostid:3,arrayId:7,hostUserName:,hostPassword:,engineName:Amazon,hostOption:0}"


class InstanceRoleScenario(driver.EbsScenario):
    LOCAL = ["/dev/xvdf", "/dev/xvdg"]
    api_timeout = None

    def __init__(self, target, host_binary, name, **kw):
        self.name = name
        self.title = "EBS, instance role, " + name
        super().__init__(target, host_binary, devices=self.LOCAL, **kw)
        self.figures = {}

    def base_job(self, devices):
        job = super().base_job(devices)
        if self.api_timeout:
            job["settings"]["~MediaAgent"]["nAmazonCurlTimeOutInSec"] = self.api_timeout
        return job

    def requests_so_far(self):
        if not os.path.exists(self.target.request_log):
            return []
        with open(self.target.request_log) as f:
            return f.read().splitlines()

    def step(self, label, operation, job, **kw):
        before = len(self.requests_so_far())
        try:
            return super().step(label, operation, job, **kw)
        finally:
            made = self.requests_so_far()[before:]
            self.figures[label] = {
                "metadata": len(made),
                "puts": sum(1 for line in made if line.startswith("PUT ")),
                "seconds": self.results[-1]["seconds"] if self.results else 0.0,
                "aws": self.results[-1]["requests"] if self.results else 0,
            }

    def run(self):
        devices = [{"sourceDevice": local, "snapFlags": driver.FLAG_EBS,
                    "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
                    "snapJobId": driver.SNAP_JOB_ID,
                    "snapUUID": "SP_7_%d_1_%d" % (driver.SNAP_JOB_ID, int(time.time()))}
                   for local in self.local]
        prepared = self.step("prepare", "prepare", self.base_job(devices),
                             check=lambda s: self.statuses(s, 1))
        snapped = self.step("snap", "snap", self.fresh(prepared), check=self.check_snapped)
        self.step("postsnap", "postsnap", self.fresh(snapped), check=self.check_post_snapped)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--report-only", action="store_true")
    parser.add_argument("--api-timeout", type=int)
    args = parser.parse_args()
    skipped = driver.emulator_run_dir(args.work_dir)
    if skipped:
        print(skipped)
        return SKIPPED

    processes = driver.Processes()
    problems = []
    violations = realism.collect_violations(args.work_dir)
    rounds = {}
    try:
        target = InstanceRoleTarget(args.work_dir, processes)
        target.start_emulator()
        for name, no_answer in (("normal", False), ("hop-limit", True)):
            target.no_token_answer = no_answer
            scenario = InstanceRoleScenario(target, args.host_binary, name)
            scenario.api_timeout = args.api_timeout
            scenario.seed()
            try:
                scenario.run()
            except driver.StepFailed as e:
                problems.append(str(e).splitlines()[0])
            rounds[name] = scenario.figures
    finally:
        processes.stop_all()

    print("\nmetadata requests and wall time per zrso-host process (two EBS volumes)")
    print("%-9s %-10s %9s %5s %9s %10s" % ("round", "operation", "metadata", "PUTs",
                                            "AWS calls", "seconds"))
    for name, figures in rounds.items():
        for step in STEPS:
            f = figures.get(step)
            if f:
                print("%-9s %-10s %9d %5d %9d %10.2f" % (name, step, f["metadata"], f["puts"],
                                                          f["aws"], f["seconds"]))
    if not args.report_only:
        for name, figures in rounds.items():
            for step, f in figures.items():
                if f["metadata"] > MAX_METADATA_REQUESTS:
                    problems.append("%s/%s: %d metadata requests, at most %d expected" % (
                        name, step, f["metadata"], MAX_METADATA_REQUESTS))
        for step, f in rounds.get("hop-limit", {}).items():
            if f["puts"] > 1:
                problems.append("hop-limit/%s: %d token requests waited out, at most 1 "
                                "expected" % (step, f["puts"]))
            normal = rounds.get("normal", {}).get(step)
            bound = normal["seconds"] + METADATA_TIMEOUT_SEC + MARGIN_SEC if normal else None
            if bound is not None and f["seconds"] > bound:
                problems.append("hop-limit/%s: %.2f s, the normal run took %.2f s" % (
                    step, f["seconds"], normal["seconds"]))
    problems += violations()
    for p in problems:
        print("FAILED " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
