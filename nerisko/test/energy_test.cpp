// Energy registers, the energy file and its recovery after crashes and power
// cuts at every step of a save, and the minute and five-minute results.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "nerisko/event.h"
#include "nerisko/space.h"
#include "nerisko/stats.h"
#include "meter/sysio.h"
#include "irregulars.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using meter::host::Mode;

constexpr size_t kImage = 56312;

double get_double(const std::string &bytes, size_t offset) {
    double d = 0;
    std::memcpy(&d, bytes.data() + offset, sizeof d);
    return d;
}
uint32_t get_u32(const std::string &bytes, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Registers all set from one base value: register e of CT j of slot L is
// base + L + j / 4 + e / 64, of the load totals base + L + e / 64 + 0.9.
void fill_registers(avg_buf_t *a, double base) {
    for (uint32_t l = 0; l < 48; ++l) {
        for (uint32_t j = 0; j < 3; ++j) {
            data_double_t *r = &a->data.sets_i[l].i[j].wh;
            for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
                r[e].value = base + l + j / 4.0 + e / 64.0;
            }
        }
        data_double_t *r = &a->data.sets_i[l].p.wh;
        for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
            r[e].value = base + l + e / 64.0 + 0.9;
        }
    }
}

// Whether every register of a was filled from base (no mix of two saves).
bool registers_from(const avg_buf_t &a, double base) {
    avg_buf_t want{};
    fill_registers(&want, base);
    for (uint32_t l = 0; l < 48; ++l) {
        for (uint32_t j = 0; j < 3; ++j) {
            if (std::memcmp(&a.data.sets_i[l].i[j].wh, &want.data.sets_i[l].i[j].wh,
                            AGG_ENERGY_REGISTERS * sizeof(data_double_t)) != 0) {
                return false;
            }
        }
        if (std::memcmp(&a.data.sets_i[l].p.wh, &want.data.sets_i[l].p.wh,
                        AGG_ENERGY_REGISTERS * sizeof(data_double_t)) != 0) {
            return false;
        }
    }
    return true;
}

bool all_zero(const avg_buf_t &a) {
    avg_buf_t zero{};
    agg_copy_energy(&a, &zero);
    zero.reserved_word = 0;
    const avg_buf_t empty{};
    return std::memcmp(&zero, &empty, sizeof zero) == 0;
}

class Energy : public ::testing::Test {
protected:
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_DEBUG));
        agg_forget_failed_saves();
        std::filesystem::create_directories(root.host("/data"));
    }
    void TearDown() override {
        meter::host::fault_disarm();
        agg_forget_failed_saves();
    }
    void save(double base) {
        avg_buf_t a{};
        fill_registers(&a, base);
        ASSERT_TRUE(agg_save_energy(&a, 0));
    }
    // A fresh start: agg_init as the program runs it at start-up.
    const avg_buf_t &restart() {
        meter::host::fault_disarm();
        agg_forget_failed_saves();
        space_forget();
        agg_init();
        return five_cycle_avg_buf[0];
    }
    // Whether the file is one whole image whose registers are all from base.
    bool file_holds(double base, const char *path = "/data/energy_set_0") const {
        const std::string f = root.get(path);
        avg_buf_t b{};
        if (f.size() != kImage) {
            return false;
        }
        std::memcpy(&b, f.data(), kImage);
        return registers_from(b, base);
    }
    // What the next save, of either billing file, does after its own: the
    // reserve is made whole for every billing file, and it holds what the
    // files lack, no more (a spare too many is flash never given back).
    void expect_reserve_exact() {
        space_keep_reserve();
        EXPECT_EQ(space_reserve_held(), space_reserve_bytes()) << "the reserve holds what the files lack";
    }
    meter::host::TempRoot root;
};

// A second of -100 W on one CT and +300 W on another of the same load, and
// the reactive registers by quadrant code (0 and 5 reach none of them).
TEST_F(Energy, OneSecondIncrements) {
    struct Case {
        uint8_t quadrant;
        int reg;  // the quadrant register that takes |Q| (7 varh_ind_dis ... 10 varh_cap_dis), -1 for none
    } const cases[] = {{0, -1}, {1, 7}, {2, 9}, {3, 8}, {4, 10}, {5, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("quadrant " + std::to_string(c.quadrant));
        avg_buf_t a{};
        data_i_set &l = a.data.sets_i[5];
        l.i[0].w.value = -100.0f;
        l.i[0].va.value = 120.0f;
        l.i[0].var.value = -40.0f;
        l.i[0].var_quadrant = c.quadrant;
        l.i[1].w.value = 300.0f;
        l.i[1].va.value = 360.0f;
        l.i[1].var.value = 72.0f;
        l.i[1].var_quadrant = c.quadrant;
        agg_advance_energy(&a);
        const double h = 3600.0;
        EXPECT_DOUBLE_EQ(l.p.wh_out.value, 100.0f / 3600.0f);
        EXPECT_DOUBLE_EQ(l.p.wh_in.value, 300.0f / 3600.0f);
        EXPECT_NEAR(l.p.wh.value, 200.0 / h, 1e-7);
        EXPECT_NEAR(l.p.vah.value, 480.0 / h, 1e-7);
        EXPECT_DOUBLE_EQ(l.p.vah_in.value, 360.0f / 3600.0f);
        EXPECT_DOUBLE_EQ(l.p.vah_out.value, 120.0f / 3600.0f);
        EXPECT_NEAR(l.p.varh.value, 32.0 / h, 1e-7);
        EXPECT_DOUBLE_EQ(l.i[0].wh.value, -100.0f / 3600.0f);
        EXPECT_DOUBLE_EQ(l.i[0].wh_in.value, 0.0);
        EXPECT_DOUBLE_EQ(l.i[1].wh_out.value, 0.0);
        const data_double_t *p = &l.p.wh;
        for (int e = 7; e <= 10; ++e) {
            EXPECT_NEAR(p[e].value, e == c.reg ? 112.0 / h : 0.0, 1e-7) << "register " << e;
        }
        EXPECT_EQ(a.data.sets_i[4].p.wh.value, 0.0) << "other slots untouched";
    }
}

// Four loads, one in each quadrant, closed by agg_finish so that the quadrant
// code is the one a run gets from the maths library. The registers are named
// as the load sees the energy: "ind" reactive energy drawn (Q > 0, a lagging
// current), "cap" given back (Q < 0); "dis" while importing (P > 0), "gen"
// while exporting (P < 0); "in" and "out" the same for real and apparent
// energy. Each load's energies land in exactly the registers their names
// give, on its CT and on the load; every other register stays as it was.
TEST_F(Energy, EachLoadsEnergyLandsInTheRegistersItsNameGives) {
    struct Register {
        const char *name;
        data_double_t data_i::*ct;
        data_double_t data_p_set::*load;
    };
    const Register registers[] = {
        {"wh", &data_i::wh, &data_p_set::wh},
        {"vah", &data_i::vah, &data_p_set::vah},
        {"varh", &data_i::varh, &data_p_set::varh},
        {"wh_in", &data_i::wh_in, &data_p_set::wh_in},
        {"vah_in", &data_i::vah_in, &data_p_set::vah_in},
        {"wh_out", &data_i::wh_out, &data_p_set::wh_out},
        {"vah_out", &data_i::vah_out, &data_p_set::vah_out},
        {"varh_ind_dis", &data_i::varh_ind_dis, &data_p_set::varh_ind_dis},
        {"varh_ind_gen", &data_i::varh_ind_gen, &data_p_set::varh_ind_gen},
        {"varh_cap_gen", &data_i::varh_cap_gen, &data_p_set::varh_cap_gen},
        {"varh_cap_dis", &data_i::varh_cap_dis, &data_p_set::varh_cap_dis},
    };
    constexpr float kP = 800.0f, kQ = 600.0f, kS = 1000.0f;  // W, var, VA of one second
    struct Case {
        const char *load;
        float p, q;
        const char *reactive;               // the quadrant register that takes |Q|
        const char *real_to, *apparent_to;  // the registers that take |P| and S
    } const cases[] = {
        {"inductive, importing", kP, kQ, "varh_ind_dis", "wh_in", "vah_in"},
        {"capacitive, importing", kP, -kQ, "varh_cap_dis", "wh_in", "vah_in"},
        {"inductive, exporting", -kP, kQ, "varh_ind_gen", "wh_out", "vah_out"},
        {"capacitive, exporting", -kP, -kQ, "varh_cap_gen", "wh_out", "vah_out"},
    };
    // What one second adds, as the registers' name reads it.
    auto added = [&](const Case &c, const std::string &name) -> double {
        if (name == "wh") {
            return c.p / 3600.0f;
        }
        if (name == "varh") {
            return c.q / 3600.0f;
        }
        if (name == "vah" || name == c.apparent_to) {
            return kS / 3600.0f;
        }
        if (name == c.real_to) {
            return kP / 3600.0f;
        }
        return name == c.reactive ? kQ / 3600.0f : 0.0;
    };

    // The registers start from earlier energies, so that "unchanged" is not
    // merely zero.
    avg_buf_t a{};
    fill_registers(&a, 100.0);
    data_set_t r{};
    r.set_u.u[0].rms_ln.value = 250.0f;
    for (uint32_t l = 0; l < 4; ++l) {
        data_i &c = r.sets_i[l].i[0];
        c.rms.value = kS / 250.0f;
        c.w.value = cases[l].p;
        c.w_fund.value = cases[l].p;
        c.var.value = cases[l].q;
    }
    agg_accumulate(&a, &r, 1.0f, false, true);
    agg_finish(&a);
    agg_advance_energy(&a);

    avg_buf_t before{};
    fill_registers(&before, 100.0);
    for (uint32_t l = 0; l < 4; ++l) {
        const Case &c = cases[l];
        SCOPED_TRACE(std::string("load in slot ") + std::to_string(l) + ": " + c.load);
        const data_i_set &got = a.data.sets_i[l];
        const data_i_set &old = before.data.sets_i[l];
        for (const Register &g : registers) {
            SCOPED_TRACE(g.name);
            EXPECT_DOUBLE_EQ((got.i[0].*g.ct).value, (old.i[0].*g.ct).value + added(c, g.name)) << "CT";
            EXPECT_DOUBLE_EQ((got.p.*g.load).value, (old.p.*g.load).value + added(c, g.name)) << "load";
            EXPECT_EQ((got.i[1].*g.ct).value, (old.i[1].*g.ct).value) << "a CT without current";
        }
    }
}

// The file's bytes at their offsets, read by the test itself.
TEST_F(Energy, FileLayout) {
    avg_buf_t a{};
    fill_registers(&a, 1000.0);
    a.reserved_word = 0xA5A5A5A5;
    a.data.sets_i[3].i[1].w.value = 55.0f;  // not an energy: not in the file
    a.weight = 9.0f;
    ASSERT_TRUE(agg_save_energy(&a, 1));
    const std::string f = root.get("/data/energy_set_1");
    ASSERT_EQ(f.size(), kImage);
    EXPECT_EQ(get_u32(f, 0), 0xA5A5A5A5u);
    std::string expected(kImage, '\0');
    std::memcpy(expected.data(), &a.reserved_word, 4);
    for (size_t l = 0; l < 48; ++l) {
        for (size_t j = 0; j < 3; ++j) {
            for (size_t e = 0; e < 11; ++e) {
                const double v = 1000.0 + l + j / 4.0 + e / 64.0;
                ASSERT_EQ(get_double(f, 344 + 1168 * l + 304 * j + 16 * e), v) << l << " " << j << " " << e;
                std::memcpy(expected.data() + 344 + 1168 * l + 304 * j + 16 * e, &v, 8);
            }
        }
        for (size_t e = 0; e < 11; ++e) {
            const double v = 1000.0 + l + e / 64.0 + 0.9;
            ASSERT_EQ(get_double(f, 1184 + 1168 * l + 16 * e), v) << l << " " << e;
            std::memcpy(expected.data() + 1184 + 1168 * l + 16 * e, &v, 8);
        }
    }
    EXPECT_TRUE(f == expected) << "every other byte is 0";
    EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_flag1")));

    // A loaded file gives back the registers and the reserved word, nothing else.
    const avg_buf_t &b = (agg_init(), five_cycle_avg_buf[1]);
    EXPECT_TRUE(registers_from(b, 1000.0));
    EXPECT_EQ(b.reserved_word, 0xA5A5A5A5u);
    EXPECT_EQ(b.data.sets_i[3].i[1].w.value, 0.0f);
    EXPECT_EQ(b.data.ts_begin, 0u);
}

// The set's active loads with these ids, in this order, as processing
// hands them to the aggregation.
struct Loads {
    explicit Loads(std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) {
            entries[n].id = id;
            entries[n].active = true;
            set.isets[n] = &entries[n];
            ++n;
        }
    }
    mapping_i_set entries[48] = {};
    processing_set_t set{};
    uint32_t n = 0;
};

// The registers of one slot all from base: CT j's register e is base + j +
// e / 64, the load's base + 3 + e / 64.
void fill_slot(data_i_set &l, double base) {
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
            (&l.i[j].wh)[e].value = base + j + e / 64.0;
        }
    }
    for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
        (&l.p.wh)[e].value = base + 3 + e / 64.0;
    }
}
bool slot_from(const data_i_set &l, double base) {
    data_i_set want{};
    fill_slot(want, base);
    for (uint32_t j = 0; j < 3; ++j) {
        if (std::memcmp(&l.i[j].wh, &want.i[j].wh, AGG_ENERGY_REGISTERS * sizeof(data_double_t)) != 0) {
            return false;
        }
    }
    return std::memcmp(&l.p.wh, &want.p.wh, AGG_ENERGY_REGISTERS * sizeof(data_double_t)) == 0;
}

bool slot_empty(const data_i_set &l) {
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
            if ((&l.i[j].wh)[e].value != 0.0) {
                return false;
            }
        }
    }
    for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
        if ((&l.p.wh)[e].value != 0.0) {
            return false;
        }
    }
    return true;
}

// A save of a set's registers as a run makes it, with the names of the
// slots' loads.
void save_now(uint32_t set) {
    agg_energy_save_soon();
    agg_energy_second_closed(&five_cycle_avg_buf[set], set);
}

// Runs body(mode, step) in an empty /data for a crash and for a power cut
// at every step, until body tells that the fault no longer fired.
template <typename Body>
void at_every_step(const meter::host::TempRoot &root, Body body) {
    for (Mode mode : {Mode::crash, Mode::power_cut}) {
        bool completed = false;
        for (uint64_t step = 0; !completed && step < 100; ++step) {
            SCOPED_TRACE(std::string(mode == Mode::crash ? "crash" : "power cut") + " at step " +
                         std::to_string(step));
            std::filesystem::remove_all(root.host("/data"));
            std::filesystem::create_directories(root.host("/data"));
            completed = body(mode, step);
        }
        EXPECT_TRUE(completed) << "done within 100 steps";
    }
}

// Minute results of set 0 whose slots draw these powers (W).
void feed_minutes(int n, std::initializer_list<float> w) {
    static data_set_t r;
    for (int m = 0; m < n; ++m) {
        std::memset(&r, 0, sizeof r);
        uint32_t l = 0;
        for (float x : w) {
            r.sets_i[l++].i[0].w.value = x;
        }
        event_data_t ev{nullptr, &r};
        stats_collect_demand(&ev);
    }
}

// The energy file names each slot's load beside its registers ("LD" and
// the id; no load: 0xFFFF), in the slot's fill word, which an earlier
// build's file leaves 0; the demand file in the load's demand field, which
// it leaves 0 too. Every other byte is as before.
TEST_F(Energy, FilesNameTheLoadOfEachSlot) {
    agg_init();
    stats_init();
    Loads loads{7, 0, 9};
    agg_energy_follow_loads(0, &loads.set);
    fill_registers(&five_cycle_avg_buf[0], 1000.0);
    save_now(0);
    const std::string f = root.get("/data/energy_set_0");
    ASSERT_EQ(f.size(), kImage);
    std::string expected(kImage, '\0');
    avg_buf_t a{};
    fill_registers(&a, 1000.0);
    agg_copy_energy(&a, reinterpret_cast<avg_buf_t *>(expected.data()));
    const uint32_t words[4] = {0x4C440007u, 0x4C440000u, 0x4C440009u, 0x4C44FFFFu};
    for (size_t l = 0; l < 48; ++l) {
        const uint32_t w = words[l < 3 ? l : 3];
        EXPECT_EQ(get_u32(f, 244 + 1168 * l), w) << "slot " << l;
        std::memcpy(expected.data() + 244 + 1168 * l, &w, 4);
    }
    EXPECT_TRUE(f == expected) << "every other byte as in an earlier build's file";

    feed_minutes(15, {70.0f, 0.0f, 90.0f});
    const std::string d = root.get("/data/stats_set_0");
    ASSERT_EQ(d.size(), 1540u);
    std::string want(1540, '\0');
    // The first word is the clock reading the peaks were checked at.
    const uint32_t checked = get_u32(d, 0);
    EXPECT_LE(checked, sys_time_u32(sys_time()));
    EXPECT_GE(checked + 600, sys_time_u32(sys_time()));
    std::memcpy(want.data(), &checked, 4);
    for (size_t l = 0; l < 48; ++l) {
        const uint32_t w = words[l < 3 ? l : 3];
        EXPECT_EQ(get_u32(d, 8 + 32 * l), w) << "slot " << l;
        std::memcpy(want.data() + 8 + 32 * l, &w, 4);
    }
    const float peaks[3] = {70.0f, 0.0f, 90.0f};
    for (size_t l = 0; l < 3; ++l) {
        std::memcpy(want.data() + 4 + 32 * l, &peaks[l], 4);   // the load's peak
        std::memcpy(want.data() + 12 + 32 * l, &peaks[l], 4);  // its CT 0's
    }
    EXPECT_TRUE(d == want) << "peaks and names, nothing else";
}

// A mapping changes while the program is down and the loads land in other
// slots; the minute that follows (demand file, energy save) is cut by a
// crash or a power cut at every step. Registers and peaks are each those of
// one save, the old one or the new, each load's own, never another load's,
// and never a mix; a new load starts at 0, a load that left keeps its own.
TEST_F(Energy, RegistersAndPeaksFollowTheLoadIdThroughCrashesAndPowerCuts) {
    ASSERT_EQ(stats_get_window(), 15);
    data_i_set *slot = five_cycle_avg_buf[0].data.sets_i;
    auto start = [&](std::initializer_list<uint32_t> ids) {
        restart();
        stats_init();
        Loads loads(ids);
        agg_energy_follow_loads(0, &loads.set);
    };
    at_every_step(root, [&](Mode mode, uint64_t step) {
        start({7, 9});
        fill_slot(slot[0], 7000.0);
        fill_slot(slot[1], 9000.0);
        feed_minutes(15, {700.0f, 900.0f});
        save_now(0);
        start({9, 5, 7});  // 7 and 9 swap places, 5 is new
        EXPECT_TRUE(slot_from(slot[0], 9000.0));
        EXPECT_TRUE(slot_empty(slot[1])) << "a new load starts at 0";
        EXPECT_TRUE(slot_from(slot[2], 7000.0));
        EXPECT_EQ(stats_get_peak_demand(0, 0, -1), 900.0f);
        EXPECT_EQ(stats_get_peak_demand(0, 1, -1), 0.0f);
        EXPECT_EQ(stats_get_peak_demand(0, 2, -1), 700.0f);
        fill_slot(slot[0], 9100.0);
        fill_slot(slot[1], 5100.0);
        fill_slot(slot[2], 7100.0);
        feed_minutes(14, {1000.0f, 100.0f, 800.0f});
        meter::host::reset();
        meter::host::fault_arm(step, mode);
        feed_minutes(1, {1000.0f, 100.0f, 800.0f});
        save_now(0);
        const bool completed = !meter::host::fault_fired();
        meter::host::fault_disarm();
        start({5, 7});  // 9 leaves
        const bool is_new =
            slot_from(slot[0], 5100.0) && slot_from(slot[1], 7100.0) && slot_from(slot[2], 9100.0);
        const bool is_old = slot_empty(slot[0]) && slot_from(slot[1], 7000.0) && slot_from(slot[2], 9000.0);
        EXPECT_TRUE(is_new || is_old)
            << slot[0].p.wh.value << " " << slot[1].p.wh.value << " " << slot[2].p.wh.value;
        const float peaks[3] = {stats_get_peak_demand(0, 0, -1), stats_get_peak_demand(0, 1, -1),
                                stats_get_peak_demand(0, 2, -1)};
        const bool new_peaks = peaks[0] == 100.0f && peaks[1] == 800.0f && peaks[2] == 1000.0f;
        const bool old_peaks = peaks[0] == 0.0f && peaks[1] == 700.0f && peaks[2] == 900.0f;
        EXPECT_TRUE(new_peaks || old_peaks) << peaks[0] << " " << peaks[1] << " " << peaks[2];
        EXPECT_EQ(stats_get_peak_demand(0, 1, 0), peaks[1]) << "the CT's peak moved with its load";
        if (completed) {
            EXPECT_TRUE(is_new);
            EXPECT_TRUE(new_peaks);
        }
        return completed;
    });
}

// The "dropped" line tells of registers that are lost, and only of those:
// a load that comes back from the other voltage set takes its newer copy
// from there, and its older copy here is replaced, not dropped; registers
// in a slot that names no load are dropped with the line.
TEST_F(Energy, OnlyRegistersOfNoLoadAreDropped) {
    data_i_set *set0 = five_cycle_avg_buf[0].data.sets_i;
    data_i_set *set1 = five_cycle_avg_buf[1].data.sets_i;
    const Loads load4{4}, none{};
    auto dropped_lines = [] {
        size_t n = 0;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            n += l.text.find("belong to no load") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    auto arrange = [](const Loads &on0, const Loads &on1) {
        agg_energy_follow_loads(0, &on0.set);
        agg_energy_follow_loads(1, &on1.set);
    };
    restart();
    stats_init();
    meter::host::log_clear();
    arrange(load4, none);
    fill_slot(set0[0], 4000.0);
    save_now(0);
    agg_init();  // a new mapping: load 4 on set 1
    arrange(none, load4);
    EXPECT_TRUE(slot_from(set1[0], 4000.0));
    fill_slot(set1[0], 4100.0);
    save_now(1);
    agg_init();  // and back
    arrange(load4, none);
    EXPECT_TRUE(slot_from(set0[0], 4100.0)) << "the newer copy";
    EXPECT_EQ(dropped_lines(), 0u) << "nothing was lost";

    fill_slot(set0[1], 500.0);  // a slot named for no load
    save_now(0);
    agg_init();
    arrange(load4, none);
    EXPECT_EQ(
        meter::host::log_count("Energy registers in slot 1 of voltage set 0 belong to no load, dropped"), 1u);
    EXPECT_EQ(dropped_lines(), 1u);
    EXPECT_TRUE(slot_from(set0[0], 4100.0));
    EXPECT_TRUE(slot_empty(set0[1]));
}

enum class Start { no_files, all_good, flag_missing, backup_missing, tree_at_backup };

const char *name_of(Start s) {
    switch (s) {
    case Start::no_files: return "no files";
    case Start::all_good: return "all three good";
    case Start::flag_missing: return "flag missing";
    case Start::backup_missing: return "backup missing";
    case Start::tree_at_backup: return "another's tree at the backup's name";
    }
    return "";
}

// From each starting state, a crash or a power cut at every step of a save.
// After the restart the registers are all those of one save, the old one or
// the new one, never a mix; never older than the last save whose image
// reached the energy file whole (the backup is a save older still: taking it
// then would cost two minutes instead of one); and once the new image is in
// the file, the new one. What a start goes on from stays when the power
// goes right after it. Another's tree at the backup's name, moved aside by
// the save, stays whole at one of its two names whatever step the kill hits.
TEST_F(Energy, CrashAndPowerCutAtEveryStepOfASave) {
    for (Start start :
         {Start::no_files, Start::all_good, Start::flag_missing, Start::backup_missing, Start::tree_at_backup}) {
        for (Mode mode : {Mode::crash, Mode::power_cut}) {
            bool completed = false;
            for (uint64_t step = 0; !completed && step < 200; ++step) {
                SCOPED_TRACE(std::string(name_of(start)) + (mode == Mode::crash ? ", crash" : ", power cut") +
                             " at step " + std::to_string(step));
                std::filesystem::remove_all(root.host("/data"));
                std::filesystem::create_directories(root.host("/data"));
                agg_forget_failed_saves();
                // The last save whose image reached the file: 20 (a flag
                // missing is a kill after the file's rewrite of that save).
                double last_saved = 0.0;
                if (start != Start::no_files) {
                    save(10.0);
                    save(20.0);  // the backup now holds 10, the file 20
                    last_saved = 20.0;
                    if (start == Start::flag_missing) {
                        std::filesystem::remove(root.host("/data/energy_set_flag0"));
                    } else if (start == Start::backup_missing) {
                        std::filesystem::remove(root.host("/data/energy_set_bu0"));
                    } else if (start == Start::tree_at_backup) {
                        std::filesystem::remove(root.host("/data/energy_set_bu0"));
                        ASSERT_TRUE(meter::testing::anothersTree().make(root.host("/data/energy_set_bu0"), ""));
                    }
                    ASSERT_TRUE(registers_from(restart(), last_saved)) << "the starting state alone";
                }
                meter::host::reset();  // everything on disk now counts as durable
                avg_buf_t next{};
                fill_registers(&next, 30.0);
                meter::host::fault_arm(step, mode);
                agg_save_energy(&next, 0);
                completed = !meter::host::fault_fired();
                meter::host::fault_disarm();
                const bool new_in_file = file_holds(30.0);
                avg_buf_t after{};
                std::memcpy(&after, &restart(), sizeof after);
                const bool is_new = registers_from(after, 30.0);
                if (start == Start::no_files) {
                    EXPECT_TRUE(is_new || all_zero(after));
                } else {
                    EXPECT_TRUE(is_new || registers_from(after, last_saved))
                        << "the new save or the last one that reached the file";
                }
                if (new_in_file || completed) {
                    EXPECT_TRUE(is_new) << "the new image was whole in the file";
                }
                expect_reserve_exact();
                meter::host::power_cut();
                EXPECT_EQ(std::memcmp(&restart(), &after, sizeof after), 0) << "a power cut after the start";
                expect_reserve_exact();
                save(40.0);
                expect_reserve_exact();
                if (start == Start::tree_at_backup) {
                    EXPECT_TRUE(meter::testing::treeKept(root.host("/data/energy_set_bu0.moved.0")));
                    EXPECT_TRUE(std::filesystem::is_regular_file(root.host("/data/energy_set_bu0")));
                }
            }
            EXPECT_TRUE(completed) << "the save ends within 200 steps";
        }
    }
}

// A crash or power cut at any step of a minute's demand write, with or
// without an energy save after it (those are counted from the start, and
// may fail), leaves the peaks of that minute or of the minute before, never
// less than what was durable, and those of that minute once its write
// returned; and the peaks a start took stay when the power goes right after
// it (a crash leaves the new file's name in the page cache alone).
TEST_F(Energy, DemandFileUnderCrashesAndPowerCuts) {
    static data_set_t r;
    auto minute = [](float w) {
        std::memset(&r, 0, sizeof r);
        r.sets_i[0].i[0].w.value = w;
        event_data_t ev{nullptr, &r};
        stats_collect_demand(&ev);
    };
    ASSERT_EQ(stats_get_window(), 15);
    for (const bool energy_save : {true, false}) {
        SCOPED_TRACE(energy_save ? "an energy save after the minute" : "no energy save after the minute");
        at_every_step(root, [&](Mode mode, uint64_t step) {
            agg_forget_failed_saves();
            stats_init();
            for (int m = 0; m < 15; ++m) {
                minute(100.0f);  // demand and peak 100 W
            }
            save(10.0);
            meter::host::reset();
            meter::host::fault_arm(step, mode);
            minute(1600.0f);  // (14 * 100 + 1600) / 15: 200 W
            const bool written = !meter::host::fault_fired();
            if (energy_save) {
                avg_buf_t next{};
                fill_registers(&next, 20.0);
                agg_save_energy(&next, 0);
            }
            const bool completed = !meter::host::fault_fired();
            meter::host::fault_disarm();
            if (written) {
                meter::host::power_cut();  // right after the minute's write
                meter::host::fault_disarm();
            }
            space_forget();  // a new process
            stats_init();
            const float peak = stats_get_peak_demand(0, 0, 0);
            EXPECT_TRUE(peak == 100.0f || peak == 200.0f) << peak;
            if (written) {
                EXPECT_EQ(peak, 200.0f) << "the minute's write made its peaks durable";
            }
            expect_reserve_exact();
            meter::host::power_cut();
            meter::host::fault_disarm();
            space_forget();
            stats_init();
            const float kept = stats_get_peak_demand(0, 0, 0);
            EXPECT_EQ(kept, peak) << "what the start went on from stays";
            expect_reserve_exact();
            return completed;
        });
    }
}

// Ten minutes of a full and of a read-only /data: the saves are retried at
// every second as before, the log tells each failure once when it starts and
// once when it ends (with the count of failed saves), and the first save
// afterwards writes every register and peak.
TEST_F(Energy, FullAndReadOnlyDataAreToldOnce) {
    static data_set_t r;
    auto minute = [](float w) {
        std::memset(&r, 0, sizeof r);
        r.sets_i[0].i[0].w.value = w;
        event_data_t ev{nullptr, &r};
        stats_collect_demand(&ev);
    };
    for (const meter::host::Storage state : {meter::host::Storage::full, meter::host::Storage::read_only}) {
        SCOPED_TRACE(state == meter::host::Storage::full ? "full" : "read-only");
        restart();
        stats_init();
        // A failure that an earlier test of the process left open is told
        // when it ends: end it before counting this one's lines.
        avg_buf_t &a = five_cycle_avg_buf[0];
        ASSERT_TRUE(agg_save_energy(&a, 0));
        minute(0.0f);
        meter::host::log_capture(true);
        meter::host::log_clear();
        constexpr int kFrom = 60;
        constexpr int kTo = 660;
        for (int second = 1; second <= 1200; ++second) {
            if (second == kFrom) {
                meter::host::storage_set("/data", state);
            }
            if (second == kTo) {
                meter::host::storage_set("/data", meter::host::Storage::normal);
            }
            fill_registers(&a, second);
            agg_energy_second_closed(&a, 0);
            if (second % 60 == 0) {
                minute(static_cast<float>(second));
            }
            if (second == kTo) {
                EXPECT_TRUE(file_holds(kTo)) << "the first save afterwards";
                EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_flag0")));
            }
        }
        size_t errors = 0;
        for (const meter::host::LogLine &line : meter::host::log_lines()) {
            errors += line.priority <= LOG_ERR ? 1 : 0;
        }
        EXPECT_LE(errors, 10u) << "a few lines, not some for every second";
        EXPECT_EQ(
            meter::host::log_count("Saving /data/energy_set_0 failed; retrying, told again when it works"),
            1u);
        EXPECT_EQ(meter::host::log_count("Saving /data/energy_set_0 works again after 600 failed saves"), 1u);
        EXPECT_EQ(meter::host::log_count("Saving /data/stats_set_0 works again after 10 failed saves"), 1u);
        stats_init();
        EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 0, 0), 780.0f)
            << "the mean of the last 15 minutes, from the file";
        meter::host::log_capture(false);
    }
}

// A save that fails at any step is made again at the next closed second,
// not a minute later: the file is never more than one save behind.
TEST_F(Energy, FailedSaveIsMadeAgainAtTheNextSecond) {
    bool failed_any = false;
    bool completed = false;
    for (uint64_t step = 0; !completed && step < 200; ++step) {
        SCOPED_TRACE("failure at step " + std::to_string(step));
        std::filesystem::remove_all(root.host("/data"));
        std::filesystem::create_directories(root.host("/data"));
        restart();
        avg_buf_t &a = five_cycle_avg_buf[0];
        for (int second = 1; second < 60; ++second) {
            fill_registers(&a, second);
            agg_energy_second_closed(&a, 0);
        }
        fill_registers(&a, 60);
        meter::host::fault_arm(step, Mode::once);
        agg_energy_second_closed(&a, 0);
        completed = !meter::host::fault_fired();
        meter::host::fault_disarm();
        const bool saved = file_holds(60) && std::filesystem::exists(root.host("/data/energy_set_flag0"));
        failed_any = failed_any || !saved;
        fill_registers(&a, 61);
        agg_energy_second_closed(&a, 0);
        EXPECT_TRUE(file_holds(61) || (saved && file_holds(60))) << "saved again when the first did not land";
        EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_flag0")));
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(failed_any) << "some step's failure fails the save";
}

// Files that must not be taken: registers that are not numbers, a file cut
// short or longer than the image, and a file whose rising-only registers are
// below its backup's; the backup then stands in for them. Without the flag
// the file must also hold nothing but registers (a rewrite in place by an
// earlier program, cut short, leaves bytes out of place).
TEST_F(Energy, UnusableFilesAreRefused) {
    struct Case {
        const char *name;
        void (*spoil)(std::string &file);
        bool backup_taken;          // with the flag
        bool backup_taken_no_flag;  // without it
    } const cases[] = {
        {"not a number",
         [](std::string &f) {
             const double nan = std::numeric_limits<double>::quiet_NaN();
             std::memcpy(f.data() + 344 + 16 * 3, &nan, 8);
         },
         true, true},
        {"infinite",
         [](std::string &f) {
             const double inf = std::numeric_limits<double>::infinity();
             std::memcpy(f.data() + 1184 + 1168 * 47, &inf, 8);
         },
         true, true},
        {"short", [](std::string &f) { f.resize(kImage - 1); }, true, true},
        {"long", [](std::string &f) { f.push_back('\0'); }, true, true},
        {"wh_in below the backup's",
         [](std::string &f) {
             const double less = 1.0;
             std::memcpy(f.data() + 1184 + 16 * 3, &less, 8);
         },
         true, true},
        {"a block of zeros", [](std::string &f) { std::memset(f.data() + 4096, 0, 4096); }, true, true},
        {"wh (signed) below the backup's",
         [](std::string &f) {
             const double less = -5.0;
             std::memcpy(f.data() + 1184, &less, 8);
         },
         false, false},
        {"a byte out of place", [](std::string &f) { f[352 + 1168 * 7] = 1; }, false, true},
        {"untouched", [](std::string &) {}, false, false},
    };
    for (const Case &c : cases) {
        for (bool flag : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (flag ? "" : ", no flag"));
            std::filesystem::remove_all(root.host("/data"));
            std::filesystem::create_directories(root.host("/data"));
            save(10.0);
            save(20.0);
            std::string f = root.get("/data/energy_set_0");
            c.spoil(f);
            root.put("/data/energy_set_0", f);
            if (!flag) {
                std::filesystem::remove(root.host("/data/energy_set_flag0"));
            }
            const avg_buf_t &a = restart();
            if (flag ? c.backup_taken : c.backup_taken_no_flag) {
                EXPECT_TRUE(registers_from(a, 10.0));
                EXPECT_TRUE(meter::host::log_has("Energy file created from backup file - /data/energy_set_0"));
                EXPECT_EQ(root.get("/data/energy_set_0").size(), kImage) << "the file is whole again";
            } else {
                EXPECT_EQ(a.data.sets_i[0].p.wh.value, get_double(f, 1184)) << "the file is taken";
                EXPECT_EQ(a.data.sets_i[5].p.wh_in.value, get_double(f, 1184 + 1168 * 5 + 16 * 3));
            }
            meter::host::log_clear();
        }
    }
}

// Without any file the registers start at 0 and the first save writes the
// file and its flag; a second save also writes the backup.
TEST_F(Energy, NoFilesThenFirstSaves) {
    const avg_buf_t &a = restart();
    EXPECT_TRUE(all_zero(a));
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Flag file does not exist - /data/energy_set_flag0"));
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Backup file does not exist - /data/energy_set_bu0"));
    save(1.0);
    EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_0")));
    EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_flag0")));
    EXPECT_FALSE(std::filesystem::exists(root.host("/data/energy_set_bu0")));
    save(2.0);
    EXPECT_EQ(root.get("/data/energy_set_bu0").size(), kImage);
    EXPECT_TRUE(file_holds(1.0, "/data/energy_set_bu0"));
}

// A restart of the chain after saves that failed keeps the registers it
// has: the file is behind them.
TEST_F(Energy, RestartAfterFailedSavesKeepsRegisters) {
    save(5.0);
    avg_buf_t a{};
    fill_registers(&a, 6.0);
    std::memcpy(&five_cycle_avg_buf[0], &a, sizeof a);
    meter::host::fault_arm(0, Mode::crash);  // the disk refuses from now on
    EXPECT_FALSE(agg_save_energy(&five_cycle_avg_buf[0], 0));
    agg_init();
    EXPECT_TRUE(registers_from(five_cycle_avg_buf[0], 6.0));
}

// The registers reach the file once a minute of closed seconds, and at
// once where a restart, an EX stop or a clean stop would otherwise lose what
// they gained since; a billing reset asks for a save at the next second.
TEST_F(Energy, SavedOnceAMinuteAndWheneverTheyWouldBeLost) {
    enum class End { restart, stop, billing_reset };
    for (End end : {End::restart, End::stop, End::billing_reset}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::filesystem::remove_all(root.host("/data"));
        restart();
        avg_buf_t &a = five_cycle_avg_buf[0];
        for (int second = 1; second <= 59; ++second) {
            fill_registers(&a, second);
            agg_energy_second_closed(&a, 0);
        }
        EXPECT_FALSE(std::filesystem::exists(root.host("/data/energy_set_0"))) << "59 seconds: no save yet";
        fill_registers(&a, 60);
        agg_energy_second_closed(&a, 0);
        EXPECT_TRUE(file_holds(60));
        for (int second = 61; second <= 70; ++second) {
            fill_registers(&a, second);
            agg_energy_second_closed(&a, 0);
        }
        EXPECT_TRUE(file_holds(60));
        switch (end) {
        case End::restart:
            agg_init();
            EXPECT_TRUE(registers_from(five_cycle_avg_buf[0], 70)) << "nothing lost over the restart";
            break;
        case End::stop:
            agg_energy_stop();
            break;
        case End::billing_reset:
            stats_reset_peak_demand();
            fill_registers(&a, 71);
            agg_energy_second_closed(&a, 0);
            EXPECT_TRUE(file_holds(71));
            fill_registers(&a, 72);
            agg_energy_second_closed(&a, 0);
            EXPECT_TRUE(file_holds(71)) << "one save asked, one made";
            continue;
        }
        EXPECT_TRUE(file_holds(70));
        EXPECT_TRUE(std::filesystem::exists(root.host("/data/energy_set_flag0")));
    }
}

// ---- minute and five-minute results ----

std::vector<data_set_t> minutes;
std::vector<data_set_t> fives;
void collect_minute(event_data_t *ev) { minutes.push_back(*ev->data); }
void collect_five(event_data_t *ev) { fives.push_back(*ev->data); }

TEST_F(Energy, MinuteAndFiveMinuteResults) {
    minutes.clear();
    fives.clear();
    agg_init();
    ASSERT_TRUE(event_register(agg_collect_five_minutes, EVENT_MINUTE));
    ASSERT_TRUE(event_register(collect_minute, EVENT_MINUTE));
    ASSERT_TRUE(event_register(collect_five, EVENT_FIVE_MINUTE));
    const uint64_t t0 = 1000;
    static data_set_t r;
    for (uint32_t n = 0; n < 300; ++n) {
        std::memset(&r, 0, sizeof r);
        r.set = 1;
        r.ts_begin = t0 + n * AGG_TICKS_PER_SECOND;
        r.ts_end = r.ts_begin + AGG_TICKS_PER_SECOND;
        r.samples = 12000.0f + static_cast<float>(n % 3);
        r.flags = n == 70 ? DATA_FLAG_DEFAULT_FREQUENCY : 0;
        r.frequency.value = 50.0f;
        r.set_u.u[0].rms_ln.value = 230.0f;  // power needs a voltage and a current
        r.sets_i[2].i[0].rms.value = 2.0f;
        r.sets_i[2].i[0].w.value = static_cast<float>(n);  // the mean of a minute is its middle
        r.sets_i[2].p.wh_in.value = 100.0 + n;              // cumulative
        r.sets_i[2].i[1].varh_cap_dis.value = 7.0 * n;
        event_data_t ev{nullptr, &r};
        agg_collect_one_minute(&ev);
    }
    ASSERT_EQ(minutes.size(), 5u);
    ASSERT_EQ(fives.size(), 1u);
    for (uint32_t m = 0; m < 5; ++m) {
        SCOPED_TRACE("minute " + std::to_string(m));
        const data_set_t &d = minutes[m];
        EXPECT_EQ(d.set, 1u);
        EXPECT_EQ(d.ts_begin, t0 + 60 * m * AGG_TICKS_PER_SECOND);
        EXPECT_EQ(d.ts_end, t0 + 60 * (m + 1) * AGG_TICKS_PER_SECOND);
        EXPECT_FLOAT_EQ(d.samples, 60 * 12000.0f + 60.0f);
        EXPECT_EQ(d.flags, m == 1 ? DATA_FLAG_DEFAULT_FREQUENCY : 0u);
        EXPECT_FLOAT_EQ(d.frequency.value, 50.0f);
        EXPECT_FLOAT_EQ(d.sets_i[2].i[0].w.value, 60 * m + 29.5f);
        EXPECT_EQ(d.sets_i[2].p.wh_in.value, 100.0 + 60 * m + 59) << "the registers of its sixtieth second";
        EXPECT_EQ(d.sets_i[2].i[1].varh_cap_dis.value, 7.0 * (60 * m + 59));
    }
    const data_set_t &f = fives[0];
    EXPECT_EQ(f.ts_begin, t0);
    EXPECT_EQ(f.ts_end, t0 + 300 * AGG_TICKS_PER_SECOND);
    EXPECT_FLOAT_EQ(f.samples, 5 * (60 * 12000.0f + 60.0f));
    EXPECT_EQ(f.flags, DATA_FLAG_DEFAULT_FREQUENCY);
    EXPECT_FLOAT_EQ(f.sets_i[2].i[0].w.value, 149.5f);
    EXPECT_EQ(f.sets_i[2].p.wh_in.value, 100.0 + 299);
    event_cleanup();
}

}  // namespace
