#pragma once
// The version every AWS Query API request names, one definition each: the clients, their
// create guards and the operator tools ask the same API the same way.

constexpr const char* EC2_API_VERSION = "2016-11-15";
// RDS's, which DocumentDB speaks as well.
constexpr const char* RDS_API_VERSION = "2014-10-31";
constexpr const char* REDSHIFT_API_VERSION = "2012-12-01";
constexpr const char* STS_API_VERSION = "2011-06-15";
constexpr const char* IAM_API_VERSION = "2010-05-08";
