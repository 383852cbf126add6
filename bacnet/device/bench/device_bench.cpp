// Benchmarks of the device application (run by hand from the release build):
//   the sets of 48 loads of 1 CT (3,264 objects) and of 3 CTs (5,568, the
//   mapping's limit) built, loaded from their state files and cleared, with
//   the heap each Load takes; and ReadPropertyMultiple ALL of every object of
//   the 48 loads, in process through the stack over the fake datalink.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>

#include "bacnet/enums.h"
#include "device/object_sets.h"
#include "e2e_wire.h"
#include "fake_link.h"
#include "device/config.h"
#include "meter_layout.h"
#include "temp_root.h"

namespace {

// Bytes the glibc allocator currently has handed out, taken from mallinfo2's uordblks.
size_t heapInUse() {
    return mallinfo2().uordblks;
}

void BM_BuildLoadClear(benchmark::State &state) {
    meter::host::TempRoot root;
    // The argument is the number of CTs per load, 1 or 3, for 48 loads.
    const devtest::MeterLayout layout = devtest::loadsLayout(48, static_cast<int>(state.range(0)));
    // Every object's state file exists, as after the first clean-up.
    devtest::buildSets(layout);
    // Saving once before the timed loop means each iteration's loadObjects reads an existing state
    // file instead of starting from defaults.
    for (auto &[vdi, load] : loadMapping) {
        std::filesystem::create_directories(root.host(load->stateDirectory()));
        load->saveObjects();
    }
    devtest::clearSets();
    size_t objects = 0;
    size_t heapPerLoad = 0;
    // Each timed iteration builds the sets, loads every load's objects and clears them again.
    for (auto _ : state) {
        const size_t before = heapInUse();
        devtest::buildSets(layout);
        // The heap is measured right after building, before loadObjects runs, so it covers
        // construction only. For example, a growth of 4,800,000 bytes over 48 loads gives 100,000
        // per load.
        heapPerLoad = (heapInUse() - before) / loadMapping.size();
        objects = 0;
        for (auto &[vdi, load] : loadMapping) {
            objects += load->getObjectMap().size();
            load->loadObjects();
        }
        devtest::clearSets();
    }
    // The counters hold the values from the last iteration.
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["sizeof_Load"] = static_cast<double>(sizeof(Load));
    state.counters["heap_per_Load"] = static_cast<double>(heapPerLoad);
}
BENCHMARK(BM_BuildLoadClear)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ReadAllOfEveryObject(benchmark::State &state) {
    meter::host::TempRoot root;
    communicationConfig.type = 1;
    devtest::MeterLayout layout = devtest::loadsLayout(48, static_cast<int>(state.range(0)));
    devtest::buildSets(layout);
    // The requests are encoded before timing starts: one ReadPropertyMultiple ALL per object, sent
    // to that load's virtual device.
    std::vector<std::pair<int32_t, e2e::Bytes>> requests;
    for (const auto &[vdi, load] : loadMapping) {
        for (const auto &[id, object] : load->getObjectMap()) {
            requests.emplace_back(vdi, e2e::toVirtual(layout.network, static_cast<uint32_t>(vdi),
                                                      e2e::rpm(1, {{id, {{kPropAll}}}})));
        }
    }
    size_t octets = 0;
    {
        harness::FakeLink link;
        for (auto _ : state) {
            octets = 0;
            for (const auto &[vdi, npdu] : requests) {
                for (const auto &reply : link.request(npdu)) {
                    octets += reply.data.size();
                }
            }
        }
    }
    devtest::clearSets();
    state.counters["objects"] = static_cast<double>(requests.size());
    state.counters["reply_octets"] = static_cast<double>(octets);
    // Items are iterations times requests, so the reported rate is objects read per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests.size()));
}
BENCHMARK(BM_ReadAllOfEveryObject)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// A client's full scan in process: a global Who-Is, every device's
// object-list, a ReadPropertyMultiple ALL of every object of the root and
// the 48 loads (two voltage inputs, two pulse inputs).
void BM_FullScanInProcess(benchmark::State &state) {
    meter::host::TempRoot root;
    communicationConfig.type = 1;
    devtest::MeterLayout layout = devtest::loadsLayout(48, static_cast<int>(state.range(0)));
    // Two voltage inputs and two pulse inputs are added to the layout, so the scan also covers
    // their objects.
    layout.inputs = {devtest::InputLayout{0, 0}, devtest::InputLayout{1, 1}};
    layout.pulseIds = {0, 1};
    devtest::buildSets(layout);
    const e2e::Bytes whoIs{0x01, e2e::kHasDestination, 0xFF, 0xFF, 0x00, 0xFF, 0x10, kSvcWhoIs};
    struct Device {
        uint32_t instance;
        e2e::Bytes objectList;
        std::vector<e2e::Bytes> reads;
    };
    std::vector<Device> devices;
    // The root is addressed locally and each load through its virtual device instance. Every
    // device gets an object-list read and an ALL read of its Device object, then one ALL read per
    // mapped object.
    auto add = [&](uint32_t instance, const ObjectMap &objects, bool virtualDevice) {
        auto npdu = [&](const e2e::Bytes &apdu) {
            return virtualDevice ? e2e::toVirtual(layout.network, instance, apdu) : e2e::local(apdu);
        };
        Device d{instance, npdu(e2e::rp(1, e2e::deviceObjectId(instance), kPropObjectList)), {}};
        d.reads.push_back(npdu(e2e::rpm(2, {{e2e::deviceObjectId(instance), {{kPropAll}}}})));
        for (const auto &[id, object] : objects) {
            d.reads.push_back(npdu(e2e::rpm(2, {{id, {{kPropAll}}}})));
        }
        devices.push_back(std::move(d));
    };
    add(layout.baseInstance, deviceObjectMap, false);
    for (const auto &[vdi, load] : loadMapping) {
        add(static_cast<uint32_t>(vdi), load->getObjectMap(), true);
    }
    size_t answers = 0;
    size_t octets = 0;
    {
        harness::FakeLink link;
        for (auto _ : state) {
            // Counts the replies to the Who-Is, one per answering device.
            answers = link.request(whoIs, true).size();
            octets = 0;
            for (const Device &d : devices) {
                for (const auto &reply : link.request(d.objectList)) {
                    octets += reply.data.size();
                }
                for (const auto &read : d.reads) {
                    for (const auto &reply : link.request(read)) {
                        octets += reply.data.size();
                    }
                }
            }
        }
    }
    devtest::clearSets();
    size_t objects = 0;
    // Each device's count includes its Device object's read, so a map of 100 objects adds 101.
    for (const Device &d : devices) {
        objects += d.reads.size();
    }
    state.counters["i_ams"] = static_cast<double>(answers);
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["reply_octets"] = static_cast<double>(octets);
}
BENCHMARK(BM_FullScanInProcess)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
