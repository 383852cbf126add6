/*
 * Stands in for the stack's send services and the program's services. Each send records its
 * arguments and answers with the next programmed result. The program services, installed when the
 * binary starts, keep log lines and relay states. A test calls reset, then optionally
 * programResults and setApduTimeout, runs the code under test, and reads copies of the records
 * through covCalls, eventCalls, logLines, relayCalls or logTexts. All records and the result queue
 * share one mutex, and results are consumed one per send in order.
 */
#include "fake_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "bacnet/stack/tsm.h"
#include "device/config.h"
#include "device/program_services.h"

namespace {

// Guards every record vector and the result queue; apduTimeout is atomic instead, so
// stackApduTimeoutMs takes no lock.
std::mutex mutex;
std::deque<int> results;
std::vector<RecordedCov> covs;
std::vector<RecordedEvent> events;
std::vector<RecordedLog> logs;
std::vector<RecordedRelay> relays;
std::atomic<uint32_t> apduTimeout{10000};

// Callers already hold mutex. Example: after programResults({0, 5}), three sends get 0, then 5,
// then 256, and 256 again for every later send.
int nextResult() {
    if (results.empty()) {
        return 256;
    }
    const int r = results.front();
    results.pop_front();
    return r;
}

// Callers already hold mutex. A null values or text clears its has flag and leaves the field
// defaulted; data has no flag, so a null data just leaves event.data default-constructed.
void recordEvent(RecordedEvent event, const EventNotificationData *data, const EventValues *values,
                 const CharString *text) {
    if (data != nullptr) {
        event.data = *data;
    }
    event.hasValues = values != nullptr;
    if (values != nullptr) {
        event.values = *values;
    }
    event.hasText = text != nullptr;
    if (text != nullptr) {
        // Copies exactly length characters from chars(), so the recorded text does not depend on a
        // terminator.
        event.text.assign(text->chars(), text->length);
    }
    events.push_back(event);
}

}  // namespace

uint32_t stackApduTimeoutMs() {
    return apduTimeout.load();
}

int svcSendCovNotification(int32_t device, CovSubscriber *subscriber) {
    std::lock_guard lock(mutex);
    // The subscriber is copied by value, and the values it points at are copied into call.values.
    RecordedCov call{device, *subscriber, {}};
    if (subscriber->values != nullptr) {
        call.values.assign(subscriber->values, subscriber->values + subscriber->valueCount);
    }
    // The record keeps no pointer into the caller's array; tests read the values from call.values
    // instead.
    call.subscriber.values = nullptr;
    covs.push_back(call);
    return nextResult();
}

// The recipient lists' names reach no address binding here.
void bindingNamesChange(const uint32_t *, size_t, const uint32_t *, size_t) {}

int svcSendEventNotification(int32_t device, int32_t recipient, const EventNotificationData *data,
                             const EventValues *values, const CharString *text) {
    std::lock_guard lock(mutex);
    RecordedEvent event;
    event.device = device;
    event.recipient = recipient;
    event.toAddress = false;
    recordEvent(event, data, values, text);
    return nextResult();
}

int svcSendEventNotificationToAddress(int32_t device, const BACnetAddress *recipient,
                                      const EventNotificationData *data, const EventValues *values,
                                      const CharString *text) {
    std::lock_guard lock(mutex);
    RecordedEvent event;
    event.device = device;
    // A send to an address has no recipient number, so 0 fills it and toAddress tells the two
    // kinds of send apart.
    event.recipient = 0;
    event.toAddress = true;
    if (recipient != nullptr) {
        event.address = *recipient;
    }
    recordEvent(event, data, values, text);
    return nextResult();
}

namespace {

// What the program provides, as the objects see it: the lines kept as the
// program's logger would write them (debug lines never), the relays kept,
// the datalink and the base instance those of the configuration records.
void keepLine(void *, int level, const std::string &text) {
    // Levels 7 and above are dropped before taking the lock.
    if (level >= 7) {
        return;
    }
    std::lock_guard lock(mutex);
    logs.push_back({level, text});
}

void keepRelay(void *, int alarmId, int state) {
    std::lock_guard lock(mutex);
    // events.size() stores how many event notifications came before this relay change, so a test
    // can order relays against events.
    relays.push_back({alarmId, state, events.size()});
}

uint32_t configuredDatalink(void *) { return communicationConfig.getDatalinkType(); }
uint32_t configuredBaseInstance(void *) { return communicationConfig.getBaseInstance(); }

// Runs during static initialization, before main and so before any test; the bool exists only to
// force the lambda to run.
[[maybe_unused]] const bool servicesInstalled = [] {
    ProgramServices services;
    services.log = keepLine;
    services.relayAlarmState = keepRelay;
    services.datalinkType = configuredDatalink;
    services.baseInstance = configuredBaseInstance;
    programSetServices(services);
    return true;
}();

}  // namespace

namespace fake_stack {

void reset() {
    std::lock_guard lock(mutex);
    results.clear();
    // Restores the default timeout as well, so a test's setApduTimeout does not leak into the next
    // one.
    apduTimeout.store(10000);
    covs.clear();
    events.clear();
    logs.clear();
    relays.clear();
}

void setApduTimeout(uint32_t ms) {
    apduTimeout.store(ms);
}

void programResults(const std::vector<int> &r) {
    std::lock_guard lock(mutex);
    results.assign(r.begin(), r.end());
}

std::vector<RecordedCov> covCalls() {
    std::lock_guard lock(mutex);
    return covs;
}

std::vector<RecordedEvent> eventCalls() {
    std::lock_guard lock(mutex);
    return events;
}

std::vector<RecordedLog> logLines() {
    std::lock_guard lock(mutex);
    return logs;
}

std::vector<RecordedRelay> relayCalls() {
    std::lock_guard lock(mutex);
    return relays;
}

// Filters a copy taken through logLines, so the lock is held only while copying.
std::vector<std::string> logTexts(int level) {
    std::vector<std::string> out;
    for (const auto &line : logLines()) {
        if (line.level == level) {
            out.push_back(line.text);
        }
    }
    return out;
}

}  // namespace fake_stack
