#pragma once
// The host's entities that a cross-account copy consults: the protected entity ("subclient")
// with its cross-account switches and destination client, the destination client's
// application instances (cloud-apps instances holding an AWS array, virtual-server instances
// holding Amazon keys) and its snap-control host property. The framework reads them from its
// database; here they are tables that the command-line host or a test fills in-process.
// Secret keys are kept in their stored form: ZRPassword decrypts them where they are used.
// Thread-safe.

#include <string>
#include <vector>

#include "host/export.h"

// Application types of a client's instances.
constexpr int HOST_APP_TYPE_VIRTUAL_SERVER = 106;
constexpr int HOST_APP_TYPE_CLOUD_APPS = 134;

struct HostAppInstance {
    int id = 0;
    std::string name;
    int appType = 0;
    std::string accessKey;
    std::string secretKey;  // stored (encrypted) form
    int arrayId = 0;
};

struct HostClientEntity {
    int id = 0;
    std::vector<HostAppInstance> instances;
    int vsaSnapControlHostId = 0;
};

struct HostSubclientEntity {
    int id = 0;
    bool enableCrossAccount = false;
    bool enableCrossAccountFullCopy = false;
    int destClientId = 0;
};

namespace HostEntities {
// Replaces both tables; empty lists mean no cross-account copy is configured anywhere.
ZRSO_HOST_API void Set(std::vector<HostSubclientEntity> subclients,
                       std::vector<HostClientEntity> clients);
}  // namespace HostEntities

// A protected entity; an unknown id reads as one with every switch off and no destination.
class ZRSO_HOST_API Subclient {
  public:
    explicit Subclient(int id);
    bool getEnableCrossAccount() const { return entity_.enableCrossAccount; }
    bool getEnableCrossAccountFullCopy() const { return entity_.enableCrossAccountFullCopy; }
    // 0 and the destination client id; -1 when the entity is unknown.
    int getCADestClient(int& clientId) const;

  private:
    HostSubclientEntity entity_;
    bool known_ = false;
};

class ZRSO_HOST_API ClientApplicationList {
  public:
    // The client's instances of `appType`, in configured order; 0, or -1 for an unknown client.
    static int getInstanceList(int clientId, int appType, std::vector<HostAppInstance>& instances);
};

class ZRSO_HOST_API CloudAppsInstance {
  public:
    explicit CloudAppsInstance(HostAppInstance instance) : instance_(std::move(instance)) {}
    int getId() const { return instance_.id; }
    const std::string& getName() const { return instance_.name; }
    const std::string& getAccessKey() const { return instance_.accessKey; }
    const std::string& getSecretKey() const { return instance_.secretKey; }
    int getArrayId() const { return instance_.arrayId; }

  private:
    HostAppInstance instance_;
};

class ZRSO_HOST_API InstanceTypeVirtualServer {
  public:
    explicit InstanceTypeVirtualServer(HostAppInstance instance) : instance_(std::move(instance)) {}
    int getId() const { return instance_.id; }
    const std::string& getAmazonAccessKey() const { return instance_.accessKey; }
    const std::string& getAmazonSecretKey() const { return instance_.secretKey; }

  private:
    HostAppInstance instance_;
};

class ZRSO_HOST_API ClientProperties {
  public:
    explicit ClientProperties(int clientId) : clientId_(clientId) {}
    // 0 and the host id of the client's snap-control host; -1 when the client is unknown or
    // the property is not set.
    int getVSASnapControlHostIDProp(int& hostId) const;

  private:
    int clientId_;
};
