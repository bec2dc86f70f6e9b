#pragma once
// Access to the emulator that the test run's "moto" fixture started, and boto3 checks
// against it (boto3 is a client nobody here wrote, so it checks what our requests did).

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/nu_error.h"

namespace moto {

// "http://127.0.0.1:PORT", or empty when no emulator runs (ZRSO_MOTO_ENDPOINT overrides).
std::string Endpoint();

// Runs a python3 script with boto3 set up: `EP` is the endpoint and `client(service,
// region="us-east-1")` makes a boto3 client for it with test credentials. Returns what the
// script printed on stdout; `ok` is false when python exited non-zero (stderr is included in
// the returned text then).
std::string RunBoto(const std::string& script, bool* ok = nullptr);

// RunBoto for a check that must run: a failing script fails the current test. Trailing line
// ends are trimmed.
std::string Boto(const std::string& script);

// Asks `describe` again, as a flow's wait does, while what was just made is not ready yet:
// the bridges' realistic mode shows it in AWS's transitional states first and answers NotFound
// for its first read (see realism.py). `state` is the resultState `describe` sets; the wait
// ends once a call succeeds with RESULT_STATE_READY, or after `tries` calls (each transitional
// state lasts a read or two), and returns the last call's error: a fault that lasts still
// fails the test.
CNuError AwaitReady(const std::function<CNuError()>& describe, const int& state, int tries = 12);

// Credentials every emulator test uses.
constexpr const char* kAccessKey = "AKIDMOTOTESTING00001";
constexpr const char* kSecretKey = "motoTestingSecretKey/0000000000000000000";

}  // namespace moto

// Skips the current test when no emulator is running.
#define ZRSO_REQUIRE_MOTO()                                                       \
    do {                                                                          \
        if (moto::Endpoint().empty()) GTEST_SKIP() << "moto_server is not running"; \
    } while (0)
