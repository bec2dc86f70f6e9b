"""Failures injected on purpose by the emulator bridges (ec2_moto_bridge.py, rds_moto_proxy.py),
so that emulator tests can make one AWS call fail half-way through an operation.

A rule is written ACTION[@AFTER][#COUNT][:KIND]: requests of ACTION are hit, once a request of
AFTER has been seen (from the start without @AFTER), COUNT times at most (without #COUNT, every
time). KIND says how:
  refuse  (the default) the service's own error answer with a code that no client repeats;
  lost    the request takes effect, then its answer is lost (the connection closes without
          one), as when a time-out strikes after AWS acted;
  undone  (AttachVolume) AWS answers "attaching", then the attach fails and the volume is
          "available" again.
"""
import re
import threading

_RULE = re.compile(r"^(?P<action>[A-Za-z]+)(?:@(?P<after>[A-Za-z]+))?(?:#(?P<count>\d+))?"
                   r"(?::(?P<kind>refuse|lost|undone))?$")


class FaultRules:
    def __init__(self, rules):
        self._lock = threading.Lock()
        self._seen = set()
        self._rules = []
        for text in rules:
            m = _RULE.match(text)
            if not m:
                raise ValueError("bad --fail rule: " + text)
            count = m.group("count")
            self._rules.append({"action": m.group("action"), "after": m.group("after"),
                                "left": int(count) if count else None,
                                "kind": m.group("kind") or "refuse"})

    def refuse(self, action):
        """True when this request of `action` is to be refused (the request counts as seen)."""
        return self.hit(action) == "refuse"

    def hit(self, action):
        """The kind of fault this request of `action` meets, or None (it counts as seen)."""
        with self._lock:
            refused = None
            for rule in self._rules:
                if rule["action"] != action or rule["left"] == 0:
                    continue
                if rule["after"] and rule["after"] not in self._seen:
                    continue
                if rule["left"] is not None:
                    rule["left"] -= 1
                refused = rule["kind"]
                break
            self._seen.add(action)
            return refused


def ec2_error(action):
    return ("<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>Injected "
            "failure of %s</Message></Error></Errors><RequestID>fault</RequestID></Response>"
            % action).encode()


def query_error(action):
    """The error answer of the RDS (and other Query) APIs."""
    return ("<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>Injected "
            "failure of %s</Message></Error><RequestId>fault</RequestId></ErrorResponse>"
            % action)
