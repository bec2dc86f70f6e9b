#!/usr/bin/env python3
"""One scenario of the whole snapshot lifecycle, as a CTest test: its own emulator and
fixtures, every step through the zrso-host binary and checked with boto3 (the steps and their
checks are those of scripts/demo, in tests/support/lifecycle_driver.py).

    lifecycle_test.py --scenario ebs|rds|redshift --host-binary PATH --work-dir DIR

Exit status 0 when every step gave its expected result and passed its check, 1 when one did
not (the output names the scenario and the step), 77 (skipped) without moto_server or boto3.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import lifecycle_driver as driver  # noqa: E402
import marker_tags  # noqa: E402
import policy_calls  # noqa: E402
import realism  # noqa: E402

SKIPPED = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True, choices=sorted(driver.SCENARIOS))
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    skipped = driver.emulator_run_dir(args.work_dir)
    if skipped:
        print(skipped)
        return SKIPPED

    def make_target(name, processes):
        target = driver.Target(os.path.join(args.work_dir, name), processes)
        os.makedirs(target.work_dir, exist_ok=True)
        target.start_emulator()
        return target

    violations = realism.collect_violations(args.work_dir)
    results = driver.run_scenarios([args.scenario], make_target, args.host_binary)
    driver.print_summary(results)
    problems = ["%s/%s: %s" % (r["scenario"], r["step"], r["problem"])
                for r in results if r["ok"] is False]
    ran = [r for r in results if r["ok"]]
    if not ran:
        problems.append("%s: no step ran" % args.scenario)
    # The request counts come from the plug-in's log lines; a snapshot step that counted none
    # means those lines changed and the demo's summary would read zero.
    snap = [r for r in ran if r["step"] == "snap"]
    if snap and snap[0]["requests"] == 0:
        problems.append("%s/snap: no AWS request counted in the plug-in's log" % args.scenario)
    # Every call the steps made must be allowed by the policy written for their jobs.
    policy_problems, checked = policy_calls.check_results(args.host_binary, args.work_dir, results)
    problems += policy_problems
    print("%d AWS calls checked against `zrso-host policy`" % checked)
    # ... and which only reaches what carries the marker tag: so must everything removed.
    problems += marker_tags.check_results(args.work_dir, results)
    problems += violations()
    for p in problems:
        print("FAILED " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
