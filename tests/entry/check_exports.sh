#!/usr/bin/env bash
# Fails unless the plug-in's dynamic symbol table defines exactly the fifteen exports.
set -euo pipefail
expected="zrso_createRemoteSnaps zrso_deleteRemoteSnaps zrso_deleteSnaps zrso_isMapped zrso_isSupported zrso_mapSnaps zrso_postSnapDevices zrso_prepareDevices zrso_prepareRemoteSnaps zrso_reconcileSnaps zrso_revertSnaps zrso_snapDevices zrso_unmapSnaps zrso_unprepareDevices zrso_version"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$actual" != "$expected" ]]; then
  echo "exported: $actual" >&2
  echo "expected: $expected" >&2
  exit 1
fi
