#!/usr/bin/env python3
"""What botocore's serializer writes for the requests the plug-in builds.

Reads a JSON list of {"service": "ec2"|"rds"|"redshift"|"docdb", "query": "Action=...&..."}
on stdin and writes, for each, {"violation": why the service model refuses it or null,
"differences": ["name=value" the plug-in sent that botocore would not write, or "-name=value"
botocore writes that the plug-in left out]}. The parameter values the plug-in sent are read
with the service model and serialized again by botocore; the forms AWS documents as also
accepted (realism.ACCEPTED_FORMS, each with its documentation page) count as the same.
"""
import json
import re
import sys
import urllib.parse

import realism
from botocore.serialize import create_serializer


def sent_pairs(query):
    return {urllib.parse.unquote(n): urllib.parse.unquote(v)
            for n, _, v in (item.partition("=") for item in query.split("&") if item)}


def botocore_pairs(service, query):
    model = realism._service_model(service)
    fields = sent_pairs(query)
    operation = model.operation_model(fields["Action"])
    parser = realism._Parser(service, model.metadata["protocol"], fields["Action"])
    rest = [(urllib.parse.unquote(n).split("."), v) for n, _, v in
            (item.partition("=") for item in query.split("&") if item)
            if n not in ("Action", "Version")]
    params = parser.structure(operation.input_shape, rest, "")
    serializer = create_serializer(model.metadata["protocol"], include_validation=False)
    body = serializer.serialize_to_request(params, operation)["body"]
    return {k: str(v) for k, v in body.items()}


def accepted_as(service, action, name, written):
    """The name botocore writes for `name`, when `name` is a form AWS also accepts."""
    scalar_lists = realism.ACCEPTED_FORMS[("ec2", "scalar-list")]
    if service == "ec2" and name in scalar_lists and name + ".1" in written:
        return name + ".1"
    if service == "ec2" and name.endswith(".1") and name[:-2] in scalar_lists and \
            name[:-2] in written:
        return name[:-2]
    if service != "ec2" and ".member." in name:
        pattern = re.escape(name).replace(r"\.member\.", r"\.[A-Za-z]+\.")
        for other in written:
            if re.fullmatch(pattern, other):
                return other
    return None


def compare(service, query):
    why = realism.check_request(service, query)
    if why:
        return {"violation": why, "differences": []}
    written = botocore_pairs(service, query)
    sent = {}
    pairs = sent_pairs(query)
    for name, value in pairs.items():
        if (service, pairs["Action"], name.split(".")[0]) in realism.TEMPORARY_ALLOWED:
            continue  # a known violation being mended (realism.TEMPORARY_ALLOWED)
        sent[name if name in written else
             (accepted_as(service, pairs["Action"], name, written) or name)] = value
    differences = ["%s=%s" % (n, v) for n, v in sorted(sent.items()) if written.get(n) != v]
    differences += ["-%s=%s" % (n, v) for n, v in sorted(written.items()) if n not in sent]
    return {"violation": None, "differences": differences}


def main():
    cases = json.load(sys.stdin)
    json.dump([compare(c["service"], c["query"]) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
