#pragma once
// A service client for the base layer's tests: its builder sends `query` to `endpoint`, its
// verifier accepts any answer and counts the calls; every service operation is inert.

#include <string>

#include "api/amazon_api_base.h"

class TestClient : public AmazonAPIBase {
  public:
    explicit TestClient(int type = AMAZON_SERVICE_EBS) {
        serviceType = type;
        PopulateServiceRegionURLMap();
    }

    std::string endpoint = "https://ec2.us-east-1.amazonaws.com";
    std::string query = "Action=DescribeRegions&Version=2016-11-15";
    int verified = 0;
    bool refuse = false;  // the builder refuses, as for an unknown region

    CNuError PopulateServiceRegionURLMap() override { return CNuError(); }
    CNuError FormAmazonRESTURLRequest(ObjectRequestInfo& r, AmazonOp, AmazonOp) override {
        if (refuse) return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Region currently not supported");
        r.endpointURL = endpoint;
        r.queryString = query;
        return CNuError();
    }
    CNuError VerifyRESTResponse(ObjectRequestInfo&, AmazonOp) override {
        ++verified;
        return CNuError();
    }

    // Internals the tests look at.
    using AmazonAPIBase::GetHTTPProxySettings;
    using AmazonAPIBase::LogLine;
    const std::string& ProxyHost() const { return proxyHost; }
    const std::string& ProxyPort() const { return proxyPort; }
    const std::string& ProxyUser() const { return proxyUser; }
    const std::string& ProxyPassword() const { return proxyPassword; }
    int UseProxy() const { return useProxy; }
    int UseProxyAuth() const { return useProxyAuth; }
    std::string SecretKey() const { return secretAccessKey ? secretAccessKey.get() : ""; }
    // Temporary keys configured as such: the token goes with them.
    void SetSessionToken(const std::string& token) {
        sessionToken = token;
        configuredKeys.sessionToken = token;
    }

#define ZRSO_INERT(name)                         \
    CNuError name(ObjectRequestInfo&) override { \
        return CNuError();                       \
    }
    ZRSO_INERT(SnapAmazonDevice)
    ZRSO_INERT(MapAmazonDeviceSnapshot)
    ZRSO_INERT(RestoreAmazonDeviceSnapshot)
    ZRSO_INERT(RevertAmazonDeviceSnapshot)
    ZRSO_INERT(ListAndVerifyAmazonDevices)
    ZRSO_INERT(VerifyAmazonSnapShot)
    ZRSO_INERT(DeleteAmazonDeviceSnapshot)
    ZRSO_INERT(UnMapAmazonDeviceSnapshot)
    ZRSO_INERT(PrepareAmazonDeviceSnapshot)
    ZRSO_INERT(ReconcileAmazonDeviceSnapshot)
    ZRSO_INERT(IsAmazonDevice)
    ZRSO_INERT(IsAmazonDeviceMapped)
    ZRSO_INERT(AttachVolume)
    ZRSO_INERT(DetachVolume)
    ZRSO_INERT(CreateRemoteSnap)
    ZRSO_INERT(FindDBClusterName)
    ZRSO_INERT(CreateRDSDBCluster)
    ZRSO_INERT(DeleteRDSDBCluster)
    ZRSO_INERT(DeregisterImage)
    ZRSO_INERT(DescribeAMI)
    ZRSO_INERT(ShareSnapshot)
    ZRSO_INERT(DescribeAMIWithName)
#undef ZRSO_INERT
    CNuError DiscoverVolumes(ObjectRequestInfo&, std::string&, DeviceVolumeId&, std::string&,
                             std::string&) override {
        return CNuError();
    }
    CNuError DiscoverEmptyVolume(ObjectRequestInfo&, std::string&) override {
        return CNuError();
    }
    CNuError CreateTag(ObjectRequestInfo&, AmazonOp) override {
        return CNuError();
    }
    CNuError CreateImage(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&, DeviceVolumeId&) override {
        return CNuError();
    }
    CNuError DescribeAMIAndMapSnapsToVolumes(ObjectRequestInfo&, AmazonSnapMetaMap&) override {
        return CNuError();
    }
    CNuError FilterVolumes(ObjectRequestInfo&, DeviceVolumeId&) override {
        return CNuError();
    }
    CNuError GetTags(ObjectRequestInfo&, AmazonOp) override {
        return CNuError();
    }
    CNuError ApplyTags(ObjectRequestInfo&, AmazonOp) override {
        return CNuError();
    }
    CNuError ListSnapshotForNameTag(ObjectRequestInfo&, std::string&) override {
        return CNuError();
    }
    CNuError CallAMICreateWithDeleteAndRetry(ObjectRequestInfo&, EC2InstanceEBSVolumeMap&,
                                             DeviceVolumeId&) override {
        return CNuError();
    }
};

// Seconds since the epoch of a UTC calendar time.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);
