/*
 * A large analog value used in tests: its present value and status flags become COV values through
 * covValues, and covSent collects each notification's result in order. setPresentValue decides
 * whether to notify while holding objectMutex, but calls notifyCovSubscribers only after releasing
 * it; covValues and covSent also take that mutex. The state file holds the common keys plus
 * cov-increment.
 */
#include "test_object.h"

#include <cmath>
#include <stdexcept>

TestCovObject::TestCovObject(uint32_t instance, const std::string &name) {
    setInstance(instance);
    setObjectType(kObjLargeAnalogValue);
    setObjectName(name);
    setOutOfService(false);
}

void TestCovObject::tickCov(int elapsedMs) {
    serveCovSubscriptions(elapsedMs);
}

bool TestCovObject::saveConfig(const std::string &directory) {
    JsonItem member(JsonItemType::Object);
    writeCommonKeys(member, true);
    member.appendChild(JsonItem("cov-increment", getCovIncrement()));
    return writeStateFile(directory, kKindLargeAnalogValue, member);
}

bool TestCovObject::loadConfig(const std::string &directory) {
    // The lambda only checks and parses the member. The setters run only inside the returned
    // closure, so a missing key fails before anything changes.
    return readStateFile(directory, kKindLargeAnalogValue, [this](const JsonItem &member) -> StateApply {
        requireKey(member, "object-name");
        requireKey(member, "out-of-service");
        requireKey(member, "cov-increment");
        // Any text other than "true" reads as not out of service.
        const bool outOfService = member.requireChild("out-of-service").getText() == "true";
        const double increment = member.requireChild("cov-increment").toDouble();
        return [this, outOfService, increment] {
            setOutOfService(outOfService);
            setCovIncrement(increment);
        };
    });
}

void TestCovObject::setPresentValue(double v) {
    const double increment = getCovIncrement();
    bool changed;
    {
        std::lock_guard lock(objectMutex);
        // Example: with presentValue 0 and increment 0.5, a value of 0.4 does not notify, while
        // 0.5 does. The v != presentValue test keeps an increment of 0 from notifying on an
        // unchanged value.
        changed = std::abs(v - presentValue) >= increment && v != presentValue;
        presentValue = v;
    }
    if (changed) {
        notifyCovSubscribers();
    }
}

double TestCovObject::getPresentValue() const {
    std::lock_guard lock(objectMutex);
    return presentValue;
}

std::vector<int> TestCovObject::sendResults() const {
    std::lock_guard lock(objectMutex);
    return results;
}

// values needs room for two entries; the return value is the number filled.
uint16_t TestCovObject::covValues(CovPropertyValue *values) {
    const uint32_t id = getObjectIdentifier();
    const StatusFlags flags = getStatusFlags();
    std::lock_guard lock(objectMutex);
    values[0] = CovPropertyValue{id, 85, 0xFFFFFFFF, {}};
    values[0].value.datatype = 5;  // double
    values[0].value.value.d = presentValue;
    values[1] = CovPropertyValue{id, 111, 0xFFFFFFFF, {}};
    values[1].value.datatype = 8;  // bit string, four bits
    values[1].value.length = 4;
    // The four flag bits sit in the first octet, with length 4 giving the bit count.
    values[1].value.value.octets[0] = flags;
    return 2;
}

void TestCovObject::covSent(int result) {
    std::lock_guard lock(objectMutex);
    results.push_back(result);
}
