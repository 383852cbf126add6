/*
 * Builds the Modbus register image from the meter records. Each map lists a block's served fields
 * with register offset, width and encoding, taken from the struct layout at two bytes a register,
 * and put_block walks a map to write one block. The records live in one global copy under
 * mbRecordsMutex: a commit replaces the whole copy and counts a generation, a snapshot copies it
 * out, and mbBuildImage lays header, voltage inputs, pulse inputs, active loads and their enabled
 * CTs into fixed block strides.
 */
#include "ulvora/records.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// The register is the field's byte offset halved and the width its size halved, so each served
// field must sit at an even byte offset with an even size in its struct.
#define MB_FIELD(type, field, encoding) \
    MbField { #field, offsetof(type, field) / 2, sizeof(type::field) / 2, MbEncoding::encoding }

constexpr MbField kHeaderMap[] = {
    MB_FIELD(mb_header, site_name, text),
    MB_FIELD(mb_header, model, text),
    MB_FIELD(mb_header, serial, text),
    MB_FIELD(mb_header, version, text),
    MB_FIELD(mb_header, time, text),
    MB_FIELD(mb_header, power_factor_sign, int32),
    MB_FIELD(mb_header, demand_window, int32),
    MB_FIELD(mb_header, billing_cycle_day, int32),
    MB_FIELD(mb_header, billing_cycle_time, int32),
    MB_FIELD(mb_header, active_loads, int32),
};

// The three-element arrays of a voltage input, one field per line.
#define MB_LINE(field, line) \
    MbField { #field "[" #line "]", offsetof(mb_voltage_input, field) / 2 + 2 * (line), 2, MbEncoding::float32 }

// Each line of an array is one float, two registers after the previous line, so v[2] sits four
// registers after v[0].
constexpr MbField kVoltageInputMap[] = {
    MB_FIELD(mb_voltage_input, id, int32),
    MB_FIELD(mb_voltage_input, active, int32),
    MB_LINE(v, 0), MB_LINE(v, 1), MB_LINE(v, 2),
    MB_LINE(v_ll, 0), MB_LINE(v_ll, 1), MB_LINE(v_ll, 2),
    MB_LINE(ph, 0), MB_LINE(ph, 1), MB_LINE(ph, 2),
    MB_LINE(thd, 0), MB_LINE(thd, 1), MB_LINE(thd, 2),
    MB_FIELD(mb_voltage_input, freq, float32),
    MB_FIELD(mb_voltage_input, voltage, int32),
    MB_FIELD(mb_voltage_input, service, int32),
    MB_FIELD(mb_voltage_input, voltage_scaler, int32),
};

constexpr MbField kPulseInputMap[] = {
    MB_FIELD(mb_pulse_input, active, int32),
    MB_FIELD(mb_pulse_input, meter_kind, text),
    MB_FIELD(mb_pulse_input, unit, text),
    MB_FIELD(mb_pulse_input, scaled_count, int32),
    MB_FIELD(mb_pulse_input, scaler, int32),
    MB_FIELD(mb_pulse_input, count, int32),
};

// The energy and measurement floats, shared in order by loads and CTs.
#define MB_ENERGY(type)                                                                              \
    MB_FIELD(type, wh, float32), MB_FIELD(type, wh_in, float32), MB_FIELD(type, wh_out, float32),  \
        MB_FIELD(type, varh, float32), MB_FIELD(type, varh_ind, float32),                          \
        MB_FIELD(type, varh_cap, float32), MB_FIELD(type, varh_ind_dis, float32),                  \
        MB_FIELD(type, varh_ind_gen, float32), MB_FIELD(type, varh_cap_gen, float32),              \
        MB_FIELD(type, varh_cap_dis, float32), MB_FIELD(type, vah, float32),                       \
        MB_FIELD(type, vah_in, float32), MB_FIELD(type, vah_out, float32)
#define MB_MEASURES(type)                                                                          \
    MB_FIELD(type, a, float32), MB_FIELD(type, p, float32), MB_FIELD(type, q, float32),            \
        MB_FIELD(type, s, float32), MB_FIELD(type, apf, float32), MB_FIELD(type, dpf, float32),    \
        MB_FIELD(type, thd, float32), MB_FIELD(type, demand, float32), MB_FIELD(type, pd, float32)

// The CTs a load holds are not in this map; mbBuildImage writes each enabled one with kCtMap at
// its own offset inside the load block.
constexpr MbField kLoadMap[] = {
    MB_FIELD(mb_load, id, int32),
    MB_FIELD(mb_load, name, text),
    MB_FIELD(mb_load, active, int32),
    MB_ENERGY(mb_load),
    MB_FIELD(mb_load, input, int32),
    MB_MEASURES(mb_load),
};

constexpr MbField kCtMap[] = {
    MB_FIELD(mb_ct, channel, int32),
    MB_FIELD(mb_ct, en, int32),
    MB_ENERGY(mb_ct),
    MB_MEASURES(mb_ct),
};

// Writes one block's served fields from its record into its registers.
void put_block(std::span<const MbField> map, const void *record, uint16_t *regs) {
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (const MbField &f : map) {
        // The record is read at the same offset as the register it fills, so a block's registers
        // mirror its struct byte for byte before encoding.
        const uint8_t *src = bytes + 2 * f.reg;
        switch (f.encoding) {
        case MbEncoding::int32: {
            int32_t v;
            std::memcpy(&v, src, sizeof v);
            mbSetInt32(v, regs + f.reg);
            break;
        }
        case MbEncoding::float32: {
            float v;
            std::memcpy(&v, src, sizeof v);
            mbSetFloat(v, regs + f.reg);
            break;
        }
        case MbEncoding::text:
            // Text is copied as it is stored, with no swap; mbCopyText already packs it two
            // characters to a register.
            std::memcpy(regs + f.reg, src, 2u * f.registers);
            break;
        }
    }
}

MbRecords g_records{};
uint64_t g_generation = 0;

} // namespace

// Multiplies count by scaler and keeps the low 32 bits, as a wrapping register would; a non-finite
// scaler gives 0. For count 3 and scaler 2.5 the whole part gives 6 and the fraction trunc(1.5) =
// 1, so 7; for scaler -2.5 it is -6 plus -1, wrapping to 4294967289.
uint32_t mbScaledCount(uint32_t count, double scaler) {
    if (!std::isfinite(scaler)) {
        return 0;
    }
    // The int64 conversion below holds only below about 2^63; larger scalers take the fmod path
    // instead.
    if (std::fabs(scaler) >= 9.2e18) {
        // Whole (every double this large is): fmod is exact, the low 32
        // bits of the product of the two numbers as they are.
        double low = std::fmod(static_cast<double>(count) * scaler, 4294967296.0);
        if (!std::isfinite(low)) {
            return 0;
        }
        // fmod keeps the sign of its dividend, so a negative remainder is moved up into 0 to 2^32
        // - 1.
        return static_cast<uint32_t>(low < 0 ? low + 4294967296.0 : low);
    }
    // The whole part multiplies exactly, wrapping as the register does; the
    // fraction's product is below 2^32 and truncated toward zero with the
    // same sign, so the sum is the whole product truncated: a product past
    // 2^53 keeps its low bits, which one double product would round away.
    const double whole = std::trunc(scaler);
    const double fraction = scaler - whole;
    const auto wholePart = static_cast<uint64_t>(static_cast<int64_t>(whole));
    const auto fractionPart =
        static_cast<uint64_t>(static_cast<int64_t>(std::trunc(static_cast<double>(count) * fraction)));
    return static_cast<uint32_t>(static_cast<uint64_t>(count) * wholePart + fractionPart);
}

// Clamps to the int32 range and truncates toward zero otherwise: 2.9 gives 2, -2.9 gives -2, NaN
// gives 0.
int32_t mbScalerRegister(double scaler) {
    if (std::isnan(scaler)) {
        return 0;
    }
    if (scaler >= 2147483647.0) {
        return INT32_MAX;
    }
    if (scaler <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(scaler);
}

const std::span<const MbField> mbHeaderMap{kHeaderMap};
const std::span<const MbField> mbVoltageInputMap{kVoltageInputMap};
const std::span<const MbField> mbPulseInputMap{kPulseInputMap};
const std::span<const MbField> mbLoadMap{kLoadMap};
const std::span<const MbField> mbCtMap{kCtMap};

void mbSetInt32(int32_t value, uint16_t *regs) {
    const uint32_t swapped = mbSwapWords(static_cast<uint32_t>(value));
    std::memcpy(regs, &swapped, sizeof swapped);
}

void mbSetFloat(float value, uint16_t *regs) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The low half of the float's bits goes first: 1.0f, bits 0x3F800000, gives registers 0x0000
    // then 0x3F80.
    regs[0] = static_cast<uint16_t>(bits & 0xFFFFu);
    regs[1] = static_cast<uint16_t>(bits >> 16);
}

// n counts bytes, not registers. The first character of each pair goes in the high byte, so "AB"
// becomes 0x4142; longer text is cut at n bytes and shorter text is left zero-padded.
void mbCopyText(std::string_view text, uint16_t *field, size_t n) {
    std::memset(field, 0, n);
    const size_t len = text.size() < n ? text.size() : n;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        field[i / 2] = static_cast<uint16_t>(field[i / 2] | (i % 2 == 0 ? c << 8 : c));
    }
}

// Reverses mbCopyText, reading high byte first and stopping at the first zero byte or after n
// bytes.
std::string mbFieldText(const uint16_t *field, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<char>(i % 2 == 0 ? field[i / 2] >> 8 : field[i / 2] & 0xFF);
        if (c == '\0') {
            break;
        }
        text += c;
    }
    return text;
}

std::mutex mbRecordsMutex;

MbRecords mbRecordsSnapshot() {
    std::lock_guard lock(mbRecordsMutex);
    return g_records;
}

void mbRecordsCommit(const MbRecords &records) {
    std::lock_guard lock(mbRecordsMutex);
    g_records = records;
    // The generation rises once per commit, reset included, whether or not the records changed.
    ++g_generation;
}

uint64_t mbRecordsGeneration() { return g_generation; }

void mbRecordsReset() { mbRecordsCommit(MbRecords{}); }

const MbRecords &mbRecordsLocked() { return g_records; }

void mbBuildImage(const MbRecords &r, uint16_t *regs) {
    // Zeroing the whole map first leaves skipped loads and CTs reading as zero.
    std::memset(regs, 0, sizeof(uint16_t) * MB_MAP_END);
    put_block(mbHeaderMap, &r.header, regs + MB_HEADER_START);
    for (int k = 0; k < MB_VOLTAGE_INPUT_MAX; ++k) {
        mb_voltage_input input = r.inputs[k];
        // An input the records were not fed reports active 0, while its other fields are still
        // written.
        input.active = r.input_fed[k] ? input.active : 0;
        put_block(mbVoltageInputMap, &input, regs + MB_VOLTAGE_INPUT_START + 48 * k);
    }
    for (int k = 0; k < MB_PULSE_INPUT_MAX; ++k) {
        mb_pulse_input pulse = r.pulses[k];
        pulse.active = r.pulse_fed[k] ? pulse.active : 0;
        put_block(mbPulseInputMap, &pulse, regs + MB_PULSE_INPUT_START + 32 * k);
    }
    for (int k = 0; k < MB_LOAD_MAX; ++k) {
        const mb_load &load = r.loads[k];
        // Only a load whose active is exactly 1 is written; any other value leaves its 280
        // registers zero, CTs included.
        if (load.active != 1) {
            continue;
        }
        uint16_t *b = regs + MB_LOAD_START + 280 * k;
        put_block(mbLoadMap, &load, b);
        for (int j = 0; j < MB_CT_MAX; ++j) {
            if (load.cts[j].en == 1) {
                put_block(mbCtMap, &load.cts[j], b + MB_CT_IN_LOAD + 60 * j);
            }
        }
    }
}
