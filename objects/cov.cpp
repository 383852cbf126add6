/*
 * Keeps each object's COV subscription list and serves it. subscribeCov adds, renews or cancels
 * entries under covMutex. A periodic tick sends pending notifications and ages lifetimes, and a
 * value change sends to every live entry at once. Every list change also stores the list size in
 * covCount, so the count can be read without the lock. The values of a notification come from the
 * virtual covValues and the send result goes to covSent; both are empty here.
 */
#include "objects/bacnet_object.h"
#include "device/program_services.h"

#include <cstring>

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr size_t kMaxSubscriptions = 2;

// Lengths must be equal, and then at most the first 8 octets are compared: two 10-octet addresses
// that differ only in octet 9 count as the same.
bool sameOctets(uint8_t lengthA, const uint8_t *a, uint8_t lengthB, const uint8_t *b) {
    if (lengthA != lengthB) {
        return false;
    }
    const size_t n = lengthA < 8 ? lengthA : 8;
    return std::memcmp(a, b, n) == 0;
}

// A subscription is identified by process id, monitored object and the whole subscriber address;
// lifetime and issueConfirmed play no part.
bool matches(const CovSubscriber &held, const CovSubscriber &request) {
    return held.processId == request.processId && held.monitoredObject == request.monitoredObject &&
           BACnetObject::isSameSubscriber(held.subscriber, request.subscriber);
}

}  // namespace

bool BACnetObject::isSameSubscriber(const BACnetAddress &a, const BACnetAddress &b) {
    return a.network == b.network && a.destinationNetwork == b.destinationNetwork && a.maxApdu == b.maxApdu &&
           a.maxSegments == b.maxSegments && a.port == b.port &&
           sameOctets(a.macLength, a.mac, b.macLength, b.mac) &&
           sameOctets(a.remoteLength, a.remoteAddress, b.remoteLength, b.remoteAddress) &&
           sameOctets(a.virtualLength, a.virtualAddress, b.virtualLength, b.virtualAddress) &&
           a.segmentedResponseAccepted == b.segmentedResponseAccepted;
}

PackedError BACnetObject::subscribeCov(const CovSubscriber &request) {
    Lock lock(covMutex);
    for (auto it = covSubscriptions.begin(); it != covSubscriptions.end(); ++it) {
        const CovSubscriber held = it->getSubscriber();
        // A cancellation removes only the first matching entry, even an expired one, and it
        // succeeds even when nothing matches.
        if (request.cancel) {
            if (matches(held, request)) {
                covSubscriptions.erase(it);
                covCount.store(static_cast<uint32_t>(covSubscriptions.size()));
                return kErrorNone;
            }
            continue;
        }
        // An expired entry that still waits for the tick to remove it is not renewed, so the
        // request falls through to adding a new entry.
        if (it->getRemainingLifetime() == 0 || !matches(held, request)) {
            continue;
        }
        // A renewal whose lifetime the setter refuses also drops the existing subscription before
        // the error is returned.
        const PackedError result = it->setLifetime(request.lifetime);
        if (result != kErrorNone) {
            covSubscriptions.erase(it);
            covCount.store(static_cast<uint32_t>(covSubscriptions.size()));
            return result;
        }
        // A renewal changes only the lifetime and issueConfirmed; the pending flag sends a fresh
        // notification at the next tick.
        CovSubscriber renewed = held;
        renewed.issueConfirmed = request.issueConfirmed;
        it->setSubscriber(&renewed);
        it->setNotifyPending(true);
        return kErrorNone;
    }
    if (request.cancel) {
        return kErrorNone;
    }
    // One rule for new and renewed subscriptions: 0 (indefinite) would be
    // dropped at the next tick and a long one would wrap the millisecond count.
    COVSubscription subscription;
    // The lifetime is checked before the space, so a full list still answers a bad lifetime with
    // the lifetime error.
    const PackedError lifetime = subscription.setLifetime(request.lifetime);
    if (lifetime != kErrorNone) {
        return lifetime;
    }
    // The limit of 2 counts expired entries that are not yet removed.
    if (covSubscriptions.size() >= kMaxSubscriptions) {
        return kErrorNoSpaceToAddListElement;
    }
    programLog(6, "Adding a new COV Subscription for objid " + std::to_string(request.monitoredObject));
    CovSubscriber record = request;
    // The values belong to the request; the object fills its own when it sends.
    record.valueCount = 0;
    record.values = nullptr;
    subscription.setSubscriber(&record);
    subscription.setNotifyPending(true);
    covSubscriptions.push_front(subscription);
    covCount.store(static_cast<uint32_t>(covSubscriptions.size()));
    return kErrorNone;
}

std::vector<COVSubscription> BACnetObject::copyCovSubscriptions() const {
    Lock lock(covMutex);
    return {covSubscriptions.begin(), covSubscriptions.end()};
}

void BACnetObject::clearCovSubscriptions() {
    Lock lock(covMutex);
    covSubscriptions.clear();
    covCount.store(0);
}

uint16_t BACnetObject::covValues(CovPropertyValue *) {
    return 0;
}

void BACnetObject::covSent(int) {}

void BACnetObject::sendCov(int32_t device, COVSubscription &subscription) {
    CovPropertyValue values[kMaxCovValues]{};
    CovSubscriber subscriber = subscription.getSubscriber();
    // The lifetime is reported in whole seconds, rounded down: 1500 ms left gives 1.
    subscriber.lifetime = subscription.getRemainingLifetime() / 1000;
    subscriber.valueCount = covValues(values);
    // The values live in a local array, so this pointer is valid only during the send below.
    subscriber.values = values;
    covSent(svcSendCovNotification(device, &subscriber));
    // The pending flag is cleared whatever the send returned.
    subscription.setNotifyPending(false);
}

void BACnetObject::notifyCovSubscribers() {
    const int32_t device = getSendingDevice();
    Lock lock(covMutex);
    for (COVSubscription &subscription : covSubscriptions) {
        // Each live entry is notified, pending or not; expired entries left for the tick are
        // skipped.
        if (subscription.getRemainingLifetime() > 0) {
            sendCov(device, subscription);
        }
    }
}

void BACnetObject::serveCovSubscriptions(int elapsedMs) {
    // A negative elapsed time counts as 0.
    const uint32_t elapsed = elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
    const int32_t device = getSendingDevice();
    Lock lock(covMutex);
    // Every subscription counts every tick, also those after one that ends.
    for (auto it = covSubscriptions.begin(); it != covSubscriptions.end();) {
        // Sending before counting down lets an entry that expires on this tick still deliver its
        // pending notification.
        if (it->isNotifyPending()) {
            sendCov(device, *it);
        }
        it->countLifetime(elapsed);
        if (it->getRemainingLifetime() == 0) {
            it = covSubscriptions.erase(it);
            covCount.store(static_cast<uint32_t>(covSubscriptions.size()));
        } else {
            ++it;
        }
    }
}
