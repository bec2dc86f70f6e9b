// How each state word AWS documents for a polled resource reads to the wait polling it: keep
// waiting, done, or failed. A word not listed (AWS adds states) keeps the wait going; the
// flow's wait budget bounds it.
#pragma once

#include <string>

namespace ResourceStates {

enum class Reading { Wait, Done, Failed };

// EC2 snapshot (SnapshotState).
Reading Ec2Snapshot(const std::string& state);
// EC2 volume awaited after its create (VolumeState).
Reading Ec2Volume(const std::string& state);
// EC2 image awaited after its create or copy (ImageState).
Reading Ec2Image(const std::string& state);
// An attachment asked for: the volume's status and its attachment's (empty when the volume
// has none, as after an attach that failed).
Reading Ec2Attaching(const std::string& volumeState, const std::string& attachmentState);
// A detach asked for, read the same way.
Reading Ec2Detaching(const std::string& volumeState, const std::string& attachmentState);
// The words of one DescribeVolumes answer: the volume's status and its attachment's.
void Ec2VolumeWords(const std::string& response, std::string& volumeState,
                    std::string& attachmentState);

// RDS DB instance, DB cluster and DB or cluster snapshot awaited after a restore or create.
Reading DbInstance(const std::string& status);
Reading DbCluster(const std::string& status);
Reading DbSnapshot(const std::string& status);

}  // namespace ResourceStates
