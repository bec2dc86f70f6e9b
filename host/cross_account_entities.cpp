#include "host/cross_account_entities.h"

#include <mutex>

namespace {

struct Tables {
    std::mutex lock;
    std::vector<HostSubclientEntity> subclients;
    std::vector<HostClientEntity> clients;
};

Tables& TheTables() {
    static Tables tables;
    return tables;
}

// Copies out under the lock so callers never hold references into the tables.
bool FindClient(int clientId, HostClientEntity& client) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const auto& c : t.clients) {
        if (c.id == clientId) {
            client = c;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace HostEntities {

void Set(std::vector<HostSubclientEntity> subclients, std::vector<HostClientEntity> clients) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.subclients = std::move(subclients);
    t.clients = std::move(clients);
}

}  // namespace HostEntities

Subclient::Subclient(int id) {
    entity_.id = id;
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const auto& s : t.subclients) {
        if (s.id == id) {
            entity_ = s;
            known_ = true;
            break;
        }
    }
}

int Subclient::getCADestClient(int& clientId) const {
    if (!known_) return -1;
    clientId = entity_.destClientId;
    return 0;
}

int ClientApplicationList::getInstanceList(int clientId, int appType,
                                           std::vector<HostAppInstance>& instances) {
    instances.clear();
    HostClientEntity client;
    if (!FindClient(clientId, client)) return -1;
    for (const auto& i : client.instances) {
        if (i.appType == appType) instances.push_back(i);
    }
    return 0;
}

int ClientProperties::getVSASnapControlHostIDProp(int& hostId) const {
    HostClientEntity client;
    if (!FindClient(clientId_, client) || client.vsaSnapControlHostId <= 0) return -1;
    hostId = client.vsaSnapControlHostId;
    return 0;
}
