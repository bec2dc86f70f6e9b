#!/usr/bin/env python3
"""The emulated AWS buckets: which bucket an action draws from, depth and refill (scaled),
per account and region, the refusal AWS sends, and the floor of the admitted requests."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_buckets as tb  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class TokenBucketsTest(unittest.TestCase):
    def test_actions_draw_from_their_buckets(self):
        for service, action, bucket in [
                ("ec2", "DescribeVolumes", "ec2-non-mutating"),
                ("ec2", "GetEbsEncryptionByDefault", "ec2-non-mutating"),
                ("ec2", "AttachVolume", "ec2-mutating"),
                ("ec2", "CreateTags", "ec2-mutating"),
                ("ec2", "CreateVolume", "ec2-resource-intensive"),
                ("ec2", "CreateSnapshots", "ec2-resource-intensive"),
                ("ec2", "ModifySnapshotAttribute", "ec2-resource-intensive"),
                ("rds", "DescribeDBInstances", "rds"),
                ("rds", "CreateDBSnapshot", "rds")]:
            self.assertEqual(tb.bucket_of(service, action)[0], bucket, action)
        self.assertIsNone(tb.bucket_of("sts", "AssumeRole"))

    def test_depth_then_refill_per_account_and_region_scaled(self):
        clock = Clock()
        buckets = tb.TokenBuckets(scale=0.25, clock=clock)
        # A quarter of 100 deep, refilled at 5 a second.
        passed = [buckets.admit("ec2", "AKIDA", "us-east-1", "DescribeVolumes")
                  for _ in range(30)]
        self.assertEqual(passed.count(True), 25)
        self.assertFalse(passed[25])
        # Other buckets, accounts and regions are untouched.
        self.assertTrue(buckets.admit("ec2", "AKIDA", "us-east-1", "AttachVolume"))
        self.assertTrue(buckets.admit("ec2", "AKIDB", "us-east-1", "DescribeVolumes"))
        self.assertTrue(buckets.admit("ec2", "AKIDA", "eu-west-1", "DescribeVolumes"))
        clock.now += 0.19
        self.assertFalse(buckets.admit("ec2", "AKIDA", "us-east-1", "DescribeVolumes"))
        clock.now += 0.02
        self.assertTrue(buckets.admit("ec2", "AKIDA", "us-east-1", "DescribeVolumes"))
        # Never more than the depth, however long it rests.
        clock.now += 3600
        passed = [buckets.admit("ec2", "AKIDA", "us-east-1", "DescribeVolumes")
                  for _ in range(30)]
        self.assertEqual(passed.count(True), 25)

        stats = buckets.stats()
        reads = stats["buckets"]["ec2-non-mutating|AKIDA|us-east-1"]
        self.assertEqual((reads["admitted"], reads["throttled"]), (51, 11))
        # 51 admitted, 25 of them from the depth: 26 at 5 a second.
        self.assertAlmostEqual(reads["floor"], 26 / 5.0)
        self.assertAlmostEqual(stats["floor"], 26 / 5.0)
        self.assertEqual(stats["throttled"], 11)

    def test_signed_requests_and_refusals(self):
        auth = ("AWS4-HMAC-SHA256 Credential=AKIDX/20261213/us-west-2/rds/aws4_request, "
                "SignedHeaders=host;x-amz-date, Signature=00")
        self.assertEqual(tb.request_identity(auth, "Action=CreateDBSnapshot&Version=1"),
                         ("rds", "AKIDX", "us-west-2", "CreateDBSnapshot"))
        self.assertIsNone(tb.request_identity("", "Action=DescribeVolumes"))
        buckets = tb.TokenBuckets(scale=1.0 / 40, clock=Clock())
        self.assertEqual(buckets.admit_request(auth, "Version=1&Action=DescribeDBInstances"),
                         (True, "rds"))
        self.assertEqual(buckets.admit_request(auth, "Action=DescribeDBInstances"),
                         (False, "rds"))
        status, _, body = tb.throttle_answer("ec2")
        self.assertEqual(status, 503)
        self.assertIn("<Code>RequestLimitExceeded</Code>", body)
        status, _, body = tb.throttle_answer("rds")
        self.assertEqual(status, 400)
        self.assertIn("<Code>Throttling</Code>", body)


if __name__ == "__main__":
    unittest.main()
