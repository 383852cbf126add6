// The virtual devices: one per load of loadMapping, on the virtual network,
// at the 6-octet MAC 00 00 00 and the instance in 24 bits.

#include <cstring>

#include "bacnet/enums.h"
#include "bacnet/stack/app.h"
#include "device/application.h"
#include "device/object_sets.h"
#include "device/config.h"

namespace {

// A load's device is served only once its objects hold the load's values
// (Load::valuesHeld): before, a client would read its measured objects as
// 0. Until then the device is as unreachable as one not in the mapping;
// it still counts as the meter's (vdevGone), so a restriction on it stays.
bool served(int32_t device) {
    auto it = loadMapping.find(device);
    return it != loadMapping.end() && it->second->valuesHeld();
}

int32_t servedFrom(std::map<int32_t, std::unique_ptr<Load>>::const_iterator it) {
    for (; it != loadMapping.end(); ++it) {
        if (it->second->valuesHeld()) {
            return it->first;
        }
    }
    return -1;
}

}  // namespace

uint16_t vdevGetNetwork() {
    return communicationConfig.getNetwork();
}

int32_t vdevLookup(uint16_t network, uint8_t macLength, const uint8_t *mac, int32_t *instance) {
    const int32_t known = instance != nullptr ? *instance : -1;
    if (known == static_cast<int32_t>(kMaxInstance)) {
        return -1;
    }
    if (known != -1) {
        return served(known) ? known : -1;
    }
    if (network != vdevGetNetwork()) {
        return -1;
    }
    if (macLength == 0) {
        return servedFrom(loadMapping.begin());
    }
    if (macLength == 6 && mac != nullptr) {
        int32_t found = mac[3] << 16 | mac[4] << 8 | mac[5];
        return served(found) ? found : -1;
    }
    return -1;
}

int32_t vdevFind(int32_t device) {
    if (static_cast<uint32_t>(device) == communicationConfig.getBaseInstance()) {
        return -1;
    }
    return served(device) ? device : -1;
}

bool vdevGone(int32_t device) {
    // A load switched off in the mapping is still the meter's: switched on
    // again, its device comes back as the client left it.
    return mappedLoads.arrived && loadMapping.count(device) == 0 &&
           (device < 0 || mappedLoads.instances.count(static_cast<uint32_t>(device)) == 0);
}

void vdevGetAddress(int32_t device, uint16_t *network, uint8_t *macLength, uint8_t *mac) {
    if (device != static_cast<int32_t>(kMaxInstance) && served(device)) {
        *network = vdevGetNetwork();
        *macLength = 6;
        std::memset(mac, 0, 8);
        mac[3] = static_cast<uint8_t>(device >> 16);
        mac[4] = static_cast<uint8_t>(device >> 8);
        mac[5] = static_cast<uint8_t>(device);
        return;
    }
    *network = 0;
    *macLength = 0;
}

int32_t vdevNext(int32_t device) {
    // The next higher instance served, also for one that is no virtual device.
    return servedFrom(device == -1 ? loadMapping.begin() : loadMapping.upper_bound(device));
}
