/*
 * Forwards each program* call through one installed table of callbacks, passing the table's
 * context as the callback's first argument. programSetServices copies a whole table in, and every
 * later call uses what it holds. When a callback is null, the call does nothing or returns a fixed
 * fallback: kNoLogin, kNotStored, 0, false or DeviceAnswers::Held.
 */
#include "device/program_services.h"

namespace {

ProgramServices installed;

// No answer at all from a login that nobody can check.
constexpr int kNoLogin = -3;
// libcurl's "failed to initialise": nothing could be sent.
constexpr int kNotStored = 2;

} // namespace

// Replaces every callback and the context at once, so a table without some callback turns those
// calls back to their fallbacks.
void programSetServices(const ProgramServices &services) { installed = services; }

const ProgramServices &programServices() { return installed; }

void programLog(int level, const std::string &text) {
    if (installed.log != nullptr) {
        installed.log(installed.context, level, text);
    }
}

void programRelayAlarmState(int alarmId, int state) {
    if (installed.relayAlarmState != nullptr) {
        installed.relayAlarmState(installed.context, alarmId, state);
    }
}

int programLogin(const std::string &passcode) {
    // The login's own code is returned unchanged; appCheckPasscode in services.cpp accepts only
    // 200.
    return installed.login != nullptr ? installed.login(installed.context, passcode) : kNoLogin;
}

int programStoreCommunication() {
    return installed.storeCommunication != nullptr ? installed.storeCommunication(installed.context) : kNotStored;
}

int programStoreSiteInfo() {
    return installed.storeSiteInfo != nullptr ? installed.storeSiteInfo(installed.context) : kNotStored;
}

uint32_t programDatalinkType() {
    return installed.datalinkType != nullptr ? installed.datalinkType(installed.context) : 0;
}

uint32_t programBaseInstance() {
    return installed.baseInstance != nullptr ? installed.baseInstance(installed.context) : 0;
}

bool programTqrLocalTime(std::tm *local, int *utcOffsetMinutes) {
    // False both when no callback is installed and when the callback reports failure.
    return installed.tqrLocalTime != nullptr && installed.tqrLocalTime(installed.context, local, utcOffsetMinutes);
}

void programRequestRestart() {
    if (installed.requestRestart != nullptr) {
        installed.requestRestart(installed.context);
    }
}

DeviceAnswers programDeviceAnswers() {
    return installed.deviceAnswers != nullptr ? installed.deviceAnswers(installed.context) : DeviceAnswers::Held;
}

bool programSiteInfoMissing() {
    return installed.siteInfoMissing != nullptr && installed.siteInfoMissing(installed.context);
}
