/*
 * Two BACnet value objects, a binary one and a multi-state one, each holding a present value and a
 * configured value behind the object's mutex. Both constructors go through startValueObject for
 * the shared properties. Both copy the configured value back into the present value when the
 * object returns to service. Saving and loading go through the state-file helpers with only the
 * common keys.
 */
#include "objects/binary_value.h"
#include "objects/state_file.h"
#include "objects/multi_state_value.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

// The value classes start in service, with event detection off and normal.
void startValueObject(BACnetObject &o, uint32_t instance, const std::string &name, uint16_t type) {
    o.setInstance(instance);
    o.setObjectName(name);
    o.setObjectType(type);
    o.setOutOfService(false);
    o.setEventDetectionEnable(false);
    o.setEventState(kEventStateNormal);
    o.setEventStateNormal();
    for (uint8_t i = 0; i < 3; ++i) {
        o.setEventMessageText("", i);
    }
}

}  // namespace

// Both classes keep the same two keys; the name is checked but not applied.
StateApply BACnetObject::readCommonKeys(const JsonItem &member) {
    requireKey(member, "object-name");
    requireKey(member, "out-of-service");
    // The flag is parsed now but reaches the object only when the caller runs the returned
    // callable, so reading and applying are separate steps.
    const bool outOfService = stateFileTrue(member.requireChild("out-of-service").getText());
    return [this, outOfService] { setOutOfService(outOfService); };
}

// ---- BinaryValue ----

BinaryValue::BinaryValue(uint32_t instance, const std::string &name, const std::string &inactive,
                         const std::string &active)
    : inactiveText(inactive), activeText(active) {
    startValueObject(*this, instance, name, kObjBinaryValue);
}

void BinaryValue::setInactiveText(const std::string &text) {
    Lock lock(objectMutex);
    inactiveText = text;
}

void BinaryValue::setActiveText(const std::string &text) {
    Lock lock(objectMutex);
    activeText = text;
}

std::string BinaryValue::getInactiveText() const {
    Lock lock(objectMutex);
    return inactiveText;
}

std::string BinaryValue::getActiveText() const {
    Lock lock(objectMutex);
    return activeText;
}

void BinaryValue::setPresentValue(uint32_t v) {
    Lock lock(objectMutex);
    presentValue = v;
}

uint32_t BinaryValue::getPresentValue() const {
    Lock lock(objectMutex);
    return presentValue;
}

void BinaryValue::setConfiguredValue(uint32_t v) {
    Lock lock(objectMutex);
    configuredValue = v;
    // The present value follows under the same lock, so no reader sees the two apart.
    presentValue = v;
}

void BinaryValue::onOutOfServiceChange() {
    // Only the return to service acts: a present value written while out of service is replaced by
    // the configured one.
    if (!isOutOfService()) {
        Lock lock(objectMutex);
        presentValue = configuredValue;
    }
}

bool BinaryValue::saveConfig(const std::string &directory) {
    JsonItem member(JsonItemType::Object);
    writeCommonKeys(member, true);
    return writeStateFile(directory, kKindBinaryValue, member);
}

bool BinaryValue::loadConfig(const std::string &directory) {
    return readStateFile(directory, kKindBinaryValue, [this](const JsonItem &m) { return readCommonKeys(m); });
}

// ---- MultiStateValue ----

MultiStateValue::MultiStateValue(uint32_t instance, const std::string &name, uint32_t) {
    startValueObject(*this, instance, name, kObjMultiStateValue);
}

size_t MultiStateValue::addStateText(const std::string &text, uint8_t position) {
    // A position equal to the size appends; a larger one changes nothing and returns the current
    // size.
    if (position > stateTexts.size()) {
        return stateTexts.size();
    }
    // The first text added makes 1 both the present and the configured value.
    if (stateTexts.empty()) {
        Lock lock(objectMutex);
        presentValue = 1;
        configuredValue = 1;
    }
    stateTexts.insert(stateTexts.begin() + position, text);
    return stateTexts.size();
}

uint32_t MultiStateValue::getNumberOfStates() const {
    // Entry 0 is not counted, matching writePresentValue, which accepts only 1 .. size - 1: three
    // texts give two states.
    return stateTexts.empty() ? 0 : static_cast<uint32_t>(stateTexts.size() - 1);
}

std::string MultiStateValue::getStateText(uint8_t n) const {
    return n < stateTexts.size() ? stateTexts[n] : std::string();
}

PackedError MultiStateValue::writePresentValue(uint32_t v) {
    if (v == 0 || v >= stateTexts.size()) {
        return errMake(kErrorClassProperty, kErrorCodeValueOutOfRange);
    }
    Lock lock(objectMutex);
    presentValue = v;
    return kErrorNone;
}

uint32_t MultiStateValue::getPresentValue() const {
    Lock lock(objectMutex);
    return presentValue;
}

PackedError MultiStateValue::setConfiguredValue(uint32_t v) {
    // On a rejected value the present value stays, the configured value is set to it anyway, and
    // the error is still returned; with three texts, v = 3 fails and both keep the old present
    // value.
    const PackedError e = writePresentValue(v);
    Lock lock(objectMutex);
    configuredValue = presentValue;
    return e;
}

void MultiStateValue::onOutOfServiceChange() {
    if (!isOutOfService()) {
        Lock lock(objectMutex);
        presentValue = configuredValue;
    }
}

bool MultiStateValue::saveConfig(const std::string &directory) {
    JsonItem member(JsonItemType::Object);
    writeCommonKeys(member, true);
    return writeStateFile(directory, kKindMultiStateValue, member);
}

bool MultiStateValue::loadConfig(const std::string &directory) {
    return readStateFile(directory, kKindMultiStateValue, [this](const JsonItem &m) { return readCommonKeys(m); });
}
