/*
 * Models a pulse converter object: a 32-bit pulse count times a scale gives the present value,
 * which is recomputed on each in-service read, when the count is set, and when an adjust-value
 * write offsets the count by a whole number of pulses. Two locks guard the state: wherever both
 * are held, the recursive valueMutex is taken before objectMutex and spans a whole
 * read-compute-store step, while objectMutex covers each short field access. Stored value changes
 * and a periodic timer notify COV subscribers, and state is saved to a JSON state file and
 * restored in two phases, parse then apply.
 */
#include "objects/pulse_converter.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "objects/analog_input.h"
#include "objects/clock.h"
#include "objects/notification_class.h"

namespace {

using Lock = std::lock_guard<std::mutex>;
using ValueLock = std::lock_guard<std::recursive_mutex>;

constexpr PackedError kValueOutOfRange = 0x20025;

}  // namespace

BACnetDateTimeValue PulseConverter::unspecifiedTime() {
    return BACnetDateTimeValue{{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
}

BACnetDateTimeValue PulseConverter::dateTimeOf(const std::tm &t) {
    // tm fields are converted, not copied: tm_year counts from 1900 and is cast to a byte (2024
    // gives 124), tm_mon runs 0 to 11 so one is added, and a tm_wday of 0 becomes 7, so the
    // weekday runs 1 to 7 with 7 last; hundredths are always 0.
    return BACnetDateTimeValue{{static_cast<uint8_t>(t.tm_year), static_cast<uint8_t>(t.tm_mon + 1),
                                static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_wday == 0 ? 7 : t.tm_wday)},
                               {static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                                static_cast<uint8_t>(t.tm_sec), 0}};
}

PulseConverter::PulseConverter(uint32_t instance, const std::string &name, uint32_t units)
    : updateTime(unspecifiedTime()),
      countChangeTime(unspecifiedTime()),
      reporter(*this, RangeClass::PulseConverter, [this] { return getPresentValue(); }) {
    setInstance(instance);
    setObjectType(kObjPulseConverter);
    setObjectName(name);
    setUnits(units);
    // The pulse configuration's: no client writes them, and a state file
    // saved under an earlier configuration does not bring them back.
    setUnitsReadOnly(true);
    setOutOfService(false);
    setCovIncrement(1.0);
    setEventDetectionEnable(false);
    setEventState(kEventStateNormal);
    setEventStateNormal();
    setAckedToOffnormal();
    setAckedToFault();
    setAckedToNormal();
    disableHighLimit();
    disableLowLimit();
    setHighLimit(0.0);
    setLowLimit(0.0);
    setDeadband(0.0);
    setEventAlgorithmInhibit(true);
    setNotificationClass(1);
    setTimeDelay(0);
    setTimeDelayNormal(0);
    for (uint8_t i = 0; i < 3; ++i) {
        setEventMessageText("", i);
    }
}

PulseConverter::~PulseConverter() = default;

// isOutOfService is read before objectMutex is taken, and objectMutex is not recursive, so it must
// not be held while calling this.
double PulseConverter::getPresentValue() const {
    const bool inService = !isOutOfService();
    Lock lock(objectMutex);
    // Kept, so that the object taken out of service shows the value it had.
    if (inService) {
        // For example, a count of 250 and a scale of 0.1 give 25.0.
        presentValue = static_cast<double>(count) * scale;
    }
    return presentValue;
}

void PulseConverter::setPresentValue(double v) {
    ValueLock value(valueMutex);
    // Subscribers are notified only when store reports true; valueMutex is recursive, so setCount,
    // writeAdjustValue and the load's apply step can call this while already holding it.
    if (AnalogCommon::store(*this, objectMutex, presentValue, reportedValue, v)) {
        notifyCovSubscribers();
    }
}

// count-before-change keeps the count from before the last adjust-value
// write, its meaning for a client; a live count leaves it alone.
void PulseConverter::setCount(uint32_t n) {
    ValueLock value(valueMutex);
    // The local time is taken before objectMutex, and the update time is stamped only when the
    // count really changes; the value is still recomputed and stored, so a changed scale shows
    // even for an unchanged count.
    const std::tm now = objectsLocalTime();
    double v;
    {
        Lock lock(objectMutex);
        if (n != count) {
            count = n;
            updateTime = dateTimeOf(now);
        }
        v = static_cast<double>(count) * scale;
    }
    setPresentValue(v);
}

// The pulses a value stands for are worked out wide: a quotient that is not
// finite or does not fit 32 bits is refused instead of being converted with
// an undefined result, and count - k cannot wrap.
PackedError PulseConverter::writeAdjustValue(double a) {
    // valueMutex is held from reading scale and count to storing the result, so no other value
    // writer can interleave between them.
    ValueLock value(valueMutex);
    if (!std::isfinite(a)) {
        return kValueOutOfRange;
    }
    double s;
    uint32_t c;
    {
        Lock lock(objectMutex);
        s = scale;
        c = count;
    }
    int64_t k = 0;
    // A zero scale skips the division and leaves k at 0, so the stored value becomes count times
    // 0.
    if (s != 0) {
        // Truncation is toward zero. With count 500 and scale 0.5, an adjust-value of 100 gives k
        // = 200 and a value of (500 - 200) * 0.5 = 150; -10 gives k = -20 and (500 + 20) * 0.5 =
        // 260.
        const double q = std::trunc(a / s);
        if (!std::isfinite(q) || q < -2147483648.0 || q > 2147483647.0) {
            return kValueOutOfRange;
        }
        k = static_cast<int64_t>(q);
    }
    // Only a positive adjustment larger than the count is refused: 300 at scale 0.5 gives k = 600
    // > 500. The count itself is never changed by this write.
    if (k > 0 && static_cast<int64_t>(c) < k) {
        return kValueOutOfRange;
    }
    const BACnetDateTimeValue now = dateTimeOf(objectsLocalTime());
    {
        Lock lock(objectMutex);
        adjustValue = a;
        countBeforeChange = c;
        updateTime = now;
        countChangeTime = now;
    }
    setPresentValue(static_cast<double>(static_cast<int64_t>(c) - k) * s);
    return kErrorNone;
}

// Each getter copies its field under objectMutex, so a reader never sees a half-written double.
#define PULSE_GET(Type, getter, field) \
    Type PulseConverter::getter() const { \
        Lock lock(objectMutex);          \
        return field;                    \
    }
PULSE_GET(double, getAdjustValue, adjustValue)
PULSE_GET(uint32_t, getCount, count)
PULSE_GET(uint32_t, getCountBeforeChange, countBeforeChange)
PULSE_GET(double, getScale, scale)
PULSE_GET(uint32_t, getCovPeriod, covPeriod)
#undef PULSE_GET

void PulseConverter::writeCountBeforeChange(uint32_t v) {
    Lock lock(objectMutex);
    countBeforeChange = v;
}

// Changes only the scale; the value is not recomputed here, and the next in-service read of
// getPresentValue picks it up.
void PulseConverter::setScale(double v) {
    Lock lock(objectMutex);
    scale = v;
}

// The configured scale is kept apart from the live one: loadConfig restores a saved scaler only
// when the file names this same configured scale.
void PulseConverter::setConfiguredScale(double v) {
    Lock lock(objectMutex);
    scale = v;
    configuredScale = v;
}

double PulseConverter::getConfiguredScale() const {
    Lock lock(objectMutex);
    return configuredScale;
}

PackedError PulseConverter::setCovPeriod(uint32_t seconds) {
    Lock lock(objectMutex);
    covPeriod = seconds;
    // Setting the period also restarts the countdown that tickCovPeriod decrements.
    remainingCovPeriod = delayMilliseconds(seconds);
    return kErrorNone;
}

void PulseConverter::getUpdateTime(BACnetDateTimeValue *out) const {
    // A null pointer leaves nothing written and takes no lock.
    if (out != nullptr) {
        Lock lock(objectMutex);
        *out = updateTime;
    }
}

void PulseConverter::getCountChangeTime(BACnetDateTimeValue *out) const {
    if (out != nullptr) {
        Lock lock(objectMutex);
        *out = countChangeTime;
    }
}

void PulseConverter::stampUpdateTime() {
    setUpdateTime(objectsLocalTime());
}

void PulseConverter::stampCountChangeTime() {
    setCountChangeTime(objectsLocalTime());
}

void PulseConverter::clearUpdateTime() {
    Lock lock(objectMutex);
    updateTime = unspecifiedTime();
}

void PulseConverter::clearCountChangeTime() {
    Lock lock(objectMutex);
    countChangeTime = unspecifiedTime();
}

void PulseConverter::setUpdateTime(const std::tm &local) {
    // Same lock order as setCount and writeAdjustValue (valueMutex, then objectMutex), which keeps
    // these from deadlocking against each other.
    ValueLock value(valueMutex);
    Lock lock(objectMutex);
    updateTime = dateTimeOf(local);
}

void PulseConverter::setCountChangeTime(const std::tm &local) {
    ValueLock value(valueMutex);
    Lock lock(objectMutex);
    countChangeTime = dateTimeOf(local);
}

// ---- COV ----

uint16_t PulseConverter::covValues(CovPropertyValue *values) {
    // Identifier, flags and value are read before objectMutex is taken because getPresentValue
    // locks objectMutex itself.
    const uint32_t id = getObjectIdentifier();
    const StatusFlags flags = getStatusFlags();
    const double v = getPresentValue();
    Lock lock(objectMutex);
    // The value sent is recorded as the last reported one; values must hold room for the three
    // entries returned.
    reportedValue = v;
    values[0] = CovPropertyValue{id, kPropPresentValue, 0xFFFFFFFF, {}};
    values[0].value.datatype = kDtReal;
    values[0].value.value.f = static_cast<float>(v);
    values[1] = AnalogCommon::statusFlagsValue(id, flags);
    values[2] = CovPropertyValue{id, kPropUpdateTime, 0xFFFFFFFF, {}};
    values[2].value.datatype = kDtDateTime;
    values[2].value.value.dateTime = updateTime;
    return 3;
}

void PulseConverter::covSent(int result) {
    AnalogCommon::logCovResult(result, false);
}

void PulseConverter::tickCov(int elapsedMs) {
    serveCovSubscriptions(elapsedMs);
}

void PulseConverter::tickCovPeriod(int elapsedMs) {
    // A negative elapsed time counts as 0. When both the countdown and the period are 0 the timer
    // does nothing.
    const uint32_t e = elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
    bool due = false;
    {
        Lock lock(objectMutex);
        if (remainingCovPeriod == 0 && covPeriod == 0) {
            return;
        }
        // Notification fires once 100 ms or less remain: from 1000, an elapsed 950 leaves 50 and
        // is due, an elapsed 500 leaves 500 and is not; elapsed at or past the remainder also
        // counts as due, and the countdown reloads.
        remainingCovPeriod = e < remainingCovPeriod ? remainingCovPeriod - e : 100;
        if (remainingCovPeriod <= 100) {
            remainingCovPeriod = delayMilliseconds(covPeriod);
            due = true;
        }
    }
    if (due) {
        notifyCovSubscribers();
    }
}

// ---- reporting ----

void PulseConverter::tickReporting(int elapsedMs) {
    reporter.tick(elapsedMs);
}

int PulseConverter::sendEventNotificationTo(const BACnetDestination &recipient, uint8_t from, uint8_t to) {
    return reporter.sendTo(recipient, from, to);
}

// ---- state file ----

bool PulseConverter::saveConfig(const std::string &directory) {
    double adjust;
    double s;
    double configured;
    uint32_t c;
    uint32_t period;
    {
        Lock lock(objectMutex);
        adjust = adjustValue;
        s = scale;
        configured = configuredScale;
        c = count;
        period = covPeriod;
    }
    // Keyed on next, the callback adds adjust-value before cov-increment, cov-period and count
    // before deadband, scaler before units, and configured-scaler when next is empty.
    const JsonItem member = AnalogCommon::stateMember(*this, [&](JsonItem &m, const std::string &next) {
        if (next == "cov-increment") {
            m.appendChild(JsonItem("adjust-value", adjust));
        } else if (next == "deadband") {
            m.appendChild(JsonItem("cov-period", period));
            m.appendChild(JsonItem("count", c));
        } else if (next == "units") {
            m.appendChild(JsonItem("scaler", s));
        } else if (next.empty()) {
            m.appendChild(JsonItem("configured-scaler", configured));
        }
    });
    return writeStateFile(directory, kKindPulseConverter, member);
}

// The saved adjust-value, count and scale are restored as they were: a
// load neither tests them against each other (the count is still 0 at the
// first load of a start) nor stamps the times of a client's write. Each is
// still a value of its own kind: a scale a write would refuse, a count or
// period that no counter holds, is not applied. Count-before-change is
// set as the adjust-value write sets it: the count the object holds when
// the adjust-value is applied (at the second load of a start, the count the
// first restored). The saved scale is a client's only while the file was
// saved under the pulse configuration in force: a file of another
// configuration, or one that does not tell, leaves the configuration's.
bool PulseConverter::loadConfig(const std::string &directory) {
    const std::string file = stateFilePath(directory, kKindPulseConverter);
    return readStateFile(directory, kKindPulseConverter, [this, file](const JsonItem &m) -> StateApply {
        StateApply common = AnalogCommon::readState(
            *this, m,
            {"adjust-value", "cov-increment", "deadband", "high-limit", "low-limit", "scaler", "object-name",
             "count", "cov-period", "time-delay", "time-delay-normal", "units"},
            file);
        // These lookups happen in the parse phase, so a missing key fails the whole load before
        // anything is applied.
        const JsonItem adjust = m.requireChild("adjust-value");
        const JsonItem s = m.requireChild("scaler");
        const JsonItem c = m.requireChild("count");
        const JsonItem period = m.requireChild("cov-period");
        const auto savedUnder = m.findChild("configured-scaler");
        // A configured-scaler that is absent, not a number, or different from the current
        // configured scale leaves the live scale untouched.
        const bool sameConfiguration = savedUnder != m.end() && savedUnder->getType() == JsonItemType::Number &&
                                       savedUnder->toDouble() == getConfiguredScale();
        // The returned closure runs only after the member parsed completely; valueMutex is held so
        // the restore is one step for other value writers.
        return [this, file, common, adjust, s, c, period, sameConfiguration] {
            ValueLock value(valueMutex);
            common();
            double oldAdjust;
            double oldScale;
            uint32_t oldCount;
            {
                Lock lock(objectMutex);
                oldAdjust = adjustValue;
                oldScale = scale;
                oldCount = count;
            }
            const auto number = [&](const JsonItem &item, const char *key, bool (*fits)(double),
                                    double current) {
                const double v = item.toDouble();
                // A value equal to the current one is accepted even when fits rejects it; anything
                // else refused is logged with the value kept, which is empty if it cannot be
                // formatted.
                if (item.getType() == JsonItemType::Number && std::isfinite(v) && (fits(v) || v == current)) {
                    return v;
                }
                const std::string text =
                    item.getType() == JsonItemType::String ? "\"" + item.getText() + "\"" : item.getText();
                char buf[64];
                const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, current);
                AnalogCommon::logRefused(file, key, text, std::string(buf, ec == std::errc() ? end : buf));
                return current;
            };
            const auto anything = [](double) { return true; };
            const auto positive = [](double v) { return v > 0.0; };
            // Only whole numbers from 0 to 4294967295 fit a 32-bit counter.
            const auto counter = [](double v) { return v >= 0 && v == std::trunc(v) && v <= 4294967295.0; };
            const auto periodFits = [](double v) {
                // The bound is 4294967295 / 1000 = 4294967 seconds, the largest period whose
                // milliseconds still fit 32 bits.
                return v >= 0 && v == std::trunc(v) && v <= static_cast<double>(0xFFFFFFFFu / 1000u);
            };
            const double newAdjust = number(adjust, "adjust-value", anything, oldAdjust);
            const double newScale = sameConfiguration ? number(s, "scaler", positive, oldScale) : oldScale;
            const auto newCount = static_cast<uint32_t>(number(c, "count", counter, oldCount));
            const auto newPeriod =
                static_cast<uint32_t>(number(period, "cov-period", periodFits, getCovPeriod()));
            double v;
            {
                Lock lock(objectMutex);
                adjustValue = newAdjust;
                countBeforeChange = oldCount;
                scale = newScale;
                count = newCount;
                v = static_cast<double>(newCount) * newScale;
            }
            // setCovPeriod is called after objectMutex is released because it takes that lock
            // itself, and it restarts the COV countdown.
            setCovPeriod(newPeriod);
            setPresentValue(v);
        };
    });
}
