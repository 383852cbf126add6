/*
 * Builds a meter's object sets from a MeterLayout with the same builder calls the imports use, so
 * tests meet the sets a running meter holds. buildSets writes the communication configuration,
 * marks the load mapping as arrived, then stores every load, input and pulse input, recording each
 * load's id and vdi in mappedLoads. clearSets destroys them all again. loadsLayout only fills a
 * MeterLayout for buildSets to consume. The services are installed once, when the file's statics
 * are initialised, before any test can build sets.
 */
#include "meter_layout.h"

#include "device/config.h"
#include "device/set_builder.h"
#include "runtime/services.h"

namespace devtest {
namespace {

// The tests and benchmarks that build sets run the application as Talvik
// does: its logger, TQR and its configuration records behind the objects.
[[maybe_unused]] const bool servicesInstalled = (talvikInstallServices(), true);

void buildLoad(const LoadLayout &layout) {
    std::unique_ptr<Load> load = setsMakeLoad({layout.id, layout.vdi, layout.name, layout.input});
    // Group numbers start at 1 while CTs are indexed from 0, and only the first three CTs become
    // groups: a load of five CTs gets groups 1, 2 and 3 from CTs 0, 1 and 2.
    for (size_t g = 1; g <= layout.cts.size() && g <= 3; ++g) {
        const CtLayout &ct = layout.cts[g - 1];
        setsAddCtGroup(*load, static_cast<int>(g),
                       CtSettings{static_cast<uint32_t>(ct.channel), ct.active, ct.inverse, std::nullopt});
    }
    if (layout.valuesHeld) {
        load->setValuesHeld();
    }
    setsStoreLoad(std::move(load));
}

}  // namespace

void buildSets(const MeterLayout &layout) {
    communicationConfig.setBaseInstance(layout.baseInstance);
    communicationConfig.setBaseName(layout.baseName);
    communicationConfig.setNetwork(layout.network);
    // As a mapping that came: its loads are the meter's, and no other.
    mappedLoads.arrived = true;
    // The ids and instances are recorded for every load of the layout, whether or not its store
    // keeps it.
    for (const LoadLayout &l : layout.loads) {
        buildLoad(l);
        mappedLoads.ids.insert(static_cast<uint32_t>(l.id));
        mappedLoads.instances.insert(static_cast<uint32_t>(l.vdi));
    }
    for (const InputLayout &i : layout.inputs) {
        setsStoreInput(i.position, InputSettings{i.id, i.voltage, i.service, {}});
    }
    for (uint8_t id : layout.pulseIds) {
        PulseSettings pulse;
        pulse.id = id;
        pulse.active = true;
        setsStorePulseInput(pulse);
    }
}

void clearSets() {
    setsDestroyAll();
}

MeterLayout loadsLayout(int n, int ctsPerLoad) {
    MeterLayout layout;
    int channel = 6;
    for (int i = 0; i < n; ++i) {
        LoadLayout l;
        l.id = i;
        // Load 0 gets vdi 1001 and the name "Load 1", load 1 gets 1002 and "Load 2".
        l.vdi = 1001 + i;
        l.name = "Load " + std::to_string(i + 1);
        for (int c = 0; c < ctsPerLoad; ++c) {
            l.cts.push_back(CtLayout{channel, true, false});
            // The channel runs on across loads rather than restarting per load: 25 loads of two
            // CTs use channels 6 to 53 for the first 48 CTs, then 6 and 7.
            channel = channel == 53 ? 6 : channel + 1;
        }
        layout.loads.push_back(l);
    }
    return layout;
}

}  // namespace devtest
