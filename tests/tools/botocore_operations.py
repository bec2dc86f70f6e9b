#!/usr/bin/env python3
"""Prints {"service": [operation names]} of botocore's service models for the services the
plug-in calls, so a test can check every IAM action of the action table against them.
Exit status 1 (and no output) without botocore: the check must fail, not pass unseen."""
import json
import sys

SERVICES = ("ec2", "rds", "redshift", "docdb", "kms", "sts", "iam")

try:
    import botocore.session
except ImportError:
    sys.stderr.write("botocore is not installed\n")
    sys.exit(1)

session = botocore.session.get_session()
print(json.dumps({s: sorted(session.get_service_model(s).operation_names) for s in SERVICES}))
