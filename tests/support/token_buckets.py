"""AWS's request throttling, emulated: the token buckets EC2 and RDS keep per account and
region, for the fixtures that sit in front of the emulator (which throttles nothing).

EC2 (as AWS documents it): every action belongs to one bucket; a request takes a token or is
refused with RequestLimitExceeded (HTTP 503), and each bucket refills at its own rate up to
its depth:
    non-mutating (Describe*, Get*, List*, Search*)           100 deep, 20 a second
    mutating (every other action)                            200 deep,  5 a second
    resource-intensive: CreateVolume, CreateSnapshot,
      CreateSnapshots, DeleteSnapshot, DeleteVolume,
      ModifySnapshotAttribute                                100 deep,  5 a second
RDS: about 12 requests a second sustained per account and region; the depth (40, about
three seconds' worth) is our estimate. A refusal is Throttling (HTTP 400).

`scale` shrinks depth and rate alike (0.25: a quarter of AWS's buckets), so that a small job
meets the limits a large one meets on AWS.

    buckets = TokenBuckets(scale=0.25)
    verdict = buckets.admit("ec2", "AKID...", "us-east-1", "DescribeVolumes")
    if not verdict:
        status, content_type, body = throttle_answer("ec2")
    ...
    buckets.stats()   # per bucket: admitted, throttled, depth, rate; and the floor below

The floor is the shortest time in which the admitted requests could have passed the
buckets: for each bucket, what exceeded its depth divided by its rate; the largest of these.
A job paced well ends close to it; a job that is throttled a lot ends well after it.

Thread-safe; the clock is injectable (tests).
"""
import re
import threading
import time
import uuid

# (depth, refill per second) of AWS's buckets, before scaling.
EC2_NON_MUTATING = ("ec2-non-mutating", 100.0, 20.0)
EC2_MUTATING = ("ec2-mutating", 200.0, 5.0)
EC2_RESOURCE_INTENSIVE = ("ec2-resource-intensive", 100.0, 5.0)
RDS_ALL = ("rds", 40.0, 12.0)

EC2_RESOURCE_INTENSIVE_ACTIONS = frozenset((
    "CreateVolume", "CreateSnapshot", "CreateSnapshots", "DeleteSnapshot", "DeleteVolume",
    "ModifySnapshotAttribute"))
EC2_NON_MUTATING_PREFIXES = ("Describe", "Get", "List", "Search")

_CREDENTIAL = re.compile(r"Credential=([^/,\s]+)/\d{8}/([^/]+)/([^/]+)/aws4_request")
_ACTION = re.compile(r"(?:^|&)Action=([A-Za-z0-9]+)")


def bucket_of(service, action):
    """(name, depth, rate) of the bucket `action` of `service` draws from; None when the
    service is not emulated."""
    if service == "ec2":
        if action in EC2_RESOURCE_INTENSIVE_ACTIONS:
            return EC2_RESOURCE_INTENSIVE
        if action.startswith(EC2_NON_MUTATING_PREFIXES):
            return EC2_NON_MUTATING
        return EC2_MUTATING
    if service == "rds":
        return RDS_ALL
    return None


def request_identity(authorization, query_or_body):
    """(service, account, region, action) of a signed Query API request: the account is the
    access key id (each key stands for its own account here); None when unsigned."""
    found = _CREDENTIAL.search(authorization or "")
    action = _ACTION.search(query_or_body or "")
    if not found or not action:
        return None
    key, region, service = found.groups()
    return service, key, region, action.group(1)


def throttle_answer(service):
    """(HTTP status, content type, body) of AWS's refusal of a throttled request."""
    request_id = str(uuid.uuid4())
    if service == "ec2":
        return 503, "text/xml", (
            '<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error>'
            "<Code>RequestLimitExceeded</Code><Message>Request limit exceeded.</Message>"
            "</Error></Errors><RequestID>%s</RequestID></Response>" % request_id)
    return 400, "text/xml", (
        '<ErrorResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/"><Error>'
        "<Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
        "<RequestId>%s</RequestId></ErrorResponse>" % request_id)


class TokenBuckets:
    def __init__(self, scale=1.0, clock=time.monotonic):
        self.scale = scale
        self.clock = clock
        self.lock = threading.Lock()
        self.buckets = {}  # (name, account, region) -> state dict

    def admit(self, service, account, region, action):
        """True when the request may pass (a token taken), False when AWS would throttle it.
        Services without buckets always pass."""
        kind = bucket_of(service, action)
        if kind is None:
            return True
        name, depth, rate = kind
        depth, rate = depth * self.scale, rate * self.scale
        now = self.clock()
        with self.lock:
            b = self.buckets.setdefault((name, account, region), {
                "tokens": depth, "at": now, "depth": depth, "rate": rate, "admitted": 0,
                "throttled": 0, "first": now, "last": now})
            b["tokens"] = min(depth, b["tokens"] + (now - b["at"]) * rate)
            b["at"] = now
            b["last"] = now
            if b["tokens"] >= 1.0:
                b["tokens"] -= 1.0
                b["admitted"] += 1
                return True
            b["throttled"] += 1
            return False

    def admit_request(self, authorization, query_or_body):
        """admit() for a signed request as it arrives; (admitted, service)."""
        identity = request_identity(authorization, query_or_body)
        if identity is None:
            return True, None
        return self.admit(*identity), identity[0]

    def stats(self):
        """{"buckets": {name|account|region: {...}}, "admitted", "throttled", "floor"}."""
        with self.lock:
            out = {"buckets": {}, "admitted": 0, "throttled": 0, "floor": 0.0}
            for (name, account, region), b in sorted(self.buckets.items()):
                floor = max(0.0, b["admitted"] - b["depth"]) / b["rate"]
                out["buckets"]["%s|%s|%s" % (name, account, region)] = {
                    "admitted": b["admitted"], "throttled": b["throttled"],
                    "depth": b["depth"], "rate": b["rate"], "floor": floor,
                    "span": b["last"] - b["first"]}
                out["admitted"] += b["admitted"]
                out["throttled"] += b["throttled"]
                out["floor"] = max(out["floor"], floor)
            return out
