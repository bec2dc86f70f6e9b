#pragma once
// The audit every emulator test ends with (tests/support/emulator_audit.py does the work):
// everything the plug-in made in the emulator during the test is held by a device record in
// a success status, or is gone. A test program gets it by linking emulator_audit_listener.cpp
// (zrso_add_moto_tests does): the listener takes an inventory when a test starts, collects the
// test's device records and fails the test when something is left over.
//
// Records: every RecordingSnapInfo destroyed during the test is collected on its own. Tests
// that drive zrso-host hand over its state files with NoteStateFile. What a test seeds with
// boto3 through moto::RunBoto is noted as seeded and never counts.

#include <string>

#include <nlohmann/json.hpp>

class RecordingSnapInfo;

namespace emulator_audit {

// Keeps the device's final values for the audit of the running test (while one is audited).
void NoteRecord(const RecordingSnapInfo& device);
// Keeps every device of a zrso-host state file (read now: the file may be removed later). A
// device is known by its source device and place in the job: a later state replaces what an
// earlier one said of it (a snapshot that was snapped and then deleted is held no more).
void NoteStateFile(const std::string& path);
// Keeps one record in the state file's device form; a non-empty `key` replaces the record
// kept under the same key.
void NoteRecordJson(const nlohmann::json& device, const std::string& key = "");

// For tests of a service client, which run without device records: `id` (a snapshot or
// resource the test made through the client and leaves on purpose) counts as held.
void Keep(const std::string& id);

// For the listener: starts collecting (true) or stops; the records collected so far.
void Collect(bool on);
nlohmann::json CollectedRecords();

// The file boto3 scripts note their created ids in while a test is audited; empty otherwise.
std::string SeededFile();
void SetSeededFile(const std::string& path);

}  // namespace emulator_audit
