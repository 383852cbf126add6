// DeviceCommunicationControl and ReinitializeDevice, and the communication
// state of each device they act on.

#include "bacnet/stack/device_control.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/clock.h"
#include "bacnet/stack/stack.h"
#include "codec/reader.h"

namespace {

// A restricted device: disabled or with its initiation disabled, for the
// time left (0: until lifted).
struct Restriction {
    int32_t device;  // -1 the root
    uint8_t state;
    int64_t leftMs;
    StackTimerMark counted;
};

std::mutex tableMutex;
// One entry per restricted device, the root's included.
std::vector<Restriction> restrictions;

// The key of a device: -1 for the root by either of its names.
int32_t keyOf(int32_t device) {
    return device < 0 || static_cast<uint32_t>(device) == stackRootInstance() ? -1 : device;
}

// The entry of a device, or null. Under tableMutex.
Restriction *find(int32_t key) {
    for (Restriction &r : restrictions) {
        if (r.device == key) {
            return &r;
        }
    }
    return nullptr;
}

uint8_t stateOf(int32_t device) {
    std::lock_guard<std::mutex> lock(tableMutex);
    const Restriction *r = find(keyOf(device));
    return r != nullptr ? r->state : static_cast<uint8_t>(kDccEnable);
}

}  // namespace

bool dccCommunicates(int32_t device) {
    return stateOf(device) != kDccDisable;
}

bool dccInitiates(int32_t device) {
    return stackInitiationDisabled == 0 && stateOf(device) == kDccEnable;
}

bool dccAnyCommunicates() {
    if (dccCommunicates(-1)) {
        return true;
    }
    for (int32_t v = vdevNext(-1); v >= 0; v = vdevNext(v)) {
        if (dccCommunicates(v)) {
            return true;
        }
    }
    return false;
}

uint8_t dccState(int32_t device) {
    return stateOf(device);
}

int64_t dccTimeLeftMs(int32_t device) {
    std::lock_guard<std::mutex> lock(tableMutex);
    const Restriction *r = find(keyOf(device));
    return r != nullptr ? r->leftMs : 0;
}

void dccApply(int32_t device, uint8_t state, int64_t durationMs) {
    if (state != kDccEnable && state != kDccDisable && state != kDccDisableInitiation) {
        return;
    }
    const int32_t key = keyOf(device);
    std::lock_guard<std::mutex> lock(tableMutex);
    Restriction *r = find(key);
    if (state == kDccEnable) {
        if (r != nullptr) {
            *r = restrictions.back();
            restrictions.pop_back();
        }
        return;
    }
    const int64_t left = durationMs > 0 ? durationMs : 0;
    Restriction made{key, state, left, {}};
    made.counted.arm();
    if (r != nullptr) {
        *r = made;
    } else {
        restrictions.push_back(made);
    }
}

void dccTick(uint32_t elapsedMs) {
    stackTimeAdvance(elapsedMs);
    dccCountDown();
}

void dccCountDown() {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (size_t i = 0; i < restrictions.size();) {
        Restriction &r = restrictions[i];
        if (r.leftMs > 0 && (r.leftMs -= r.counted.take()) <= 0) {
            r = restrictions.back();
            restrictions.pop_back();
        } else {
            ++i;
        }
    }
}

void dccForgetGone() {
    std::vector<int32_t> devices;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (const Restriction &r : restrictions) {
            if (r.device >= 0) {
                devices.push_back(r.device);
            }
        }
    }
    // The application is asked without the lock held. A device that is
    // only not served now (a start without the meter's mapping) keeps its
    // restriction: it comes back restricted, for what remains of the time.
    std::vector<int32_t> gone;
    for (int32_t device : devices) {
        if (keyOf(device) == -1 || vdevGone(device)) {
            gone.push_back(device);
        }
    }
    std::lock_guard<std::mutex> lock(tableMutex);
    for (int32_t device : gone) {
        if (Restriction *r = find(device)) {
            *r = restrictions.back();
            restrictions.pop_back();
        }
    }
}

size_t dccRestrictedCount() {
    std::lock_guard<std::mutex> lock(tableMutex);
    return restrictions.size();
}

void dccResetAll() {
    std::lock_guard<std::mutex> lock(tableMutex);
    restrictions.clear();
}

namespace {

// The longest passwords the services take.
constexpr uint32_t kDccPasswordMax = 64;
constexpr uint32_t kReinitializePasswordMax = 20;

constexpr uint32_t kReinitializeStateMax = 6;  // activate-changes
constexpr uint32_t kReinitializeWarmstart = 1;

constexpr PackedError kErrPasswordFailure = errMake(kErrorClassSecurity, kErrorCodePasswordFailure);

// The optional password with context tag number, the last parameter of the
// request. False for a malformed or too long one (the request is rejected).
template <size_t N>
bool readPassword(codec::Reader r, uint8_t number, CharStringStore<N> *password, bool *present) {
    *present = r.p < r.end;
    return r.p >= r.end || (codec::ctxCharString(r, number, &password->str, N) == 0 && r.p == r.end);
}

}  // namespace

void svcHandleDeviceCommunicationControl(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                                         uint8_t invokeId) {
    codec::Reader r{data, data + length};
    int64_t durationMs = 0;
    if (codec::atCtx(r, kDccDuration)) {
        uint32_t minutes = 0;
        if (codec::ctxParam(r, kDccDuration, &minutes) != 0 || minutes > 0xFFFF) {
            apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            return;
        }
        durationMs = int64_t{minutes} * 60000;
    }
    uint32_t state = 0;
    if (codec::ctxParam(r, kDccEnableDisable, &state) != 0) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    CharStringStore<kDccPasswordMax> password;
    bool hasPassword = false;
    if (!readPassword(r, kDccPassword, &password, &hasPassword)) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    // The application's interface takes the duration in 32 bits: the longest
    // duration, 65535 minutes, is about 3.9e9 ms and fits unsigned.
    PackedError e = appDeviceCommunicationControl(device, static_cast<uint8_t>(state),
                                                  static_cast<uint32_t>(durationMs),
                                                  hasPassword ? &password.str : nullptr);
    if (e == kErrPasswordFailure) {
        apduSendError(packet, invokeId, kSvcDeviceCommunicationControl, kErrorClassSecurity,
                      kErrorCodePasswordFailure);
        appSyslog(3, "Received BACnet DCC, password check failure");
        return;
    }
    if (state != kDccEnable && state != kDccDisable && state != kDccDisableInitiation) {
        apduSendReject(packet, invokeId, kRejectReasonUndefinedEnumeration);
        return;
    }
    // Only the device addressed: the root and the other virtual devices go on.
    dccApply(device, static_cast<uint8_t>(state), durationMs);
    apduSendSimpleAck(packet, invokeId, kSvcDeviceCommunicationControl);
    const bool enabled = state != kDccDisable;
    char line[128];
    std::snprintf(line, sizeof line,
                  "Rcv'd DCC mode = %ld, Enable = %s, Disable = %s, Disable-Initiation = %s",
                  static_cast<long>(state), enabled ? "TRUE" : "FALSE", enabled ? "FALSE" : "TRUE",
                  state != kDccEnable ? "TRUE" : "FALSE");
    appSyslog(3, line);
}

void svcHandleReinitializeDevice(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                                 uint8_t invokeId) {
    codec::Reader r{data, data + length};
    uint32_t state = 0;
    if (codec::ctxParam(r, kReinitializeState, &state) != 0) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    if (state > kReinitializeStateMax) {
        apduSendReject(packet, invokeId, kRejectReasonParameterOutOfRange);
        return;
    }
    if (state > kReinitializeWarmstart && dccState(device) != kDccEnable) {
        apduSendError(packet, invokeId, kSvcReinitializeDevice, kErrorClassServices,
                      kErrorCodeCommunicationDisabled);
        return;
    }
    CharStringStore<kReinitializePasswordMax> password;
    bool hasPassword = false;
    if (!readPassword(r, kReinitializePassword, &password, &hasPassword)) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    PackedError e = appReinitializeDevice(device, state, hasPassword ? &password.str : nullptr);
    uint32_t c = errGetClass(e);
    if (e == 0) {
        // A successful reinitialisation lifts the device's
        // DeviceCommunicationControl. The root's restarts the whole program,
        // every load device with it, while the table outlives the restart: a
        // load device disabled without a duration would stay deaf for good.
        if (keyOf(device) == -1) {
            dccResetAll();
        } else {
            dccApply(device, kDccEnable, 0);
        }
        apduSendSimpleAck(packet, invokeId, kSvcReinitializeDevice);
        appReinitializeDone();
    } else if (c == kClassReject) {
        apduSendReject(packet, invokeId, static_cast<uint8_t>(errGetCode(e)));
    } else if (c == kClassAbort) {
        apduSendAbort(packet, invokeId, static_cast<uint8_t>(errGetCode(e)));
    } else if (c > kClassNoReply) {
        apduSendError(packet, invokeId, kSvcReinitializeDevice, 0, 0);
    } else if (e != kNoReply) {
        apduSendError(packet, invokeId, kSvcReinitializeDevice, c, errGetCode(e));
    }
}
