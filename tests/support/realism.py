"""The realistic mode of the emulator bridges (ec2_moto_bridge.py, rds_moto_proxy.py,
tests/cluster/cluster_moto_bridge.py): AWS as it behaves, where moto is idealised.

Features, each switched on by name in ZRSO_REALISTIC (comma-separated; "all", "none"; unset:
DEFAULT_FEATURES), so the suites can take them on one by one:

  model        every request is checked against botocore's service model of its API: an
               unknown parameter, a missing required one, a bad enum value or type is
               answered 400 as AWS does, and noted in $ZRSO_MODEL_VIOLATIONS (the emulator
               audit fails the test that sent it).
  states       what AWS makes passes through its documented transitional states over the
               next describes: volumes "creating", attachments "attaching", snapshots and
               images "pending" (with progress), DB instances "creating" / "backing-up" /
               "configuring-enhanced-monitoring", DB clusters "creating" / "backing-up",
               DB and cluster snapshots "creating" (with progress), Redshift clusters
               "creating" / "restoring".
  late         AWS is eventually consistent: the first describe that names a resource just
               created (within LATE_SECONDS of its create) answers its NotFound error.
  lost         the first answer of each create (volumes, snapshots, copies, images, DB
               restores and snapshots) is lost after the call took effect: the connection
               closes without an answer, as after a time-out.
  slow-detach  DeleteVolume answers VolumeInUse for the first tries after a DetachVolume of
               that volume (AWS keeps the volume "in-use" until the detach completes).
  throttle     requests pass AWS's token buckets (tests/support/token_buckets.py), one set per
               bridge process, scaled by ZRSO_THROTTLE_SCALE (default 1: AWS's sizes); a
               refused request gets AWS's throttling answer (see `throttle`).

Injected faults of one test are --fail rules (fault_rules.py), not features.
"""
import os
import re
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

ALL_FEATURES = ("model", "states", "late", "lost", "slow-detach", "throttle")
# On unless ZRSO_REALISTIC says otherwise. Throttling is off: at AWS's bucket sizes a suite
# never reaches them, so it would only add waits; the throttled mount is measured by
# scripts/bench-scale instead.
DEFAULT_FEATURES = ("model", "states", "late", "lost", "slow-detach")

# How many describes a resource stays in each transitional state, and how many tries a
# DeleteVolume is refused after a detach.
READS_PER_STATE = 1
SLOW_DETACH_TRIES = 2
# How long after its create a resource may still be invisible to describes. AWS's eventual
# consistency lasts moments: what an earlier job made is visible to the next one.
LATE_SECONDS = 2.0


def features(chosen=None):
    """The features on: `chosen` (a bridge's --realistic), else ZRSO_REALISTIC, else the
    default."""
    text = chosen if chosen is not None else os.environ.get("ZRSO_REALISTIC")
    if text is None:
        return set(DEFAULT_FEATURES)
    names = {n.strip() for n in text.split(",") if n.strip()}
    if "all" in names:
        return set(ALL_FEATURES)
    unknown = names - set(ALL_FEATURES) - {"none"}
    if unknown:
        raise ValueError("unknown ZRSO_REALISTIC feature(s): " + ", ".join(sorted(unknown)))
    return names - {"none"}


# --- the service models -----------------------------------------------------------------------

# Request forms AWS documents as accepted that botocore's serializer does not write.
ACCEPTED_FORMS = {
    # EC2 reads one value of a list parameter given without its index ("SnapshotId=x" for
    # "SnapshotId.1"), and a single id given as "SnapshotId.1":
    # https://docs.aws.amazon.com/AWSEC2/latest/APIReference/Query-Requests.html
    ("ec2", "scalar-list"): {"SnapshotId", "VolumeId", "ImageId", "InstanceId"},
    # The Query APIs read every list as Name.member.N, whatever the model names its items
    # (RDS "Tags.member.1.Key" for Tags.Tag.1.Key):
    # https://docs.aws.amazon.com/AmazonRDS/latest/APIReference/API_CreateDBSnapshot.html
    ("query", "member-list"): True,
}

# Known violations being mended in the plug-in; each entry goes when its mend lands.
TEMPORARY_ALLOWED = set()

_models = {}
_models_lock = threading.Lock()


def _service_model(service):
    with _models_lock:
        if service not in _models:
            import botocore.session
            _models[service] = botocore.session.get_session().get_service_model(service)
        return _models[service]


class _Violation(Exception):
    pass


def _query_name(member_shape, default, protocol):
    serialization = member_shape.serialization
    if protocol == "ec2":
        if "queryName" in serialization:
            return serialization["queryName"]
        if "name" in serialization:
            return serialization["name"][0].upper() + serialization["name"][1:]
        return default
    return serialization.get("name", default)


def _tree(pairs):
    """{first part: [(rest parts, value)]} of dotted names."""
    groups = {}
    for parts, value in pairs:
        groups.setdefault(parts[0], []).append((parts[1:], value))
    return groups


class _Parser:
    def __init__(self, service, protocol, action):
        self.service, self.protocol, self.action = service, protocol, action
        self.ignored = []

    def structure(self, shape, pairs, path):
        out = {}
        by_name = {_query_name(m, name, self.protocol): (name, m)
                   for name, m in shape.members.items()}
        for part, rest in _tree(pairs).items():
            if part not in by_name:
                top = path or part
                if (self.service, self.action, top.split(".")[0]) in TEMPORARY_ALLOWED:
                    self.ignored.append(part)
                    continue
                raise _Violation("unknown parameter %s" % ".".join(filter(None, [path, part])))
            name, member = by_name[part]
            out[name] = self.value(member, rest, ".".join(filter(None, [path, part])), part)
        for required in shape.required_members:
            if required not in out:
                raise _Violation("missing required parameter %s" %
                                 ".".join(filter(None, [path, required])))
        return out

    def value(self, shape, pairs, path, part):
        kind = shape.type_name
        if kind == "structure":
            if any(not parts for parts, _ in pairs):
                raise _Violation("%s is a structure, given a value" % path)
            return self.structure(shape, pairs, path)
        if kind == "list":
            return self.list(shape, pairs, path, part)
        if kind == "map":
            raise _Violation("%s: map parameters are not checked" % path)
        if self.protocol == "ec2" and len(pairs) == 1 and pairs[0][0] == ["1"] and \
                part in ACCEPTED_FORMS[("ec2", "scalar-list")]:
            return self.scalar(shape, pairs[0][1], path)
        if len(pairs) != 1 or pairs[0][0]:
            raise _Violation("%s is a scalar, given %s" % (
                path, ", ".join(".".join([path] + p) for p, _ in pairs)))
        return self.scalar(shape, pairs[0][1], path)

    def list(self, shape, pairs, path, part):
        if self.protocol == "ec2":
            if len(pairs) == 1 and not pairs[0][0] and \
                    part in ACCEPTED_FORMS[("ec2", "scalar-list")]:
                return [self.scalar(shape.member, pairs[0][1], path)]
            items = pairs
        else:
            flattened = shape.serialization.get("flattened")
            names = {shape.member.serialization.get("name", "member"), "member"}
            if flattened:
                items = pairs
            else:
                items = []
                for parts, value in pairs:
                    if not parts or parts[0] not in names:
                        raise _Violation("%s: list items are %s.member.N" % (path, path))
                    items.append((parts[1:], value))
        groups = _tree([(p, v) for p, v in items if p] or [])
        if any(not p for p, _ in items):
            raise _Violation("%s is a list, given a value" % path)
        indexes = sorted(groups, key=lambda i: int(i) if i.isdigit() else -1)
        if any(not i.isdigit() for i in indexes) or \
                [int(i) for i in indexes] != list(range(1, len(indexes) + 1)):
            raise _Violation("%s: list indexes %s are not 1..N" % (path, ", ".join(indexes)))
        return [self.value(shape.member, groups[i], "%s.%s" % (path, i), i) for i in indexes]

    def scalar(self, shape, raw, path):
        text = urllib.parse.unquote(raw)
        kind = shape.type_name
        try:
            if kind == "string":
                if shape.enum and text not in shape.enum:
                    raise _Violation("%s=%s is not one of %s" % (path, text,
                                                                 ", ".join(shape.enum)))
                return text
            if kind in ("integer", "long"):
                return int(text)
            if kind in ("float", "double"):
                return float(text)
            if kind == "boolean":
                if text not in ("true", "false"):
                    raise _Violation("%s=%s is not true or false" % (path, text))
                return text == "true"
            if kind == "timestamp":
                return text
            if kind == "blob":
                return text.encode()
        except ValueError:
            raise _Violation("%s=%s is not of type %s" % (path, text, kind))
        raise _Violation("%s: type %s is not checked" % (path, kind))


def check_request(service, query):
    """None when the query request is one AWS's model of `service` accepts, else why not."""
    pairs = [(n, v) for n, _, v in (item.partition("=") for item in query.split("&") if item)]
    fields = dict(pairs)
    action = urllib.parse.unquote(fields.get("Action", ""))
    if not action:
        return None  # no API call: a probe of the endpoint (the doctor reads its Date)
    model = _service_model(service)
    if action not in model.operation_names:
        return "%s has no action %s" % (service, action)
    operation = model.operation_model(action)
    if fields.get("Version") != model.api_version:
        return "%s: Version %s is not %s" % (action, fields.get("Version"), model.api_version)
    rest = [(urllib.parse.unquote(n).split("."), v) for n, v in pairs
            if n not in ("Action", "Version")]
    parser = _Parser(service, model.metadata["protocol"], action)
    try:
        params = parser.structure(operation.input_shape, rest, "") \
            if operation.input_shape else {}
    except _Violation as violation:
        return "%s %s: %s" % (service, action, violation)
    if operation.input_shape:
        from botocore.validate import ParamValidator
        report = ParamValidator().validate(params, operation.input_shape)
        if report.has_errors():
            return "%s %s: %s" % (service, action, report.generate_report())
    return None


def note_violation(text):
    """Appends one violation to $ZRSO_MODEL_VIOLATIONS (stderr without it)."""
    path = os.environ.get("ZRSO_MODEL_VIOLATIONS")
    if path:
        with open(path, "a") as out:
            out.write(text + "\n")
    else:
        import sys
        sys.stderr.write("model violation: " + text + "\n")


def collect_violations(work_dir):
    """For a python test: bridges started from now on note violations in work_dir; returns
    a function that gives the ones noted so far."""
    path = os.path.join(work_dir, "model-violations.txt")
    open(path, "w").close()
    os.environ["ZRSO_MODEL_VIOLATIONS"] = path
    return lambda: ["request AWS would refuse: " + line for line in open(path).read().split("\n")
                    if line]


# --- states and visibility -------------------------------------------------------------------

class Lifecycle:
    """What a bridge made recently, and how its next describes are to look."""

    def __init__(self, enabled):
        self.enabled = enabled
        self._lock = threading.Lock()
        self._states = {}  # id -> states still to show, one per describe
        self._hidden = {}  # id -> time of its create, until a describe answers NotFound
        self._lost = set()  # actions whose answer was lost once
        self._in_use = {}  # volume id -> DeleteVolume tries still refused

    def created(self, resource_id, states=()):
        with self._lock:
            if "late" in self.enabled:
                self._hidden[resource_id] = time.monotonic()
            if "states" in self.enabled and states:
                self._states[resource_id] = [s for s in states for _ in range(READS_PER_STATE)]

    def attached(self, volume_id, states):
        if "states" in self.enabled:
            with self._lock:
                self._states["attachment:" + volume_id] = \
                    [s for s in states for _ in range(READS_PER_STATE)]

    def hidden(self, resource_ids):
        """The first of `resource_ids` to answer NotFound for (it shows from the next read)."""
        with self._lock:
            for rid in resource_ids:
                made = self._hidden.pop(rid, None)
                if made is not None and time.monotonic() - made < LATE_SECONDS:
                    return rid
        return None

    def next_state(self, key):
        """The state `key` shows in this describe, or None once it shows what moto says."""
        with self._lock:
            states = self._states.get(key)
            if not states:
                self._states.pop(key, None)
                return None
            return states.pop(0)

    def lose_answer(self, action, creates):
        """True when this answer of `action` is to be lost (once per action)."""
        if "lost" not in self.enabled or action not in creates:
            return False
        with self._lock:
            if action in self._lost:
                return False
            self._lost.add(action)
            return True

    def detached(self, volume_id):
        if "slow-detach" in self.enabled:
            with self._lock:
                self._in_use[volume_id] = SLOW_DETACH_TRIES

    def still_in_use(self, volume_id):
        with self._lock:
            left = self._in_use.get(volume_id, 0)
            if left <= 0:
                return False
            self._in_use[volume_id] = left - 1
            return True


def names_in(query, pattern):
    """Values of the parameters whose names match `pattern`, decoded."""
    return [urllib.parse.unquote(v) for n, _, v in (i.partition("=") for i in query.split("&"))
            if re.fullmatch(pattern, urllib.parse.unquote(n))]


def rewrite_items(body, item_path, id_tag, rewrite):
    """Calls rewrite(item element, id) for each item of an XML answer; the answer rewritten.

    `item_path` is an ElementTree path of local names ("volumeSet/item"); the namespace of the
    answer is kept as its default namespace."""
    if isinstance(body, str):
        return rewrite_items(body.encode(), item_path, id_tag, rewrite).decode()
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return body
    ns = root.tag[1:].split("}")[0] if root.tag.startswith("{") else ""
    q = (lambda name: "{%s}%s" % (ns, name)) if ns else (lambda name: name)
    path = "/".join(q(p) for p in item_path.split("/"))
    changed = False
    for item in root.findall(".//" + path):
        ident = item.find(q(id_tag))
        if ident is not None and rewrite(item, ident.text or "", q):
            changed = True
    if not changed:
        return body
    if ns:
        ET.register_namespace("", ns)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


def set_child(item, q, name, value):
    child = item.find(q(name))
    if child is None:
        child = ET.SubElement(item, q(name))
    child.text = value


_buckets = None
_buckets_lock = threading.Lock()


def _shared_buckets():
    """The process's token buckets, scaled by ZRSO_THROTTLE_SCALE (AWS's own sizes without
    it): every request the bridge passes draws from the same buckets."""
    global _buckets
    with _buckets_lock:
        if _buckets is None:
            import token_buckets
            _buckets = token_buckets.TokenBuckets(
                float(os.environ.get("ZRSO_THROTTLE_SCALE", "1")))
        return _buckets


def throttle(service, action, headers):
    """(status, body) when AWS's token buckets (tests/support/token_buckets.py, per service,
    account and region) refuse this request, else None."""
    authorization = next((v for k, v in headers.items() if k.lower() == "authorization"), "")
    admitted, _ = _shared_buckets().admit_request(authorization, "Action=" + action)
    if admitted:
        return None
    import token_buckets
    status, _, body = token_buckets.throttle_answer(service)
    return status, body
