#!/usr/bin/env python3
"""Every AWS call a lifecycle step made is allowed by the policy `zrso-host policy` writes for
that step's job and operation.

The calls come from the plug-in's own log: each signed request writes one "HeaderInfo" line
with its credential scope (region, service) and the query's action. The policy is the one
the command prints for the step's job file with `--operations STEP` (the preflight step: the
default operations, which include the doctor's). A call is allowed when an Allow statement
names its action (IAM's wildcards, case-insensitive) on "*" or on an ARN of the call's
region (or a region-less one). Of the conditions only ec2:CreateAction is evaluated (a logged
call is a request of its own, never tagging inside another's create); the tags of requests
and resources are not in the log: which deleted resources carried the marker tag is a
question of its own.

A call no statement allows is a fault of the action table (tools/policy/action_table.cpp).

    policy_calls.py --host-binary PATH --dir STEPS_DIR OPERATION=LABEL ...   (by hand)
"""
import argparse
import json
import os
import re
import subprocess
import sys

SIGNED = re.compile(r"HeaderInfo \[")
CALL = re.compile(r"HeaderInfo \[.*?Credential=[^/\]]*/\d{8}/([^/]+)/([a-z0-9-]+)/aws4_request"
                  r".*\] Action=([A-Za-z0-9]*)")
# Signing names whose actions are another service's in IAM.
IAM_PREFIX = {"docdb": "rds"}


def calls_in_log(path):
    """[(region, iam action)] of the signed requests in one zrso-host log, in order; a signed
    request whose line names no action is (region, None): it cannot be checked."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path, errors="replace") as log:
        for line in log:
            m = CALL.search(line)
            if m and m.group(3):
                region, service, action = m.groups()
                out.append((region, "%s:%s" % (IAM_PREFIX.get(service, service), action)))
            elif SIGNED.search(line):
                out.append(("?", None))
    return out


def wildcard(pattern, text, ignore_case=False):
    """IAM's matching: '*' any run of characters, '?' one character."""
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, text, re.IGNORECASE if ignore_case else 0) is not None


def as_list(value):
    return [value] if isinstance(value, str) else list(value)


def allows(policy, action, region):
    for st in policy["Statement"]:
        if st["Effect"] != "Allow":
            continue
        # A logged call is a request of its own: it is never part of another's create, so
        # ec2:CreateAction is absent and a statement that asks for it does not apply.
        if "ec2:CreateAction" in json.dumps(st.get("Condition", {})):
            continue
        if not any(wildcard(a, action, ignore_case=True) for a in as_list(st["Action"])):
            continue
        for resource in as_list(st["Resource"]):
            if resource == "*":
                return True
            parts = resource.split(":")
            # arn:partition:service:region:account:... — IAM has no region in its ARNs.
            if len(parts) > 3 and (parts[3] == "" or wildcard(parts[3], region)):
                return True
    return False


def policies(host_binary, job_path, operations):
    args = [host_binary, "policy", job_path, "--json"]
    if operations:
        args += ["--operations", operations]
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("zrso-host policy %s: exit %d: %s" % (job_path, proc.returncode,
                                                                  proc.stderr.strip()))
    return [p["policy"] for p in json.loads(proc.stdout)["policies"]]


# A step whose command is not one export: the job file it read and the operations it runs.
# A restore test mounts and unmounts the records of a state file.
COMPOSITE_STEPS = {"restore-test": (".state.json", "map,unmap")}


def check_step(host_binary, steps_dir, label, operation):
    """Problems of one step: each call its log shows that the step's policy does not allow."""
    job_suffix, operation = COMPOSITE_STEPS.get(label, (".job.json", operation))
    job = os.path.join(steps_dir, label + job_suffix)
    log = os.path.join(steps_dir, label + ".log")
    calls = calls_in_log(log)
    if not calls:
        return [], 0
    if any(action is None for _, action in calls):
        return ["%s: a signed request in %s does not name its action" % (label, log)], 0
    # The preflight reads as every operation does; an operation step gets only its own.
    docs = policies(host_binary, job, None if operation == "doctor" else operation)
    problems = []
    for region, action in sorted(set(calls)):
        if not any(allows(doc, action, region) for doc in docs):
            problems.append("%s (%s): %s in %s is not allowed by `zrso-host policy %s`" % (
                label, operation, action, region, "" if operation == "doctor" else
                "--operations " + operation))
    return problems, len(calls)


def check_results(host_binary, work_dir, results):
    """Problems of every step that ran in `results` (lifecycle_driver's records), whose files
    are somewhere under work_dir."""
    problems = []
    checked = 0
    for r in results:
        if not r.get("ok") or r.get("operation") in (None, "-"):
            continue
        label = "doctor" if r["step"] == "preflight" else r["step"]
        job_file = label + COMPOSITE_STEPS.get(label, (".job.json",))[0]
        found = [root for root, _, files in os.walk(work_dir) if job_file in files]
        steps_dir = [d for d in found if os.path.basename(d) == r["scenario"]] or found
        if not steps_dir:
            problems.append("%s/%s: job file not found" % (r["scenario"], label))
            continue
        step_problems, count = check_step(host_binary, steps_dir[0], label, r["operation"])
        problems += ["%s/%s" % (r["scenario"], p) for p in step_problems]
        checked += count
    if checked == 0:
        problems.append("no AWS call found in the steps' logs")
    return problems, checked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("steps", nargs="+", help="OPERATION=LABEL")
    args = parser.parse_args()
    problems = []
    for step in args.steps:
        operation, label = step.split("=", 1)
        problems += check_step(args.host_binary, args.dir, label, operation)[0]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
