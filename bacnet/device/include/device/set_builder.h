// Builds the object sets the way the meter presents them: the names,
// instance numbers, device instances, limits, notification-class links and
// registration of the objects of a Load, an Input and a PulseInput, from
// settings that are already read. The mapping and pulse imports feed it what
// TQR sends; nothing else builds a set, so what a client sees is made here
// only.
//
// Call it only while the sets may change (start-up, no thread walking the
// maps).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/object_sets.h"

// CT channels are the sample channels 6..53: CT number = channel - 5.
inline constexpr uint32_t setsFirstCtChannel = 6;
inline constexpr uint32_t setsLastCtChannel = 53;

struct LoadSettings {
    int32_t id = 0;
    int32_t vdi = 0;
    std::string name;
    // The feeding voltage input; 0 names the voltages "Vin1", any other "Vin2".
    int32_t input = 0;
};

struct CtSettings {
    // A sample channel; outside the CT channels the group stays unseen.
    uint32_t channel = setsFirstCtChannel;
    bool active = false;
    // The polarity correction.
    bool inverse = false;
    // The current rating in amperes; none leaves the current limits as they
    // are (a CT type the meter does not know).
    std::optional<double> rating;
};

struct InputSettings {
    int32_t id = 0;
    int32_t voltage = 0;
    int32_t service = 0;
    std::array<bool, 3> lineActive{};
};

struct PulseSettings {
    // The pulse id as given; the pulse input keeps its low byte.
    int32_t id = 0;
    bool out = false;
    bool active = false;
    std::string type;
    uint32_t units = 95;  // no-units
    double scale = 1.0;
    int32_t pulseWidth = 0;
};

// A load with its identity and its 44 objects named, limited, linked to its
// own class and registered; its CT groups still unseen.
std::unique_ptr<Load> setsMakeLoad(const LoadSettings &settings);
// CT group 1..3 of a load from one CT: on a CT channel its 24 objects get
// the CT number in their names and join the load's map; the polarity and the
// links are set whatever the channel; an active CT with a rating limits its
// current and raises the load's total current by it.
void setsAddCtGroup(Load &load, int group, const CtSettings &ct);
// Hands the load to loadMapping under its vdi; a vdi taken already keeps
// the load there and drops this one (null).
Load *setsStoreLoad(std::unique_ptr<Load> load);

// An input at its position in the mapping (0 first, 1 second), its objects
// named, numbered, limited and registered on the root device (base
// instance), stored in inputMapping. Every object links to the class the
// root device shows, the first input's; only a second input without a first
// one shows and links to its own. Positions from 2 on are stored as built.
// A position taken already keeps its input (null).
Input *setsStoreInput(uint32_t position, const InputSettings &settings);

// A pulse input whose converter joins the root device as instance id + 1,
// linked to the root's class (none without a voltage input), stored in
// pulseMapping under its id; an id taken already keeps its pulse input
// (null).
PulseInput *setsStorePulseInput(const PulseSettings &settings);

// Empties the root map, every load's map and the three maps, destroying the
// sets, without saving or clearing anything of their objects first.
void setsDestroyAll();
