#!/usr/bin/env python3
"""Regional endpoints as botocore resolves them from the partition data it installs.

Writes a JSON object on stdout: region code -> {service: host name}, for every region of the
commercial, China and GovCloud partitions and the services the plug-in calls by region.
"""
import json
import os
import sys

import botocore
from botocore.regions import EndpointResolver

PARTITIONS = ("aws", "aws-cn", "aws-us-gov")
SERVICES = ("ec2", "rds", "redshift", "kms", "sts")


def main():
    path = os.path.join(os.path.dirname(botocore.__file__), "data", "endpoints.json")
    with open(path) as f:
        resolver = EndpointResolver(json.load(f))
    hosts = {}
    for partition in PARTITIONS:
        for region in resolver.get_available_endpoints("ec2", partition):
            hosts[region] = {
                service: resolver.construct_endpoint(service, region)["hostname"]
                for service in SERVICES
            }
    json.dump(hosts, sys.stdout)


if __name__ == "__main__":
    main()
