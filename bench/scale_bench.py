#!/usr/bin/env python3
"""How a job's wall time grows with its size: a mount of many EBS snapshots and a snapshot
job of many RDS DB instances, through zrso-host against a local emulator whose every answer
is held back by a given latency.

    scale_bench.py --host-binary build/bin/zrso-host [--work-dir DIR]
                   [--case mount] [--case rds-snap]
                   [--snapshots 12] [--window 6] [--proxy-volumes 0]
                   [--db-instances 6] [--poll 1] [--latency-ms 100]

mount     N snapshots (of volumes that are not attached anywhere) mapped to the proxy
          instance with the window "nAmazonParallelVolMap"; the proxy already holds
          --proxy-volumes data volumes at sdf, sdg, ... Printed beside the wall time: the
          critical path, that is for each wave of `window` devices the chain one device goes
          through alone: two poll intervals (its volume is created, then attached), its seven
          requests in sequence (the proxy's DescribeInstances, DescribeSnapshots, CreateVolume,
          DescribeVolumes, DescribeInstances, AttachVolume, DescribeVolumes) at the measured
          round trip, and the 100 ms pause after its start.
mount-throttled
          --throttled-snapshots snapshots (40) mapped all at once (window = their number)
          while the latency proxy throttles as AWS does, with buckets --throttle-scale (0.25)
          of AWS's size (tests/support/token_buckets.py). Printed: the share of requests
          throttled and the wall time beside the floor: the time the buckets need for the
          requests they admitted (the slowest bucket), then the critical path above for the
          device that got the last token. Goal: at most 10 % throttled and a wall time within
          1.25 x the floor. (16 snapshots at a quarter's size stay within the buckets' depth.)
rds-snap  N DB instances snapped in one job with opType 2 (awaited). Printed beside the wall
          time: one settle pause (10 s, taken after an awaited CreateDBSnapshot) and the
          critical path: that pause plus one device's three requests (DescribeDBInstances,
          CreateDBSnapshot, DescribeDBSnapshots) at the measured round trip.

The round trip is measured first: the median of ten DescribeInstances through the same
latency proxy and fixtures. Each case gets a fresh emulator; every process started is
stopped on the way out. Exit status 0 when every device ended as expected, else 1.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(SOURCE_DIR, "tests", "support")
sys.path.insert(0, SUPPORT)

import lifecycle_driver as ld  # noqa: E402

LATENCY_PROXY = os.path.join(SUPPORT, "latency_proxy.py")
START_PAUSE = 0.1          # after every started device of a mount
SETTLE_PAUSE = 10.0        # after an awaited CreateDBSnapshot
MOUNT_CHAIN_REQUESTS = 7
THROTTLED_SHARE_GOAL = 0.10
FLOOR_RATIO_GOAL = 1.25
# The round trip is measured under a key of its own, so that it takes no token from the
# buckets of the job's account.
PROBE_ACCESS_KEY = "AKIDROUNDTRIPPROBE00"
RDS_CHAIN_REQUESTS = 3
STATUS_MAP_COMPLETE = 12
STATUS_SNAPPED = 5


def add_latency(target, name, variable, delay_ms, throttle_scale=None, stats_file=None):
    """Puts a latency proxy in front of the endpoint `variable` names for the plug-in; with
    `throttle_scale` it throttles as AWS does and writes its counts to `stats_file`."""
    upstream = target.env[variable]
    extra = []
    if throttle_scale:
        extra = ["--throttle-scale", str(throttle_scale), "--stats-file", stats_file]
    target.start_fixture(name, LATENCY_PROXY, ["--upstream", upstream, "--delay-ms",
                                                str(delay_ms)] + extra, variable)


def round_trip(url, query, service, key=ld.MOTO_ACCESS_KEY):
    """Median seconds of ten GETs of `query` (signature-less: the emulator checks none)."""
    headers = {"Authorization": "AWS4-HMAC-SHA256 Credential=%s/20260101/us-east-1/%s/"
                                "aws4_request, SignedHeaders=host, Signature=0" %
                                (key, service)}
    times = []
    for _ in range(10):
        start = time.monotonic()
        with urllib.request.urlopen(urllib.request.Request(url + "/?" + query,
                                                           headers=headers)) as answer:
            answer.read()
        times.append(time.monotonic() - start)
    return statistics.median(times)


def run_host(target, host_binary, operation, job, work_dir, label):
    scenario = ld.Scenario.__new__(ld.Scenario)
    scenario.target = target
    scenario.host_binary = host_binary
    scenario.dir = work_dir
    return scenario.run_host(operation, job, label)


def base_job(target, settings, devices):
    return {"settings": {"~MediaAgent": settings},
            "arrays": {ld.ARRAY_NAME: {"id": 7, "properties": target.array_properties()}},
            "devices": devices}


def snap_metadata(region, zone, volume, snapshot):
    return ("sourceRegion:%s;sourceInstance:%s;targetRegion:%s;targetAvailibilityZone:%s;"
            "snapUUID:%s;sourceSDDevice:/dev/sdf;" % (region, volume, region, zone, snapshot))


def proxy_device_names(n):
    """sdf, sdg, ... sdz, then xvdba, xvdbb, ...: the data volumes the proxy already holds."""
    names = ["/dev/sd" + chr(c) for c in range(ord("f"), ord("z") + 1)]
    names += ["/dev/xvdb" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    return names[:n]


def report(title, rows):
    print("")
    print(title)
    width = max(len(k) for k, _ in rows)
    for key, value in rows:
        print("  %-*s  %s" % (width, key, value))


def bench_mount(args, processes, work_dir, throttle_scale=None):
    count = args.throttled_snapshots if throttle_scale else args.snapshots
    window = count if throttle_scale else args.window
    stats_file = os.path.join(work_dir, "buckets.json")
    target = ld.Target(work_dir, processes)
    target.start_emulator()
    ec2 = target.client("ec2")
    zone, region = target.zone, target.region
    instance = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                                 Placement={"AvailabilityZone": zone})["Instances"][0][
        "InstanceId"]
    for device in proxy_device_names(args.proxy_volumes):
        v = ec2.create_volume(AvailabilityZone=zone, Size=1)["VolumeId"]
        ec2.attach_volume(VolumeId=v, InstanceId=instance, Device=device)
    snapshots = []
    for _ in range(count):
        v = ec2.create_volume(AvailabilityZone=zone, Size=1)["VolumeId"]
        snapshots.append((v, ec2.create_snapshot(VolumeId=v)["SnapshotId"]))
    target.start_ec2_fixtures(instance)
    add_latency(target, "ec2-latency", "AWS_ENDPOINT_URL_EC2", args.latency_ms, throttle_scale,
                stats_file)
    rtt = round_trip(target.env["AWS_ENDPOINT_URL_EC2"],
                     "Action=DescribeInstances&InstanceId.1=%s&Version=2016-11-15" % instance, "ec2",
                     PROBE_ACCESS_KEY)

    devices = [{"sourceDevice": "/%s/%s" % (region, volume), "snapFlags": ld.FLAG_EBS,
                "array": ld.ARRAY_NAME, "appType": ld.APP_TYPE_FILE_SYSTEM,
                "snapJobId": ld.SNAP_JOB_ID, "mountJobId": 77, "snapUUID": snapshot,
                "snapMetadata": snap_metadata(region, zone, volume, snapshot)}
               for volume, snapshot in snapshots]
    job = base_job(target, {"sAmazonRequestPollTimeInSec": args.poll,
                            "nAmazonParallelVolMap": window}, devices)
    code, output, state, elapsed, requests, log = run_host(target, args.host_binary, "map", job,
                                                           work_dir, "map")
    statuses = [d.get("status") for d in (state or {}).get("devices", [])]
    mapped = sum(1 for s in statuses if s == STATUS_MAP_COMPLETE)
    attached = len(ec2.describe_instances(InstanceIds=[instance])["Reservations"][0][
        "Instances"][0]["BlockDeviceMappings"])
    waves = math.ceil(count / window)
    wave = 2 * args.poll + MOUNT_CHAIN_REQUESTS * rtt + START_PAUSE
    critical = waves * wave
    rows = [("wall time", "%.2f s" % elapsed),
            ("critical path", "%.2f s  (%d waves x (2 x %d s + %d x %.3f s + %.1f s))" % (
                critical, waves, args.poll, MOUNT_CHAIN_REQUESTS, rtt, START_PAUSE)),
            ("wall / critical path", "%.2f" % (elapsed / critical))]
    goal = True
    if throttle_scale:
        with open(stats_file) as f:
            stats = json.load(f)
        sent = stats["admitted"] + stats["throttled"]
        share = stats["throttled"] / float(sent) if sent else 0.0
        # The last token a bucket hands out starts the last device's chain: its own
        # critical path still follows.
        floor = stats["floor"] + critical
        goal = share <= THROTTLED_SHARE_GOAL and elapsed <= FLOOR_RATIO_GOAL * floor
        rows += [("buckets", " ".join(
                     "%s: %d admitted, %d throttled, %.0f deep, %.2f/s, floor %.2f s;" % (
                         name.split("|")[0], b["admitted"], b["throttled"], b["depth"],
                         b["rate"], b["floor"]) for name, b in stats["buckets"].items())),
                 ("throttled", "%d of %d requests (%.1f %%; goal <= %.0f %%)" % (
                     stats["throttled"], sent, 100 * share, 100 * THROTTLED_SHARE_GOAL)),
                 ("floor", "%.2f s (buckets %.2f s + critical path %.2f s)" % (
                     floor, stats["floor"], critical)),
                 ("wall / floor", "%.2f (goal <= %.2f)" % (elapsed / floor, FLOOR_RATIO_GOAL)),
                 ("goal", "met" if goal else "MISSED")]
    rows += [("AWS requests", "%d (%s)" % (sum(requests.values()), " ".join(
                 "%s %d" % kv for kv in sorted(requests.items())))),
             ("mapped", "%d of %d (result %d); the proxy now has %d block devices" % (
                 mapped, count, code, attached)),
             ("log", log)]
    title = "mount: %d EBS snapshots, window %d, poll %d s, latency %d ms, proxy with %d data " \
        "volumes" % (count, window, args.poll, args.latency_ms, args.proxy_volumes)
    if throttle_scale:
        title += ", AWS buckets at %g of their size" % throttle_scale
    report(title, rows)
    if mapped != count:
        print(output)
    return mapped == count and goal


def bench_rds_snap(args, processes, work_dir):
    target = ld.Target(work_dir, processes)
    target.start_emulator()
    rds = target.client("rds")
    names = ["benchdb%d" % i for i in range(args.db_instances)]
    for name in names:
        rds.create_db_instance(DBInstanceIdentifier=name, DBInstanceClass="db.t3.micro",
                               Engine="postgres", MasterUsername="bench",
                               MasterUserPassword="bench-password-1", AllocatedStorage=20)
    target.start_rds_fixtures()
    add_latency(target, "rds-latency", "AWS_ENDPOINT_URL_RDS", args.latency_ms)
    rtt = round_trip(target.env["AWS_ENDPOINT_URL_RDS"],
                     "Action=DescribeDBInstances&DBInstanceIdentifier=%s&Version=2014-10-31" %
                     names[0], "rds")
    devices = [{"sourceDevice": "/%s/%s" % (target.region, name), "snapFlags": ld.FLAG_RDS,
                "array": ld.ARRAY_NAME, "appType": ld.APP_TYPE_FILE_SYSTEM,
                "snapJobId": ld.SNAP_JOB_ID, "snapUUID": "SP_7_%d_1_1" % ld.SNAP_JOB_ID,
                "transientMetadata": "snapUUID:%s-bench;opType:2;" % name} for name in names]
    job = base_job(target, {"sAmazonRequestPollTimeInSec": args.poll}, devices)
    code, output, state, elapsed, requests, log = run_host(target, args.host_binary, "snap", job,
                                                           work_dir, "snap")
    statuses = [d.get("status") for d in (state or {}).get("devices", [])]
    snapped = sum(1 for s in statuses if s == STATUS_SNAPPED)
    critical = SETTLE_PAUSE + RDS_CHAIN_REQUESTS * rtt
    report("rds-snap: %d DB instances, opType 2, poll %d s, latency %d ms" % (
        args.db_instances, args.poll, args.latency_ms),
        [("wall time", "%.2f s" % elapsed),
         ("one settle pause", "%.1f s" % SETTLE_PAUSE),
         ("critical path", "%.2f s  (%.0f s + %d x %.3f s)" % (critical, SETTLE_PAUSE,
                                                             RDS_CHAIN_REQUESTS, rtt)),
         ("wall / critical path", "%.2f" % (elapsed / critical)),
         ("AWS requests", "%d (%s)" % (sum(requests.values()), " ".join(
             "%s %d" % kv for kv in sorted(requests.items())))),
         ("snapped", "%d of %d (result %d)" % (snapped, args.db_instances, code)),
         ("log", log)])
    if snapped != args.db_instances:
        print(output)
    return snapped == args.db_instances


def bench_mount_throttled(args, processes, work_dir):
    return bench_mount(args, processes, work_dir, args.throttle_scale)


CASES = {"mount": bench_mount, "mount-throttled": bench_mount_throttled,
         "rds-snap": bench_rds_snap}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host-binary", required=True)
    parser.add_argument("--work-dir")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--snapshots", type=int, default=12)
    parser.add_argument("--window", type=int, default=6)
    parser.add_argument("--proxy-volumes", type=int, default=0)
    parser.add_argument("--throttled-snapshots", type=int, default=40)
    parser.add_argument("--throttle-scale", type=float, default=0.25)
    parser.add_argument("--db-instances", type=int, default=6)
    parser.add_argument("--poll", type=int, default=1)
    parser.add_argument("--latency-ms", type=int, default=100)
    args = parser.parse_args()
    if not shutil.which("moto_server"):
        print("scale_bench: moto_server (python3 moto) is not installed", file=sys.stderr)
        return 1
    work = args.work_dir or tempfile.mkdtemp(prefix="zrso-scale-")
    ok = True
    for name in args.case or ["mount", "mount-throttled", "rds-snap"]:
        processes = ld.Processes()
        case_dir = os.path.join(work, name)
        os.makedirs(case_dir, exist_ok=True)
        try:
            ok = CASES[name](args, processes, case_dir) and ok
        finally:
            processes.stop_all()
    print("\njob files, state files and logs: %s" % work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
