#include "bacnet/stack/stack.h"

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/clock.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/notify.h"
#include "bacnet/stack/npdu.h"
#include "bacnet/stack/packet.h"
#include "bacnet/stack/segment.h"
#include "bacnet/stack/tsm.h"

std::atomic<uint8_t> stackInitiationDisabled{0};

namespace {

uint8_t stackStopped = 0;
uint32_t tickAccumulatorMs = 0;
DeviceRecord deviceRecord;
std::atomic<uint32_t> apduTimeoutMs{10000};
std::atomic<uint32_t> segmentTimeoutMs{30000};
std::atomic<uint32_t> rootInstance{0};
std::atomic<uint8_t> proposedWindowSize{1};
std::atomic<uint8_t> segmentationSupported{1};

// Publishes the record's values that other threads read.
void publishRecord() {
    apduTimeoutMs = deviceRecord.apduTimeoutMs;
    rootInstance = objectIdInstance(deviceRecord.instance);
    segmentTimeoutMs = deviceRecord.apduSegmentTimeoutMs;
    proposedWindowSize = deviceRecord.proposedWindowSize;
    segmentationSupported = deviceRecord.segmentationSupported;
}

// The application's stack lock, released on every way out.
struct StackLock {
    StackLock() { appStackLock(); }
    ~StackLock() { appStackUnlock(); }
    StackLock(const StackLock &) = delete;
    StackLock &operator=(const StackLock &) = delete;
};

void clearTables() {
    tsmReset();
    bindingReset();
    segReset();
    svcWhoIsReset();
    for (auto &queue : npduQueues) {
        queueClear(&queue);
    }
    queueClear(&apduQueue);
}

}  // namespace

DeviceRecord &stackDevice() {
    return deviceRecord;
}

uint32_t stackApduTimeoutMs() {
    return apduTimeoutMs;
}
uint32_t stackRootInstance() {
    return rootInstance;
}
uint32_t stackSegmentTimeoutMs() {
    return segmentTimeoutMs;
}
uint8_t stackProposedWindowSize() {
    return proposedWindowSize;
}
uint8_t stackSegmentationSupported() {
    return segmentationSupported;
}

bool stackInit(uint8_t port) {
    svcInstallEventLogEncoder();
    clearTables();
    poolInit();
    deviceRecord = DeviceRecord{};
    appFillDeviceRecord(&deviceRecord);
    publishRecord();
    // A device's communication state outlives a restart of the stack, but
    // not the device: the virtual devices rebuilt since keep theirs.
    dccForgetGone();
    bool started = datalinkStart(port, &deviceRecord);
    routerReset();
    if (started) {
        routerStart();
    }
    tickAccumulatorMs = 0;
    stackTimeRestart();
    stackStopped = 0;
    return started;
}

void stackShutdown() {
    StackLock lock;
    stackStopped = 1;
    datalinkCloseAll();
    clearTables();
    apduReset();
}

void stackTick(uint32_t elapsedMs) {
    // The time is the clock's when the runtime measured it, not when the
    // lock came: a wait for the lock belongs to the next tick.
    stackTimeAdvance(elapsedMs);
    StackLock lock;
    if (stackStopped) {
        return;
    }
    // The timers that count seconds count each from its own arming; the
    // table clean-up runs once for each whole second elapsed, the excess
    // below a second counting towards the next.
    routerTick();
    datalinkSecond();
    tickAccumulatorMs += elapsedMs % 1000;
    if (tickAccumulatorMs >= 1000 || elapsedMs >= 1000) {
        tickAccumulatorMs %= 1000;
        dccForgetGone();
    }
    datalinkPoll(elapsedMs);
    dccCountDown();
    tsmTick(deviceRecord.apduRetries);
    segTick(deviceRecord.apduRetries);
    bindingTick(elapsedMs);
    svcWhoIsTick();
}

void stackProcess() {
    StackLock lock;
    if (stackStopped) {
        return;
    }
    // Everything the datalinks took in this cycle, so that nothing waits
    // behind what came before it for cycles on end; the segmentation step
    // runs at least once, for the windows its timers made due. Each step
    // takes at least one packet off the queues, and they never hold more
    // than the pool, which bounds the loop.
    int step = 0;
    do {
        npduProcess();
        apduHandle();
        segProcess();
    } while (++step < kPoolPackets && queuedPackets() != 0);
}

uint8_t stackActivePort() {
    return datalinkActivePort();
}

void stackRefreshDevice() {
    // The router's learned numbers and the database revision the stack
    // counts survive a refill.
    uint32_t revision = deviceRecord.databaseRevision;
    uint16_t bipNetwork = deviceRecord.bipNetwork;
    uint8_t bipLearned = deviceRecord.bipNetworkLearned;
    uint16_t mstpNetwork = deviceRecord.mstpNetwork;
    uint8_t mstpLearned = deviceRecord.mstpNetworkLearned;
    appFillDeviceRecord(&deviceRecord);
    publishRecord();
    if (deviceRecord.databaseRevision < revision) {
        deviceRecord.databaseRevision = revision;
    }
    if (bipLearned) {
        deviceRecord.bipNetwork = bipNetwork;
        deviceRecord.bipNetworkLearned = 1;
    }
    if (mstpLearned) {
        deviceRecord.mstpNetwork = mstpNetwork;
        deviceRecord.mstpNetworkLearned = 1;
    }
}
