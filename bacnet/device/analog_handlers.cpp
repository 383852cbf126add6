// The class rows of the analog handlers: analog input (real values, writable
// phase-angle units, min and max), large analog value (double values) and
// pulse converter (real values, scale, adjust-value, counts and times).
//
// Every numeric write must be finite: a NaN passes every comparison of the
// checks below and would make the state file unreadable, so that the
// object came back with its factory defaults at the next start.

#include <cmath>

#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "handler_frame.h"
#include "objects/analog_input.h"
#include "objects/pulse_converter.h"

namespace handler {
namespace {

enum class Kind { Input, Large, Pulse };

constexpr uint32_t kRadians = AnalogCommon::kUnitsRadians;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;
// The longest cov-period the converter can count: it counts milliseconds
// in 32 bits.
constexpr uint32_t kMaxCovPeriodSeconds = 0xFFFFFFFFu / 1000u;

double presentValue(Kind kind, BACnetObject &o) {
    return kind == Kind::Pulse ? static_cast<PulseConverter &>(o).getPresentValue()
                               : static_cast<MeasuredValue &>(o).getPresentValue();
}

void setPresentValue(Kind kind, BACnetObject &o, double v) {
    if (kind == Kind::Pulse) {
        static_cast<PulseConverter &>(o).setPresentValue(v);
    } else {
        static_cast<MeasuredValue &>(o).setPresentValue(v);
    }
}

// A value in the class's own datatype: double for the large analog value,
// real for the others.
void readNumber(Kind kind, PropertyValue *v, double x) {
    kind == Kind::Large ? setDouble(v, x) : setReal(v, x);
}

// The written number into *x: 0, 0x20009 for another datatype, 0x20025
// for a value that is not finite.
uint32_t writtenNumber(Kind kind, const PropertyValue *v, double *x) {
    const uint8_t datatype = kind == Kind::Large ? kDtDouble : kDtReal;
    if (v->datatype != datatype) {
        return kErrorInvalidDataType;
    }
    *x = kind == Kind::Large ? v->value.d : static_cast<double>(v->value.f);
    return std::isfinite(*x) ? 0 : kErrorValueOutOfRange;
}

Kind kindOf(const BACnetObject &o) {
    switch (o.getObjectType()) {
        case kObjLargeAnalogValue:
            return Kind::Large;
        case kObjPulseConverter:
            return Kind::Pulse;
        default:
            return Kind::Input;
    }
}

// A units write of an analog input: the limits, the deadband and the
// cov-increment follow the units, converted together so that the limits'
// auto-correction never sees them half in the old units.
uint32_t draftUnits(const BACnetObject &o, BandDraft &d, const PropertyValue *v) {
    if (kindOf(o) != Kind::Input || o.isUnitsReadOnly()) {
        return kErrWriteAccessDenied;
    }
    if (v->datatype != kDtEnumerated) {
        return kErrorInvalidDataType;
    }
    // Only the phase angles have writable units, in radians or degrees.
    const uint32_t units = v->value.u;
    if (!AnalogCommon::writableUnits(units)) {
        return kErrorValueOutOfRange;
    }
    if (units == d.units) {
        return 0;
    }
    const double factor = d.units == kRadians ? kDegreesPerRadian : kRadiansPerDegree;
    auto convert = [factor](double x) { return static_cast<double>(static_cast<float>(x)) * factor; };
    d.units = units;
    d.increment = convert(d.increment);
    d.high = convert(d.high);
    d.low = convert(d.low);
    d.deadband = convert(d.deadband);
    d.unitsChanged = true;
    d.incrementWritten = true;
    d.bandWritten = true;
    return 0;
}

}  // namespace

BandDraft bandDraftOf(const BACnetObject &o) {
    BandDraft d;
    d.units = o.getUnits();
    d.increment = o.getCovIncrement();
    d.high = o.getHighLimit();
    d.low = o.getLowLimit();
    d.deadband = o.getDeadband();
    d.enable = o.getLimitEnable();
    return d;
}

uint32_t bandDraftWrite(const BACnetObject &o, BandDraft &d, uint32_t property, const PropertyValue *v) {
    const Kind kind = kindOf(o);
    double x = 0.0;
    uint32_t e = 0;
    switch (property) {
        case kPropUnits:
            return draftUnits(o, d, v);
        case kPropCovIncrement:
            if ((e = writtenNumber(kind, v, &x)) != 0) {
                return e;
            }
            if (!(x > 0.0)) {
                return kErrorValueOutOfRange;
            }
            d.increment = x;
            d.incrementWritten = true;
            return 0;
        case kPropHighLimit:
        case kPropLowLimit:
        case kPropDeadband:
            if ((e = writtenNumber(kind, v, &x)) != 0) {
                return e;
            }
            (property == kPropHighLimit ? d.high : property == kPropLowLimit ? d.low : d.deadband) = x;
            d.limitWritten = d.limitWritten || property != kPropDeadband;
            d.bandWritten = true;
            return 0;
        case kPropLimitEnable: {
            if (v->datatype != kDtBitString) {
                return kErrorInvalidDataType;
            }
            if (v->length < 1 || v->length > 2) {
                return kErrorValueOutOfRange;
            }
            const uint8_t bits = firstBitOctet(v);
            LimitEnable enable = (bits & 0x80) != 0 ? kLowLimitEnable : 0;
            if (v->length == 2) {
                enable |= (bits & 0x40) != 0 ? kHighLimitEnable : 0;
            } else {
                enable |= d.enable & kHighLimitEnable;
            }
            d.enable = enable;
            d.bandWritten = true;
            return 0;
        }
        default:
            return kNotOwnRow;
    }
}

// The band must be one the state file's loader takes back (bandHolds), a
// written limit must stay on its side of the other, and after a change of
// units each value is read as a real: one the conversion takes past a
// real's range, or an increment it rounds to 0, would be read as infinite
// or 0 and not come back from the state file.
bool bandDraftHolds(const BandDraft &d) {
    if (d.unitsChanged) {
        const auto real = [](double x) { return std::isfinite(static_cast<float>(x)); };
        if (!real(d.increment) || !(static_cast<float>(d.increment) > 0.0f) || !real(d.high) || !real(d.low) ||
            !real(d.deadband)) {
            return false;
        }
    }
    if (!d.bandWritten) {
        return true;
    }
    if (d.limitWritten && !(d.high > d.low)) {
        return false;
    }
    return AnalogCommon::bandHolds(d.high, d.low, d.deadband, d.enable);
}

void bandDraftApply(BACnetObject &o, const BandDraft &d) {
    if (d.unitsChanged) {
        o.setUnits(d.units);
    }
    if (d.incrementWritten) {
        o.setCovIncrement(d.increment);
    }
    // Whole, as it was judged: set one by one, the limits would be
    // corrected against a band that is neither the old nor the new.
    if (d.bandWritten) {
        o.restoreBand(d.high, d.low, d.deadband, d.enable);
    }
}

namespace {

// A write of the band, the units or the cov-increment on its own: judged
// on what it leaves.
uint32_t writeDrafted(Access &a) {
    BandDraft d = bandDraftOf(a.object);
    const uint32_t e = bandDraftWrite(a.object, d, a.property, a.value);
    if (e != 0) {
        return e;
    }
    if (!bandDraftHolds(d)) {
        return kErrorValueOutOfRange;
    }
    bandDraftApply(a.object, d);
    return 0;
}

// The rows the three classes share; kNotOwnRow for any other property.
uint32_t sharedRows(Kind kind, Access &a) {
    BACnetObject &o = a.object;
    PropertyValue *v = a.value;
    double x = 0.0;
    uint32_t e = 0;
    switch (a.property) {
        case kPropPresentValue:
            if (a.reading()) {
                readNumber(kind, v, presentValue(kind, o));
                return 0;
            }
            if (!o.isOutOfService()) {
                return kErrWriteAccessDenied;
            }
            if ((e = writtenNumber(kind, v, &x)) != 0) {
                return e;
            }
            setPresentValue(kind, o, x);
            return 0;
        case kPropUnits:
            if (a.reading()) {
                setScalar(v, kDtEnumerated, o.getUnits());
                return 0;
            }
            return writeDrafted(a);
        case kPropCovIncrement:
            if (a.reading()) {
                readNumber(kind, v, o.getCovIncrement());
                return 0;
            }
            return writeDrafted(a);
        case kPropHighLimit:
            if (a.reading()) {
                // An analog input without a band shows its range's top.
                const bool noBand = kind == Kind::Input && o.getHighLimit() == o.getLowLimit();
                readNumber(kind, v, noBand ? o.getMaxPresValue() : o.getHighLimit());
                return 0;
            }
            return writeDrafted(a);
        case kPropLowLimit:
            if (a.reading()) {
                readNumber(kind, v, o.getLowLimit());
                return 0;
            }
            return writeDrafted(a);
        case kPropDeadband:
            if (a.reading()) {
                readNumber(kind, v, o.getDeadband());
                return 0;
            }
            // A negative deadband makes an alarm return and rise again in
            // turn: the band's rule refuses it.
            return writeDrafted(a);
        case kPropLimitEnable:
            // Read with the common encodings.
            return a.reading() ? kNotOwnRow : writeDrafted(a);
        default:
            return kNotOwnRow;
    }
}

void readDateTime(PropertyValue *v, const BACnetDateTimeValue &t) {
    v->datatype = kDtDateTime;
    v->count = 0;
    v->ownsValue = 0;
    v->value.dateTime = t;
}

}  // namespace

uint32_t pulseConverterRows(Access &a) {
    auto &pc = static_cast<PulseConverter &>(a.object);
    PropertyValue *v = a.value;
    BACnetDateTimeValue t{};
    switch (a.property) {
        case kPropInputReference:  // listed, but the meter has none to give
            return kErrUnknownProperty;
        case kPropAdjustValue:
            if (a.reading()) {
                setReal(v, pc.getAdjustValue());
                return 0;
            }
            if (v->datatype != kDtReal) {
                return kErrorInvalidDataType;
            }
            return pc.writeAdjustValue(static_cast<double>(v->value.f));
        case kPropCount:
            if (!a.reading()) {
                return kErrWriteAccessDenied;
            }
            setScalar(v, kDtUnsigned, pc.getCount());
            return 0;
        case kPropCountBeforeChange:
            if (!a.reading()) {
                return kErrWriteAccessDenied;
            }
            setScalar(v, kDtUnsigned, pc.getCountBeforeChange());
            return 0;
        case kPropCountChangeTime:
            if (!a.reading()) {
                return kErrWriteAccessDenied;
            }
            pc.getCountChangeTime(&t);
            readDateTime(v, t);
            return 0;
        case kPropUpdateTime:
            if (!a.reading()) {
                return kErrWriteAccessDenied;
            }
            pc.getUpdateTime(&t);
            readDateTime(v, t);
            return 0;
        case kPropCovPeriod:
            if (a.reading()) {
                setScalar(v, kDtUnsigned, pc.getCovPeriod());
                return 0;
            }
            if (v->datatype != kDtUnsigned) {
                return kErrorInvalidDataType;
            }
            // A longer period would wrap to a short one in the countdown.
            if (v->value.u > kMaxCovPeriodSeconds) {
                return kErrorValueOutOfRange;
            }
            return pc.setCovPeriod(v->value.u);
        case kPropScaleFactor: {
            if (a.reading()) {
                setReal(v, pc.getScale());
                return 0;
            }
            if (v->datatype != kDtReal) {
                return kErrorInvalidDataType;
            }
            const double s = static_cast<double>(v->value.f);
            if (!std::isfinite(s) || !(s > 0.0)) {
                return kErrorValueOutOfRange;
            }
            pc.setScale(s);
            return 0;
        }
        default:
            return sharedRows(Kind::Pulse, a);
    }
}

uint32_t analogInputRows(Access &a) {
    switch (a.property) {
        case kPropMinPresValue:
        case kPropMaxPresValue:
            if (!a.reading()) {
                return kErrWriteAccessDenied;
            }
            setReal(a.value, a.property == kPropMinPresValue ? a.object.getMinPresValue() : a.object.getMaxPresValue());
            return 0;
        default:
            return sharedRows(Kind::Input, a);
    }
}

uint32_t largeAnalogValueRows(Access &a) {
    return sharedRows(Kind::Large, a);
}

// The subscribers hear of the changed status flags.
void analogOutOfServiceChanged(BACnetObject &object) {
    static_cast<MeasuredValue &>(object).notifyCovSubscribers();
}

void pulseOutOfServiceChanged(BACnetObject &object) {
    static_cast<PulseConverter &>(object).notifyCovSubscribers();
}

}  // namespace handler
