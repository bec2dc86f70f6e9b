#!/usr/bin/env python3
"""Known secrets never leave the places they belong, through real operations end to end.

An EBS snapshot lifecycle (doctor, prepare, snap, postsnap, map, unmap, delete) runs through the
zrso-host binary against its own emulator, with every kind of secret the plug-in handles set
to a string this test knows or can read back:

- the array's secret key (hostPassword of the job's properties text);
- the instance role's secret key and session token served by the metadata fixture (the array
  names a role ARN, so the plug-in takes the instance role's credentials and calls AssumeRole);
- the session token AssumeRole gives (the emulator's tokens all begin with one prefix);
- the password of an authenticating HTTP proxy (stored form in the job, plain form decrypted
  by the plug-in), excluded for the loopback endpoints so requests still go direct.

Then it scans every log file (record lines and the debug log), the printed tables and the
state files. zrso-host masks the job's own secrets as "********" in what it prints and logs,
so that mark in a log or table also counts as a leak: only the plug-in could have put a job
secret there. A state file legitimately carries the job's array properties text (it is a job
file for the next step, written 0600); everything else in it must be free of secrets.

    secrets_scan_test.py --host-binary PATH --work-dir DIR

Exit status 0 when nothing leaked and every step gave its expected result, 1 otherwise, 77
(skipped) without moto_server or boto3.
"""
import argparse
import io
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import lifecycle_driver as driver  # noqa: E402
import realism  # noqa: E402

SKIPPED = 77

ARRAY_SECRET = "scanArraySecret/9f3Kq2Lm8Np4Rs7Tu1Vw"
ROLE_ACCESS_KEY = "ASIASCANROLE00000001"
ROLE_SECRET = "scanRoleSecret/Xy7Zb2Cd9Ef4Gh6Jk3Lm"
ROLE_NAME = "zrso-scan-proxy-role"
PROXY_PASSWORD = "scanProxyPassword-5Qw8Er2Ty"
# moto's AssumeRole session tokens all begin with this text (moto/sts/utils.py).
STS_TOKEN_PREFIX = "FQoGZXIvYXdzEBYaD"
HOST_MASK = "********"
STORED_XOR = 0x5A


def stored_form(plain):
    """The host's stored form of a secret (host/zr_password.h)."""
    return "zr1:" + "".join("%02x" % (ord(c) ^ STORED_XOR) for c in plain)


def imds_token_of(url):
    """The instance role's session token, read from the metadata fixture as EC2 serves it."""
    put = urllib.request.Request(url + "/latest/api/token", method="PUT",
                                 headers={"X-aws-ec2-metadata-token-ttl-seconds": "60"})
    token = urllib.request.urlopen(put, timeout=5).read().decode()
    get = urllib.request.Request(url + "/latest/meta-data/iam/security-credentials/" + ROLE_NAME,
                                 headers={"X-aws-ec2-metadata-token": token})
    return json.loads(urllib.request.urlopen(get, timeout=5).read().decode())["Token"]


class ScanTarget(driver.Target):
    role_arn = ""

    def start_ec2_fixtures(self, instance_id):
        self.start_fixture("ec2-bridge", os.path.join(driver.HERE, "ec2_moto_bridge.py"),
                           ["--moto", self.moto], "AWS_ENDPOINT_URL_EC2")
        self.start_fixture("metadata", os.path.join(driver.HERE, "metadata_fixture.py"),
                           ["--instance-id", instance_id, "--zone", self.zone,
                            "--role", ROLE_NAME, "--role-access-key", ROLE_ACCESS_KEY,
                            "--role-secret-key", ROLE_SECRET],
                           "AWS_EC2_METADATA_SERVICE_ENDPOINT")

    def array_properties(self):
        # A role ARN as the user name: the instance role's keys, then AssumeRole.
        return ("{hostid:3,arrayId:7,hostUserName:%s,hostPassword:%s,engineName:Amazon,"
                "hostOption:0}" % (self.role_arn, ARRAY_SECRET))


class ScanScenario(driver.EbsScenario):
    name = "secrets"
    title = "EBS with known secrets"

    def base_job(self, devices):
        job = super().base_job(devices)
        job["host"] = {"httpProxy": {
            "clientId": 3, "host": "proxy.invalid", "port": 3128, "enabled": True,
            "useAuthentication": True, "user": "scan-proxy-user",
            "password": stored_form(PROXY_PASSWORD),
            "exclusionList": "127.0.0.1,localhost"}}
        return job

    def run(self):
        devices = [{"sourceDevice": local, "snapFlags": driver.FLAG_EBS,
                    "array": driver.ARRAY_NAME, "appType": driver.APP_TYPE_FILE_SYSTEM,
                    "snapJobId": driver.SNAP_JOB_ID,
                    "snapUUID": "SP_7_%d_1_1700000000" % driver.SNAP_JOB_ID}
                   for local in self.local]
        # The doctor handles the same secrets (and fetches role credentials of its own).
        self.preflight(self.base_job(devices))
        prepared = self.step("prepare", "prepare", self.base_job(devices),
                             check=lambda s: self.statuses(s, 1))
        snapped = self.step("snap", "snap", self.fresh(prepared), check=self.check_snapped)
        post = self.step("postsnap", "postsnap", self.fresh(snapped),
                         check=self.check_post_snapped)
        mapped = self.step("map", "map", self.fresh(post), check=self.check_mapped)
        self.step("unmap", "unmap", self.fresh(mapped), check=self.check_unmapped)
        self.step("delete", "delete", self.fresh(post),
                  check=lambda s: self.statuses(s, 20))


def leaks(text, secrets):
    return [name for name, value in secrets.items() if value and value in text]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    skipped = driver.emulator_run_dir(args.work_dir)
    if skipped:
        print(skipped)
        return SKIPPED

    processes = driver.Processes()
    printed = io.StringIO()
    problems = []
    violations = realism.collect_violations(args.work_dir)
    try:
        target = ScanTarget(args.work_dir, processes)
        target.start_emulator()
        target.role_arn = target.client("iam").create_role(
            RoleName="zrso-scan-array-role",
            AssumeRolePolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [
                {"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]}),
        )["Role"]["Arn"]
        scenario = ScanScenario(target, args.host_binary, out=printed)
        scenario.seed()
        imds_token = imds_token_of(target.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"])
        try:
            scenario.run()
        except driver.StepFailed as e:
            problems.append(str(e))

        secrets = {"array secret key": ARRAY_SECRET, "instance role secret key": ROLE_SECRET,
                   "instance role session token": imds_token,
                   "AssumeRole session token": STS_TOKEN_PREFIX,
                   "proxy password": PROXY_PASSWORD}
        scanned = 0
        for name in sorted(os.listdir(scenario.dir)):
            path = os.path.join(scenario.dir, name)
            with open(path, errors="replace") as f:
                text = f.read()
            if name.endswith(".log"):
                scanned += 1
                found = leaks(text, secrets) + (["a job secret (masked by zrso-host)"]
                                                 if HOST_MASK in text else [])
                if found:
                    problems.append("%s carries %s" % (name, ", ".join(found)))
            elif name.endswith(".state.json"):
                scanned += 1
                state = json.loads(text)
                for array in state.get("arrays", {}).values():
                    # The one place the array secret belongs: the job's own properties text.
                    array["properties"] = array["properties"].replace(ARRAY_SECRET, "")
                found = leaks(json.dumps(state), secrets)
                if found:
                    problems.append("%s carries %s outside the array properties" % (
                        name, ", ".join(found)))
        found = leaks(printed.getvalue(), secrets) + (
            ["a job secret (masked by zrso-host)"] if HOST_MASK in printed.getvalue() else [])
        if found:
            problems.append("the printed tables carry %s" % ", ".join(found))
        # The secrets were in play: AssumeRole was called (the role ARN path with the instance
        # role's keys ran) and the proxy's credentials were read and decrypted.
        if scanned != 13:
            problems.append("expected 7 logs and 6 state files, scanned %d" % scanned)
        if not any("sts" in r["by_service"] for r in scenario.results if r["ok"]):
            problems.append("no AssumeRole request: the session token was never in play")
        logs = "".join(open(os.path.join(scenario.dir, n), errors="replace").read()
                       for n in os.listdir(scenario.dir) if n.endswith(".log"))
        if "Using HTTP Proxy Authentication parameters" not in logs:
            problems.append("the proxy's credentials were never read")
    finally:
        processes.stop_all()
    print(printed.getvalue())
    problems += violations()
    for p in problems:
        print("FAILED " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
