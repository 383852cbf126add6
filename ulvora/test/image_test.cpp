// The records, the register map and the image built from them, checked
// against the registers this test writes down itself.
#include "ulvora/parsers.h"
#include "ulvora/records.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// One register of the image and the value it must hold there.
struct Expect {
    int reg;
    uint16_t value;
};

// Every register below MB_MAP_END starts as 0xEEEE, so a register that mbBuildImage leaves
// unwritten fails expect_only instead of reading an accidental 0.
std::vector<uint16_t> build(const MbRecords &r) {
    std::vector<uint16_t> regs(MB_INPUT_REGISTERS, 0xEEEE);
    // Registers from MB_MAP_END on start at 0, so any write there by mbBuildImage shows as an
    // unexpected nonzero register.
    std::fill(regs.begin() + MB_MAP_END, regs.end(), 0);
    mbBuildImage(r, regs.data());
    return regs;
}

// Registers outside the listed ones and the given ranges must read 0.
void expect_only(const std::vector<uint16_t> &regs, const std::vector<Expect> &expected) {
    // want marks each listed register; a register listed twice must match both values.
    std::vector<int> want(regs.size(), 0);
    for (const Expect &e : expected) {
        // ASSERT_EQ leaves this helper at the first mismatch, naming the register.
        ASSERT_EQ(regs[e.reg], e.value) << "register " << e.reg;
        want[e.reg] = 1;
    }
    for (size_t n = 0; n < regs.size(); ++n) {
        if (!want[n]) {
            ASSERT_EQ(regs[n], 0) << "register " << n << " should read 0";
        }
    }
}

// Signed 32-bit values go high half first: 0x12345678 gives 0x1234 then 0x5678. mbSwapWords
// exchanges the halves, so 5 becomes 0x00050000.
TEST(UlvoraEncodings, Int32HighHalfFirst) {
    const struct {
        int32_t value;
        uint16_t hi, lo;
    } cases[] = {{-1, 0xFFFF, 0xFFFF}, {5, 0x0000, 0x0005}, {0x12345678, 0x1234, 0x5678}, {INT32_MIN, 0x8000, 0}};
    for (const auto &c : cases) {
        uint16_t regs[2];
        mbSetInt32(c.value, regs);
        EXPECT_EQ(regs[0], c.hi) << c.value;
        EXPECT_EQ(regs[1], c.lo) << c.value;
        EXPECT_EQ(mbSwapWords(static_cast<uint32_t>(c.value)), (uint32_t(c.lo) << 16) | c.hi);
    }
}

// Floats go low half first: 1.5f has the bits 0x3FC00000, so the first register holds 0x0000 and
// the second 0x3FC0.
TEST(UlvoraEncodings, FloatLowHalfFirstAsDebianLibmodbusWrites) {
    const struct {
        float value;
        uint16_t first, second;
    } cases[] = {{123456.0f, 0x2000, 0x47F1}, {1.5f, 0x0000, 0x3FC0}, {-2.0f, 0x0000, 0xC000}, {0.0f, 0, 0}};
    for (const auto &c : cases) {
        uint16_t regs[2];
        mbSetFloat(c.value, regs);
        EXPECT_EQ(regs[0], c.first) << c.value;
        EXPECT_EQ(regs[1], c.second) << c.value;
        // The linked library agrees with the fixed order.
        uint16_t theirs[2];
        modbus_set_float_dcba(c.value, theirs);
        EXPECT_EQ(std::memcmp(regs, theirs, sizeof regs), 0) << c.value;
    }
}

// Text packs two characters per register, the first in the high byte: "abc" gives 0x6162 and
// 0x6300. The rest of the field, prefilled with 0xAB bytes, must read 0.
TEST(UlvoraEncodings, TextTwoCharactersPerRegisterCutAndZeroFilled) {
    uint16_t field[40];
    std::memset(field, 0xAB, sizeof field);
    // The size is in bytes: 80 bytes are the field's 40 registers.
    mbCopyText("abc", field, 80);
    EXPECT_EQ(field[0], 0x6162);
    EXPECT_EQ(field[1], 0x6300);
    for (int i = 2; i < 40; ++i) {
        EXPECT_EQ(field[i], 0) << i;
    }
    const std::string eighty(80, 'x');
    // Eighty-eight characters go into 80 bytes: only the first 80 are kept, with no terminator, so
    // every register reads 0x7878.
    mbCopyText(eighty + "overflow", field, 80);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(field[i], 0x7878) << i;
    }
    uint16_t small[8];
    // A 16-byte field keeps the first 16 characters, and mbFieldText reads exactly those back.
    mbCopyText("a name longer than sixteen", small, 16);
    EXPECT_EQ(mbFieldText(small, 16), "a name longer th");
}

// Each block's fields must fit inside the block's register count and take each register at most
// once.
TEST(UlvoraRegisterMap, FieldsStayInsideTheirBlocksWithoutOverlap) {
    const struct {
        const char *name;
        std::span<const MbField> map;
        int registers;
    } blocks[] = {{"header", mbHeaderMap, 100},
                  {"voltage input", mbVoltageInputMap, 48},
                  {"pulse input", mbPulseInputMap, 32},
                  {"load", mbLoadMap, 100},
                  {"ct", mbCtMap, 48}};
    for (const auto &b : blocks) {
        std::set<int> used;
        for (const MbField &f : b.map) {
            // A non-text field takes a whole number of 32-bit values, so its register count is
            // even; text may take any count.
            EXPECT_EQ(f.registers % 2 == 0 || f.encoding == MbEncoding::text, true) << b.name << " " << f.name;
            // A two-register field at register 98 ends at 100, the last end that fits in a
            // 100-register block.
            EXPECT_LE(f.reg + f.registers, b.registers) << b.name << " " << f.name;
            for (int r = f.reg; r < f.reg + f.registers; ++r) {
                // insert reports false for a register already taken by an earlier field of the
                // same block.
                EXPECT_TRUE(used.insert(r).second) << b.name << " " << f.name << " overlaps at " << r;
            }
        }
    }
    // Pins the field counts, so a field added to or dropped from either map must change these
    // sums.
    EXPECT_EQ(mbLoadMap.size(), 3u + 22u + 1u);
    EXPECT_EQ(mbCtMap.size(), 2u + 22u);
}

// Every served field, given a distinct value in its record, lands at its
// register and nowhere else; the table is read only to choose the values.
TEST(UlvoraImage, EveryMappedFieldLandsWhereTheMapSays) {
    // Zeroed, so every byte the fill does not set stays 0.
    MbRecords r{};
    std::vector<Expect> expected;
    // Counts up once per 32-bit slot, giving each field its own value across all records.
    uint32_t next = 0x0101;
    // Writes through the record's bytes as if they were its block's registers, register n at byte
    // 2n. It also records where each value must show in the image: at base plus the field's
    // register.
    auto fill = [&](std::span<const MbField> map, void *record, int base) {
        auto *bytes = static_cast<uint8_t *>(record);
        for (const MbField &f : map) {
            for (int i = 0; i < f.registers; i += 2) {
                const uint32_t v = next++;
                if (f.encoding == MbEncoding::text) {
                    const uint16_t w = static_cast<uint16_t>(v);
                    std::memcpy(bytes + 2 * (f.reg + i), &w, 2);
                    expected.push_back({base + f.reg + i, w});
                    if (i + 1 < f.registers) {
                        // The second register of a text pair gets the value plus 0x8000, so the
                        // two differ. A text field of odd length has no second register in its
                        // last pair.
                        const uint16_t w2 = static_cast<uint16_t>(v + 0x8000);
                        std::memcpy(bytes + 2 * (f.reg + i + 1), &w2, 2);
                        expected.push_back({base + f.reg + i + 1, w2});
                    }
                    continue;
                }
                // A 32-bit field: with v = 0x0105, an int32 shows 0x0000 then 0x0105, and any
                // other encoding shows 0x0105 then 0x0000.
                std::memcpy(bytes + 2 * f.reg, &v, 4);
                if (f.encoding == MbEncoding::int32) {
                    expected.push_back({base + f.reg, static_cast<uint16_t>(v >> 16)});
                    expected.push_back({base + f.reg + 1, static_cast<uint16_t>(v)});
                } else {
                    expected.push_back({base + f.reg, static_cast<uint16_t>(v)});
                    expected.push_back({base + f.reg + 1, static_cast<uint16_t>(v >> 16)});
                }
            }
        }
    };
    // Block bases: header at 0, voltage input k at 100 + 48k, pulse input k at 200 + 32k, load k
    // at 300 + 280k, and its CT j at the load's base + 100 + 60j.
    fill(mbHeaderMap, &r.header, 0);
    for (int k = 0; k < 2; ++k) {
        fill(mbVoltageInputMap, &r.inputs[k], 100 + 48 * k);
        fill(mbPulseInputMap, &r.pulses[k], 200 + 32 * k);
        // Fed inputs, active loads and enabled CTs, so that every block is served.
        r.input_fed[k] = true;
        r.pulse_fed[k] = true;
    }
    for (int k = 0; k < 48; ++k) {
        fill(mbLoadMap, &r.loads[k], 300 + 280 * k);
        r.loads[k].active = 1;
        for (int j = 0; j < 3; ++j) {
            fill(mbCtMap, &r.loads[k].cts[j], 300 + 280 * k + 100 + 60 * j);
            r.loads[k].cts[j].en = 1;
        }
    }
    // active and en were overwritten with 1 after the fill.
    for (Expect &e : expected) {
        // in_load is the offset within the loads' area; for load 1, its active field at offset 22
        // is register 602.
        const int in_load = e.reg - 300;
        // active holds 1 as an int32 at offsets 22 and 23, so 0 then 1 replace the fill's values;
        // a CT's en at offsets 2 and 3 works the same way.
        if (e.reg >= 300 && in_load % 280 == 22) e.value = 0;
        if (e.reg >= 300 && in_load % 280 == 23) e.value = 1;
        if (e.reg >= 300 && in_load % 280 >= 100) {
            const int in_ct = (in_load % 280 - 100) % 60;
            if (in_ct == 2) e.value = 0;
            if (in_ct == 3) e.value = 1;
        }
    }
    // Reserved fields and phase_correction are set too, and must not show.
    std::memset(r.header.reserved_88, 0x55, sizeof r.header.reserved_88);
    r.header.reserved_40 = 77;
    r.loads[0].cts[0].phase_correction = 1;
    std::memset(r.loads[0].reserved_70, 0x55, sizeof r.loads[0].reserved_70);
    // The image must hold every expected value and 0 everywhere else, the reserved fields and
    // phase_correction included.
    expect_only(build(r), expected);
}

// A small scenario written out register by register.
TEST(UlvoraImage, ScenarioAgainstHandWrittenRegisters) {
    MbRecords r{};
    mbCopyText("abc", r.header.site_name, 80);
    // "ZOR12KEP" fills a 16-byte field of four registers from 42, two characters each: 0x5A4F is
    // "ZO".
    mbCopyText("ZOR12KEP", r.header.model, 16);
    r.header.active_loads = 1;
    // -1 as an int32 reads 0xFFFF in both of its registers, 78 and 79.
    r.header.power_factor_sign = -1;
    // Voltage input 1's block begins at 148, so its id sits at 149 and its frequency at 176 and
    // 177, low half first.
    r.inputs[1].id = 2;
    r.inputs[1].freq = 50.0f; // 0x42480000
    // Pulse input 0's block begins at 200; the count's low half lands at 219.
    r.pulses[0].scaled_count = 30;
    r.loads[1].active = 1;
    r.loads[1].id = 5;
    // 123456.0f shows as 0x2000 then 0x47F1 at b + 24 and b + 25, as in the float cases.
    r.loads[1].wh = 123456.0f;
    r.loads[1].input = 2;
    r.loads[1].cts[1].en = 1;
    r.loads[1].cts[1].channel = 48;
    r.loads[1].cts[1].pd = 1.5f;
    r.loads[1].cts[2].channel = 7; // not enabled: not served
    r.loads[2].id = 9;              // not active: not served
    r.loads[2].wh = 1.0f;
    // b is load 1's block; c is its CT 1's block, 160 registers further on.
    const int b = 300 + 280;
    const int c = b + 100 + 60;
    // Neither input is fed here, so no input block shows an active register, yet voltage input 1's
    // id and pulse input 0's count are served.
    expect_only(build(r), {
                              {0, 0x6162}, {1, 0x6300},
                              {42, 0x5A4F}, {43, 0x5231}, {44, 0x324B}, {45, 0x4550},
                              {78, 0xFFFF}, {79, 0xFFFF},
                              {87, 1},
                              {149, 2}, {176, 0x0000}, {177, 0x4248},
                              {219, 30},
                              {b + 1, 5}, {b + 23, 1}, {b + 24, 0x2000}, {b + 25, 0x47F1}, {b + 51, 2},
                              {c + 1, 48}, {c + 3, 1}, {c + 46, 0x0000}, {c + 47, 0x3FC0},
                          });
}

// A voltage or pulse input's block reads active only once its live data
// came: the same record, fed or not.
TEST(UlvoraImage, AnInputsBlockIsActiveOnlyOnceItsDataCame) {
    for (const bool fed : {false, true}) {
        MbRecords r{};
        r.inputs[1].active = 1;
        r.inputs[1].id = 2;
        r.pulses[0].active = 1;
        r.pulses[0].scaler = 3;
        r.input_fed[1] = fed;
        r.pulse_fed[0] = fed;
        const std::vector<uint16_t> regs = build(r);
        // Register 151 is the low half of voltage input 1's active field, at offset 3 of its block
        // at 148.
        EXPECT_EQ(regs[148 + 3], fed ? 1 : 0) << "voltage input 1, fed " << fed;
        EXPECT_EQ(regs[148 + 1], 2) << "its id is the mapping's either way";
        EXPECT_EQ(regs[200 + 1], fed ? 1 : 0) << "pulse input 0, fed " << fed;
        EXPECT_EQ(regs[200 + 21], 3) << "its scaler is the configuration's either way";
    }
}

// The scaled count is the count times the scaler as configured, fraction
// included, as the low 32 bits of the product truncated toward zero; the
// whole-number register shows the scaler truncated, held at its ends.
TEST(UlvoraImage, ScaledCountAndScalerRegister) {
    // Worked cases: 68496 x 2.5 = 171240, with register 2; 7 x 0.25 = 1.75 truncates to 1;
    // 2147483648 x 2 = 2^32 leaves low bits 0; 10 x -1.5 = -15 is 2^32 - 15, with register -1.
    // Scalers beyond the int32 range hold the register at INT32_MAX or INT32_MIN.
    const struct {
        uint32_t count;
        double scaler;
        uint32_t scaled;
        int32_t reg;
    } cases[] = {
        {68496, 0.5, 34248, 0},
        {68496, 2.5, 171240, 2},
        {7, 0.25, 1, 0},
        {4294967295u, 1, 4294967295u, 1},
        {2147483648u, 2, 0, 2},
        {4294967295u, 3, 4294967293u, 3},  // 3 x (2^32 - 1) = 2 x 2^32 + 2^32 - 3
        {100, 0, 0, 0},
        {10, -1.5, 4294967281u, -1},  // -15
        {4294967295u, 1e12, static_cast<uint32_t>(uint64_t{4294967295u} * 1000000000000u), INT32_MAX},
        {5, -3e9, static_cast<uint32_t>(-15000000000LL), INT32_MIN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mbScaledCount(c.count, c.scaler), c.scaled) << c.count << " x " << c.scaler;
        EXPECT_EQ(mbScalerRegister(c.scaler), c.reg) << c.scaler;
    }
}

TEST(UlvoraTables, UnitAndMeterKindNames) {
    // The name tables hold exactly 66 units and 6 meter kinds. Each unit name has at most 15
    // characters, and the trailing space of code 80's name is part of it.
    EXPECT_EQ(unitNames.size(), 66u);
    EXPECT_EQ(meterKindNames.size(), 6u);
    EXPECT_EQ(unitNames.at(10), "MVA");
    EXPECT_EQ(unitNames.at(240), "kVAh");
    EXPECT_EQ(unitNames.at(241), "MVAh");
    EXPECT_EQ(unitNames.at(80), "cu m ");
    for (const auto &[code, text] : unitNames) {
        EXPECT_LE(text.size(), 15u) << code;
    }
}

} // namespace
