// The file writer: saves of one file replaced by newer ones while they wait,
// records in order, and with a slow flash the callers of the processing
// thread hand their writes over without waiting for any of them.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "nerisko/storage.h"
#include "nerisko/writer.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Writer : ::testing::Test {
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_WARNING));
        writer_start();
    }
    void TearDown() override {
        writer_hold(false);
        writer_stop();
        meter::host::slow_flash(0, 0);
        meter::host::clock_release();
    }
    // A run of `loads` loads from kStart: trend storage and registers
    // started, and a five-minute result of set 0 with a record for each load.
    void start_run(uint32_t loads) {
        meter::host::clock_set(kStart);
        agg_forget_failed_saves();
        std::memset(map.get(), 0, sizeof *map);
        ASSERT_TRUE(storage_init(map.get()));
        agg_init();
        std::memset(result.get(), 0, sizeof *result);
        result->ts_end = 1;
        for (uint32_t k = 0; k < loads; ++k) {
            result->sets_i[k].load_id = k;
            ps.isets[k] = &map->sets_i[k];
        }
    }
    static constexpr time_t kStart = 1773154800;
    meter::host::TempRoot root;
    std::unique_ptr<mapping> map = std::make_unique<mapping>();
    std::unique_ptr<data_set_t> result = std::make_unique<data_set_t>();
    processing_set_t ps{};
};

// Saves and records run on lanes of their own: the order is kept within
// each lane.
TEST_F(Writer, WaitingSavesAreReplacedRecordsKeepTheirOrder) {
    std::mutex mutex;
    std::vector<std::string> saves;
    std::vector<std::string> records;
    auto job = [&](const char *name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            (std::string(name).rfind("record", 0) == 0 ? records : saves).emplace_back(name);
        };
    };
    writer_hold(true);
    writer_replace("energy0", job("energy0 first"));
    writer_queue(job("record 1"));
    writer_replace("energy0", job("energy0 second"));
    writer_replace("demand0", job("demand0"));
    writer_queue(job("record 2"));
    writer_replace("energy0", job("energy0 third"));
    EXPECT_EQ(writer_pending(), 4u);
    writer_hold(false);
    writer_flush();
    EXPECT_EQ(saves, (std::vector<std::string>{"energy0 third", "demand0"}));
    EXPECT_EQ(records, (std::vector<std::string>{"record 1", "record 2"}));
    // A save handed over once the earlier one has run is a new one.
    writer_replace("energy0", job("energy0 fourth"));
    writer_flush();
    EXPECT_EQ(saves.back(), "energy0 fourth");
}

// A slow flash (50 ms per fsync): while the writer is held, every write the
// processing thread hands over has returned and none has reached a file; once
// it goes on, every trend record is there in order and the energy file holds
// the newest registers.
TEST_F(Writer, SlowFlashNeverHoldsUpTheProcessingThread) {
    constexpr uint32_t kLoads = 12;
    ASSERT_NO_FATAL_FAILURE(start_run(kLoads));
    meter::host::slow_flash(50, 1);
    writer_hold(true);
    avg_buf_t &a = five_cycle_avg_buf[0];
    for (int minute = 1; minute <= 15; ++minute) {
        for (int second = 0; second < 60; ++second) {
            a.data.sets_i[0].p.wh.value = minute * 60 + second;
            agg_energy_second_closed(&a, 0);
        }
        if (minute % 5 == 0) {
            meter::host::clock_set(kStart + 60 * minute);
            event_data_t ev{&ps, result.get()};
            storage_store_five_minutes(&ev);
        }
    }
    EXPECT_EQ(writer_pending(), 3u + 1u) << "three five-minute results and the newest energy save";
    EXPECT_FALSE(std::filesystem::exists(root.host("/data/energy_set_0")));
    EXPECT_FALSE(std::filesystem::exists(root.host("/data/set_0/0/" + std::to_string(kStart))));
    writer_hold(false);
    writer_flush();
    for (uint32_t l = 0; l < kLoads; ++l) {
        const std::string b = root.get("/data/set_0/" + std::to_string(l) + "/" + std::to_string(kStart));
        ASSERT_EQ(b.size(), STORAGE_HEADER_SIZE + 3 * sizeof(storage_record_t)) << l;
        for (uint32_t n = 0; n < 3; ++n) {
            uint32_t t = 0;
            std::memcpy(&t, b.data() + STORAGE_HEADER_SIZE + n * sizeof(storage_record_t), sizeof t);
            EXPECT_EQ(t, kStart + 300 * (n + 1)) << l;
        }
    }
    avg_buf_t saved{};
    ASSERT_EQ(agg_load_energy(&saved, 0), 1);
    EXPECT_EQ(saved.data.sets_i[0].p.wh.value, 15 * 60 + 59);
    agg_forget_failed_saves();
}

// Every fsync takes 200 ms and the meter has 48 loads: the trend writes of
// a five-minute result take ten seconds and more. The minute's energy save
// handed over while they go on lands at once, and a kill (the process dies
// at its next file step) during them finds the registers of that minute,
// not of the one before: a kill costs at most the last minute and the
// save's own write, however slow the flash.
TEST_F(Writer, EnergySaveNeverWaitsBehindTrendWrites) {
    constexpr uint32_t kLoads = 48;
    ASSERT_NO_FATAL_FAILURE(start_run(kLoads));
    avg_buf_t &a = five_cycle_avg_buf[0];
    auto close_seconds = [&](int from, int to) {
        for (int second = from; second <= to; ++second) {
            a.data.sets_i[0].p.wh.value = second;
            agg_energy_second_closed(&a, 0);
        }
    };
    auto saved = [&](double wh) {
        const std::string f = root.get("/data/energy_set_0");
        avg_buf_t b{};
        if (f.size() != sizeof b) {
            return false;
        }
        std::memcpy(&b, f.data(), sizeof b);
        return b.data.sets_i[0].p.wh.value == wh;
    };
    auto trend_records = [&] {
        uint32_t n = 0;
        for (uint32_t l = 0; l < kLoads; ++l) {
            const std::string path = "/data/set_0/" + std::to_string(l) + "/" + std::to_string(kStart);
            n += std::filesystem::exists(root.host(path)) &&
                 std::filesystem::file_size(root.host(path)) >= STORAGE_HEADER_SIZE + sizeof(storage_record_t);
        }
        return n;
    };
    close_seconds(1, 300);
    writer_flush();
    ASSERT_TRUE(saved(300));
    meter::host::slow_flash(200, 0);
    meter::host::clock_set(kStart + 300);
    event_data_t ev{&ps, result.get()};
    storage_store_five_minutes(&ev);
    close_seconds(301, 360);  // the next minute's save, handed over behind the trend writes
    // The kill: once that save has landed, or the trend writes are done.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!saved(360) && trend_records() < kLoads && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    meter::host::fault_arm(0, meter::host::Mode::crash);
    const uint32_t written = trend_records();
    writer_stop();
    meter::host::fault_disarm();
    meter::host::slow_flash(0, 0);
    EXPECT_LT(written, kLoads) << "the kill came during the trend writes";
    // What the next start takes.
    agg_forget_failed_saves();
    agg_init();
    EXPECT_EQ(five_cycle_avg_buf[0].data.sets_i[0].p.wh.value, 360.0) << "the save of the minute before the kill";
    agg_forget_failed_saves();
}

}  // namespace
