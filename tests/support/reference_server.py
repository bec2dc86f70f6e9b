#!/usr/bin/env python3
"""Serves the botocore reference scripts of this folder to the unit tests of one ctest run.

ctest runs every test in a process of its own, and a reference script run afresh pays for
python, botocore and the service models each time (about 0.3 s): most of the unit suite's
time. One server per run answers every test instead, with all of that loaded once.

    reference_server.py start SOCKET   starts the server (replacing one left by an earlier
                                       run) and returns once it answers
    reference_server.py stop SOCKET    stops it

A request is one connection: the JSON {"script": "<name>.py", "input": "<its stdin>"} (the
script's path from this folder, within the tests' folders), then
the end of the client's writing; the answer is {"ok": true|false, "output": "<its stdout>"},
the script run as `python3 <name>.py < input` would run it. The tests fall back to running
the script themselves when no server answers (tests/support/botocore_reference.cpp).
"""
import io
import json
import os
import runpy
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_SECONDS = 30


def run_script(request):
    # A script of the tests' own folders only.
    tests = os.path.dirname(HERE)
    script = os.path.normpath(os.path.join(HERE, request["script"]))
    if not script.startswith(tests + os.sep):
        return {"ok": False, "output": ""}
    stdin, stdout = sys.stdin, sys.stdout
    sys.stdin, sys.stdout = io.StringIO(request.get("input", "")), io.StringIO()
    ok = True
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as done:
        ok = done.code in (None, 0)
    except Exception:  # the script failed: the test sees no output, as from a failed run
        ok = False
    finally:
        output = sys.stdout.getvalue()
        sys.stdin, sys.stdout = stdin, stdout
    return {"ok": ok, "output": output}


def serve(path):
    sys.path.insert(0, HERE)
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    while True:
        connection, _ = server.accept()
        with connection:
            data = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                answer = run_script(json.loads(data.decode("utf-8")))
            except ValueError:
                answer = {"ok": False, "output": ""}
            connection.sendall(json.dumps(answer).encode("utf-8"))


def pid_file(path):
    return path + ".pid"


def stop(path):
    try:
        with open(pid_file(path)) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for leftover in (path, pid_file(path)):
        if os.path.exists(leftover):
            os.unlink(leftover)


def answers(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(path)
            client.sendall(b'{"script": "none", "input": ""}')
            client.shutdown(socket.SHUT_WR)
            return bool(client.recv(65536))
    except OSError:
        return False


def start(path):
    stop(path)  # a server an interrupted run left holds the scripts as they were then
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", path],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    with open(pid_file(path), "w") as f:
        f.write(str(process.pid))
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if answers(path):
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    # The tests still run, each with the scripts of its own.
    print("reference server did not start; the tests run the scripts themselves")
    return 0


if __name__ == "__main__":
    command, socket_path = sys.argv[1], sys.argv[2]
    if command == "serve":
        serve(socket_path)
    elif command == "start":
        sys.exit(start(socket_path))
    elif command == "stop":
        stop(socket_path)
    else:
        sys.exit("usage: reference_server.py start|stop|serve SOCKET")
