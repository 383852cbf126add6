/*
 * Keeps a notification class's priorities, ack-required bits and recipient list, and saves and
 * loads them as the class's state file. The recipient list is kept sorted by destination image
 * with duplicates merged and at most five entries. Each change to it happens under recipientMutex
 * and passes the old and new lists to tellNames, so the stack's address bindings learn which
 * devices are named. Loading first parses and checks the whole file, throwing
 * std::invalid_argument on a missing key or wrong size. It then returns an apply step that merges
 * the loaded recipients into the current list and sets the priorities. readRecipient and
 * recipientItem are the two sides of one entry's layout, with parseMacAddress and formatMacAddress
 * carrying the MAC text.
 */
#include "objects/notification_class.h"
#include "objects/state_file.h"

#include "bacnet/stack/tsm.h"
#include "device/program_services.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

using Lock = std::lock_guard<std::mutex>;

// Every field starts at zero, so whatever a reader does not set stays 0: a file entry without
// "process" keeps process id 0, and a device recipient keeps an all-zero MAC.
BACnetDestination zeroDestination() {
    BACnetDestination d;
    std::memset(&d, 0, sizeof d);
    return d;
}

// Refuses the file unless the key is present and is an array of exactly size elements; "validdays"
// with six entries, for example, throws "validdays not correct size".
const JsonItem &requireArray(const JsonItem &object, const char *key, size_t size) {
    if (object.findChild(key) == object.end()) {
        throw std::invalid_argument(std::string(key) + " not found");
    }
    const JsonItem &array = object.requireChild(key);
    if (array.getType() != JsonItemType::Array || array.getSize() != size) {
        throw std::invalid_argument(std::string(key) + " not correct size");
    }
    return array;
}

// The presence check comes first so that a missing key gives the same "not found" message as
// requireArray.
const JsonItem &requireChildKey(const JsonItem &object, const char *key) {
    if (object.findChild(key) == object.end()) {
        throw std::invalid_argument(std::string(key) + " not found");
    }
    return object.requireChild(key);
}

// A number of the file as the low 32 bits of its whole part. One that no
// 64-bit integer holds (or not a number) refuses the file: converting it
// would be undefined.
uint32_t unsignedOf(const JsonItem &item) {
    const double d = item.toDouble();
    // The negated test also refuses NaN, since every comparison with it is false. Inside the range
    // the whole part is truncated to 64 bits and then to its low 32: 4294967301 gives 5, and -1
    // gives 0xFFFFFFFF.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
        throw std::invalid_argument(item.getText() + " out of range");
    }
    return static_cast<uint32_t>(static_cast<int64_t>(d));
}

// Each element keeps only its low 8 bits, with no range check: 300 becomes 44.
BACnetTime timeOf(const JsonItem &array) {
    return BACnetTime{static_cast<uint8_t>(array.requireChildAt(0).toInteger()),
                      static_cast<uint8_t>(array.requireChildAt(1).toInteger()),
                      static_cast<uint8_t>(array.requireChildAt(2).toInteger()),
                      static_cast<uint8_t>(array.requireChildAt(3).toInteger())};
}

// Writes the four numbers in the order timeOf reads them back: hour, minute, second, hundredths.
JsonItem timeItem(const char *name, const BACnetTime &t) {
    JsonItem array(JsonItemType::Array);
    array.setName(name);
    for (const uint8_t v : {t.hour, t.minute, t.second, t.hundredths}) {
        array.appendChild(JsonItem("", static_cast<unsigned int>(v)));
    }
    return array;
}

// A "device" key makes a device recipient; without it, "addr" must be present. Array element i
// sets bit 0x80 >> i, so the first valid day is 0x80 and the seventh is 0x02, and the three
// transitions land on 0x80, 0x40 and 0x20.
BACnetDestination readRecipient(const JsonItem &entry) {
    BACnetDestination d = zeroDestination();
    if (entry.findChild("device") != entry.end()) {
        d.recipient.choice = kRecipientDevice;
        const uint32_t instance = unsignedOf(entry.requireChild("device"));
        // A larger number is no device instance: it would spill into the
        // identifier's type bits.
        if (instance > kMaxInstance) {
            throw std::invalid_argument("device " + std::to_string(instance) + " out of range");
        }
        d.recipient.device = objectIdMake(kObjDevice, instance);
    } else {
        const JsonItem &addr = requireChildKey(entry, "addr");
        d.recipient.choice = kRecipientAddress;
        d.recipient.network = static_cast<uint16_t>(unsignedOf(requireChildKey(addr, "net")));
        const uint32_t length = unsignedOf(requireChildKey(addr, "maclen"));
        // The length is checked against kMaxMac before any MAC text is read.
        if (length > kMaxMac) {
            throw std::invalid_argument("maclen " + std::to_string(length) + " out of range");
        }
        d.recipient.macLength = static_cast<uint16_t>(length);
        const std::string mac = requireChildKey(addr, "mac").getText();
        // A maclen of 0 ignores the mac text. Otherwise parseMacAddress throws std::runtime_error,
        // not std::invalid_argument, when the text does not have exactly length fields.
        if (length > 0) {
            const auto octets = NotificationClass::parseMacAddress(mac, length);
            std::copy(octets.begin(), octets.begin() + length, d.recipient.mac);
        }
    }
    // Recipients saved before the process identifier was kept get 0.
    if (entry.findChild("process") != entry.end()) {
        d.processId = unsignedOf(entry.requireChild("process"));
    }
    // Only the text "true" sets the flag; a missing key refuses the whole entry.
    d.issueConfirmed = stateFileTrue(requireChildKey(entry, "confirmed").getText()) ? 1 : 0;
    const JsonItem &days = requireArray(entry, "validdays", 7);
    for (size_t i = 0; i < 7; ++i) {
        if (stateFileTrue(days.requireChildAt(i).getText())) {
            d.validDays |= static_cast<uint8_t>(0x80 >> i);
        }
    }
    const JsonItem &transitions = requireArray(entry, "transitions", 3);
    for (size_t i = 0; i < 3; ++i) {
        if (stateFileTrue(transitions.requireChildAt(i).getText())) {
            d.transitions |= static_cast<uint8_t>(0x80 >> i);
        }
    }
    d.from = timeOf(requireArray(entry, "fromtime", 4));
    d.to = timeOf(requireArray(entry, "totime", 4));
    return d;
}

// Writes the keys readRecipient reads. "process" is always written, and "mac" is empty for a zero
// MAC length. The order of keys does not matter, since the reader looks each one up by name.
JsonItem recipientItem(const BACnetDestination &d) {
    JsonItem entry(JsonItemType::Object);
    if (d.recipient.choice == kRecipientDevice) {
        entry.appendChild(JsonItem("device", objectIdInstance(d.recipient.device)));
    } else {
        JsonItem addr(JsonItemType::Object);
        addr.setName("addr");
        addr.appendChild(JsonItem("net", static_cast<unsigned int>(d.recipient.network)));
        addr.appendChild(JsonItem("maclen", static_cast<unsigned int>(d.recipient.macLength)));
        addr.appendChild(JsonItem("mac", NotificationClass::formatMacAddress(d)));
        entry.appendChild(addr);
    }
    entry.appendChild(JsonItem("process", d.processId));
    entry.appendChild(JsonItem("confirmed", d.issueConfirmed != 0));
    JsonItem transitions(JsonItemType::Array);
    transitions.setName("transitions");
    for (int i = 0; i < 3; ++i) {
        transitions.appendChild(JsonItem("", (d.transitions & (0x80 >> i)) != 0));
    }
    entry.appendChild(transitions);
    JsonItem days(JsonItemType::Array);
    days.setName("validdays");
    for (int i = 0; i < 7; ++i) {
        days.appendChild(JsonItem("", (d.validDays & (0x80 >> i)) != 0));
    }
    entry.appendChild(days);
    entry.appendChild(timeItem("fromtime", d.from));
    entry.appendChild(timeItem("totime", d.to));
    return entry;
}

}  // namespace

// Priorities start at kDefaultPriority, ack-required bits at 0, and the recipient list empty.
NotificationClass::NotificationClass(uint32_t instance, const std::string &name, uint32_t number)
    : classNumber(number) {
    setInstance(instance);
    setObjectName(name);
    setObjectType(kObjNotificationClass);
}

// Taking the lock and passing an empty list tells the bindings that every listed device is no
// longer named.
NotificationClass::~NotificationClass() {
    Lock lock(recipientMutex);
    tellNames(recipientList, {});
}

// Only device recipients count; address recipients are skipped. A device listed twice with
// different settings appears twice. When neither list names a device, the bindings are not called
// at all.
void NotificationClass::tellNames(const std::vector<BACnetDestination> &before,
                                  const std::vector<BACnetDestination> &after) {
    const auto devices = [](const std::vector<BACnetDestination> &list) {
        std::vector<uint32_t> out;
        for (const BACnetDestination &d : list) {
            if (d.recipient.choice == kRecipientDevice) {
                out.push_back(objectIdInstance(d.recipient.device));
            }
        }
        return out;
    };
    const std::vector<uint32_t> was = devices(before);
    const std::vector<uint32_t> is = devices(after);
    if (!was.empty() || !is.empty()) {
        bindingNamesChange(was.data(), was.size(), is.data(), is.size());
    }
}

void NotificationClass::setClassNumber(uint32_t v) {
    Lock lock(recipientMutex);
    classNumber = v;
}

uint32_t NotificationClass::getClassNumber() const {
    Lock lock(recipientMutex);
    return classNumber;
}

PackedError NotificationClass::setPriority(uint32_t value, uint32_t index) {
    // The index is checked before the value, and nothing is stored on refusal: value 256 at index
    // 0 answers 0x20025 and the priority stays as it was.
    if (index > 2 || value >= 256) {
        return errMake(kErrorClassProperty, kErrorCodeValueOutOfRange);
    }
    Lock lock(recipientMutex);
    priorities[index] = value;
    return kErrorNone;
}

// 256 is a value no stored priority can hold, since setPriority refuses it.
uint32_t NotificationClass::getPriority(uint32_t index) const {
    if (index > 2) {
        return 256;
    }
    Lock lock(recipientMutex);
    return priorities[index];
}

void NotificationClass::setAckRequiredToOffnormal(bool v) {
    Lock lock(recipientMutex);
    // Ack-required uses the low bits 0x01, 0x02 and 0x04, unlike the kTransitionTo* constants,
    // which use the top bits.
    ackRequired = v ? (ackRequired | 0x01) : (ackRequired & ~0x01);
}

void NotificationClass::setAckRequiredToFault(bool v) {
    Lock lock(recipientMutex);
    ackRequired = v ? (ackRequired | 0x02) : (ackRequired & ~0x02);
}

void NotificationClass::setAckRequiredToNormal(bool v) {
    Lock lock(recipientMutex);
    ackRequired = v ? (ackRequired | 0x04) : (ackRequired & ~0x04);
}

uint8_t NotificationClass::getAckRequired() const {
    Lock lock(recipientMutex);
    return ackRequired;
}

bool NotificationClass::isAckRequiredToOffnormal() const {
    return (getAckRequired() & 0x01) != 0;
}

bool NotificationClass::isAckRequiredToFault() const {
    return (getAckRequired() & 0x02) != 0;
}

bool NotificationClass::isAckRequiredToNormal() const {
    return (getAckRequired() & 0x04) != 0;
}

// std::unique removes only adjacent duplicates, so the list must be sorted first; this relies on
// destinationLess and destinationEqual agreeing on the image.
void NotificationClass::normalize(std::vector<BACnetDestination> &list) {
    std::sort(list.begin(), list.end(), destinationLess);
    list.erase(std::unique(list.begin(), list.end(), destinationEqual), list.end());
}

// The size check comes before the merge, so with five listed, even a duplicate of a listed
// recipient is refused. With fewer listed, a duplicate merges and the size stays the same. The
// copy made before the change is what tellNames compares against.
bool NotificationClass::addRecipient(const BACnetDestination &destination) {
    Lock lock(recipientMutex);
    if (recipientList.size() >= kMaxRecipients) {
        return false;
    }
    const std::vector<BACnetDestination> before = recipientList;
    recipientList.push_back(destination);
    normalize(recipientList);
    tellNames(before, recipientList);
    return true;
}

// validDays 0xFE covers the seven day bits readRecipient sets (0x80 down to 0x02), and 0xE0 covers
// all three transitions. From-time stays 00:00:00.00 from the zeroing, and the MAC length stays 0.
BACnetDestination NotificationClass::broadcastRecipient() {
    BACnetDestination d = zeroDestination();
    d.validDays = 0xFE;
    d.transitions = 0xE0;
    d.to = BACnetTime{23, 59, 59, 99};
    d.recipient.choice = kRecipientAddress;
    d.recipient.network = 0xFFFF;
    return d;
}

// Answers true even when the list is full and addRecipient refused the entry.
bool NotificationClass::addDefaultRecipient() {
    addRecipient(broadcastRecipient());
    return true;
}

std::vector<BACnetDestination> NotificationClass::getRecipients() const {
    Lock lock(recipientMutex);
    return recipientList;
}

size_t NotificationClass::getRecipientCount() const {
    Lock lock(recipientMutex);
    return recipientList.size();
}

// Sorting and merging happen on a copy, outside the lock, and the size is checked after the merge:
// six entries that include one duplicate are accepted as five. After the swap, checked holds the
// old list, which is what tellNames compares against.
bool NotificationClass::replaceRecipients(const std::vector<BACnetDestination> &list) {
    std::vector<BACnetDestination> checked = list;
    normalize(checked);
    if (checked.size() > kMaxRecipients) {
        return false;
    }
    Lock lock(recipientMutex);
    recipientList.swap(checked);
    tellNames(checked, recipientList);
    return true;
}

// The length is clamped to kMaxMac; MAC octets 0x0A and 0xFF give "0a:ff".
std::string NotificationClass::formatMacAddress(const BACnetDestination &destination) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    const size_t length = std::min<size_t>(destination.recipient.macLength, kMaxMac);
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kHex[destination.recipient.mac[i] >> 4];
        text += kHex[destination.recipient.mac[i] & 0x0F];
    }
    return text;
}

// Fields are hex with one or two digits, matched case-insensitively: "a:0B" with length 2 gives
// 0x0A, 0x0B. Fewer fields than length, an empty field, or text left after the last field all
// throw.
std::array<uint8_t, 8> NotificationClass::parseMacAddress(const std::string &text, size_t length) {
    std::array<uint8_t, 8> octets{};
    const auto invalid = [&text] { return std::runtime_error(text + " is an invalid MAC address"); };
    if (length < 1 || length > octets.size()) {
        throw invalid();
    }
    size_t at = 0;
    for (size_t field = 0; field < length; ++field) {
        if (field > 0) {
            if (at >= text.size() || text[at] != ':') {
                throw invalid();
            }
            ++at;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Reading up to a third digit lets the check below refuse a three-digit field such as
        // "abc", instead of splitting it into two fields.
        while (at < text.size() && digits < 3 && std::isxdigit(static_cast<unsigned char>(text[at]))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
            ++at;
        }
        if (digits == 0 || digits > 2) {
            throw invalid();
        }
        octets[field] = static_cast<uint8_t>(value);
    }
    if (at != text.size()) {
        throw invalid();
    }
    return octets;
}

// Priorities and recipients are read through separate locked getters, so they are two reads rather
// than one snapshot. An empty recipient list writes no "recipient-list" key, and loading then
// takes the no-list path.
bool NotificationClass::saveConfig(const std::string &directory) {
    JsonItem member(JsonItemType::Object);
    writeCommonKeys(member, false);
    JsonItem priority(JsonItemType::Array);
    priority.setName("priority");
    for (uint32_t i = 0; i < 3; ++i) {
        priority.appendChild(JsonItem("", getPriority(i)));
    }
    member.appendChild(priority);
    const std::vector<BACnetDestination> recipients = getRecipients();
    if (!recipients.empty()) {
        JsonItem list(JsonItemType::Array);
        list.setName("recipient-list");
        for (const BACnetDestination &d : recipients) {
            list.appendChild(recipientItem(d));
        }
        member.appendChild(list);
    }
    return writeStateFile(directory, kKindNotificationClass, member);
}

// Everything that can throw happens while parsing. The returned step captures its values by copy
// and applies them only after the whole file has been checked.
bool NotificationClass::loadConfig(const std::string &directory) {
    const std::string file = stateFilePath(directory, kKindNotificationClass);
    return readStateFile(directory, kKindNotificationClass, [this, file](const JsonItem &member) -> StateApply {
        requireKey(member, "object-name");
        const JsonItem &priority = requireArray(member, "priority", 3);
        // A priority a write would refuse (not a whole number from 0 to
        // 255) keeps the class's own, with a line.
        uint32_t values[3];
        std::string refused[3];
        for (size_t i = 0; i < 3; ++i) {
            const JsonItem &item = priority.requireChildAt(i);
            const double v = item.toDouble();
            // Only a JSON number that is a whole number from 0 to 255 is taken: 12.5 is refused,
            // and the string "7" is refused and logged as "\"7\"". A refusal stores the marker
            // 256.
            if (item.getType() == JsonItemType::Number && v >= 0 && v <= 255 && v == static_cast<uint32_t>(v)) {
                values[i] = static_cast<uint32_t>(v);
            } else {
                values[i] = 256;
                refused[i] = item.getType() == JsonItemType::String ? "\"" + item.getText() + "\"" : item.getText();
            }
        }
        std::vector<BACnetDestination> loaded;
        const bool hasList = member.findChild("recipient-list") != member.end();
        if (hasList) {
            const JsonItem &list = member.requireChild("recipient-list");
            if (list.getType() != JsonItemType::Array) {
                throw std::invalid_argument("recipient-list not correct size");
            }
            for (size_t i = 0; i < list.getSize(); ++i) {
                loaded.push_back(readRecipient(list.requireChildAt(i)));
            }
        }
        // When the file has no list, the current recipients stay as they are, and a line is
        // logged.
        return [this, file, values, refused, loaded, hasList] {
            if (!hasList) {
                programLog(7, "Empty recipeient-list");
            }
            // Appended to the recipients already listed, as one step.
            std::vector<BACnetDestination> merged = getRecipients();
            for (const BACnetDestination &d : loaded) {
                if (merged.size() < kMaxRecipients) {
                    merged.push_back(d);
                    normalize(merged);
                }
            }
            replaceRecipients(merged);
            for (uint32_t i = 0; i < 3; ++i) {
                // setPriority refuses the marker 256, so that priority keeps its current value,
                // and the refused text and the kept value are logged.
                if (setPriority(values[i], i) != kErrorNone) {
                    programLog(3, "Refused priority " + refused[i] + " in " + file + ", keeping " +
                                      std::to_string(getPriority(i)));
                }
            }
        };
    });
}
