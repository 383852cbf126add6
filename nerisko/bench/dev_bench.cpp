// What the result nodes cost the processing thread on the host, where the
// driver behind /dev/zor_data is the host's model, under a temporary
// METER_ROOT in the temporary folder: /tmp, as scripts/run has it, or
// another by TMPDIR (TMPDIR=/dev/shm for one in memory).
//
// BM_NodeWrite: one record written to one node through the board edge, for
// a CT record, a load record and the all-load node.
//
// BM_WriteDevices48Loads: the node writes of one second of both voltage sets
// with 48 active loads (24 per set, one CT each): per set its 24 load
// records, the 48 CT records and the four other nodes.
//
// Counter items_per_second: node writes per second. Run by hand from the
// release build, pinned to one core:
//   taskset -c 4 build/release/nerisko/dev_bench
//   TMPDIR=/dev/shm taskset -c 4 build/release/nerisko/dev_bench

#include <benchmark/benchmark.h>

#include "nerisko/dev.h"
#include "meter/sysio.h"
#include "temp_root.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void BM_NodeWrite(benchmark::State &state) {
    meter::host::TempRoot root;
    int size = static_cast<int>(state.range(0));
    const char *path = size == sizeof(dev_ct_t)     ? "/dev/zor_data/ct/3"
                       : size == sizeof(dev_load_t) ? "/dev/zor_data/load/3"
                                                    : "/dev/zor_data/load/48";
    const int fd = sys_open(path, O_WRONLY);
    if (fd < 0 || sys_ioctl(fd, meter::host::ZOR_SET_SIZE, &size) != 0) {
        state.SkipWithError("no node");
        return;
    }
    std::vector<char> record(static_cast<size_t>(size), 'r');
    uint64_t n = 0;
    for (auto _ : state) {
        std::memcpy(record.data() + 8, &n, sizeof n);
        ++n;
        if (sys_write(fd, record.data(), record.size()) != size) {
            state.SkipWithError("write failed");
            break;
        }
    }
    sys_close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeWrite)->Arg(152)->Arg(736)->Arg(35328)->ArgName("bytes");

void BM_WriteDevices48Loads(benchmark::State &state) {
    meter::host::TempRoot root;
    setlogmask(LOG_UPTO(LOG_WARNING));
    if (dev_init() != 1) {
        state.SkipWithError("dev_init");
        return;
    }
    static mapping map;
    std::memset(&map, 0, sizeof map);
    for (uint32_t k = 0; k < 2; ++k) {
        map.sets_u[k].id = k;
        map.sets_u[k].active = true;
        for (uint32_t j = 0; j < 3; ++j) {
            map.sets_u[k].u[j] = {3 * k + j, true, {}};
        }
    }
    for (uint32_t l = 0; l < 48; ++l) {
        mapping_i_set &load = map.sets_i[l];
        load.id = l;
        load.u_set_id = l / 24;
        load.active = true;
        std::snprintf(load.name, sizeof load.name, "Load %u", l);
        load.i[0].channel = ACQ_U_CH_MAX + l;
        load.i[0].active = true;
    }
    dev_update_mapping(&map);
    constexpr int64_t kWritesPerSecond = 2 * (24 + 48 + 4);
    for (auto _ : state) {
        dev_write_devices(0);
        dev_write_devices(1);
    }
    dev_cleanup();
    state.SetItemsProcessed(state.iterations() * kWritesPerSecond);
}
BENCHMARK(BM_WriteDevices48Loads);

}  // namespace

BENCHMARK_MAIN();
