#!/usr/bin/env python3
"""Reference Signature Version 4 values computed by botocore's SigV4Auth.

Reads a JSON list of cases on stdin, each {"secret", "access", "region", "service", "url"
(scheme://host[:port]/), "amz_date", "params": [[name, value], ...] (decoded values, in the
order they are sent), optional "sign_date" (false for a presigned URL, which signs only the
host)}; writes a JSON list of {"canonical", "signature"} on stdout. Only host and x-amz-date
are signed, as the plug-in signs them.
"""
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    creds = Credentials(case["access"], case["secret"])
    auth = SigV4Auth(creds, case["service"], case["region"])
    request = AWSRequest(method="GET", url=case["url"], params=[tuple(p) for p in case["params"]])
    request.context["timestamp"] = case["amz_date"]
    if case.get("sign_date", True):
        request.headers["X-Amz-Date"] = case["amz_date"]
    canonical = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical)
    return {"canonical": canonical, "signature": auth.signature(string_to_sign, request)}


if __name__ == "__main__":
    json.dump([sign(case) for case in json.load(sys.stdin)], sys.stdout)
