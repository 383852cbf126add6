// The meter's BACnet object sets: a Load (one metered load, the 116 objects
// of its virtual device with their own ObjectMap), an Input (one voltage
// input, 17 objects on the root device) and a PulseInput (one pulse input,
// its PulseConverter on the root device), and the three maps that own them.
//
// The sets and maps are built during start-up and destroyed during
// clean-up, while the threads that walk them are stopped; at all other
// times they are only read, without a lock. Objects live inside their set
// by value and never move: maps hold raw pointers to them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>
#include <string>
#include <utility>

#include "objects/analog_input.h"
#include "objects/binary_value.h"
#include "objects/multi_state_value.h"
#include "objects/notification_class.h"
#include "objects/object_map.h"
#include "objects/pulse_converter.h"

// Objects of several classes built in place, in order, inside one block,
// and destroyed in reverse order.
template <size_t Count, size_t Bytes>
class ObjectArena {
  public:
    ObjectArena() = default;
    ~ObjectArena() {
        while (count_ > 0) {
            objects_[--count_]->~BACnetObject();
        }
    }
    ObjectArena(const ObjectArena &) = delete;
    ObjectArena &operator=(const ObjectArena &) = delete;

    template <typename T, typename... Args>
    T &emplace(Args &&...args) {
        size_t offset = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
        if (count_ == Count || offset + sizeof(T) > Bytes) {
            throw std::bad_alloc();
        }
        T *object = new (storage_ + offset) T(std::forward<Args>(args)...);
        objects_[count_++] = object;
        used_ = offset + sizeof(T);
        return *object;
    }
    size_t size() const { return count_; }
    BACnetObject *at(size_t position) const { return position < count_ ? objects_[position] : nullptr; }

  private:
    alignas(std::max_align_t) unsigned char storage_[Bytes];
    BACnetObject *objects_[Count];
    size_t count_ = 0;
    size_t used_ = 0;
};

// Room for n objects of T in an arena, padding included.
template <typename T>
constexpr size_t arenaRoom(size_t n) {
    return n * ((sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T)) + alignof(T);
}

// What a Load and an Input share: the identity, the active flag, and the
// state files of the objects of a map, kept in the set's own directory.
class ObjectSet {
  public:
    void setId(int32_t v) { id_ = v; }
    void setActive(bool v) { active_ = v; }
    int32_t getId() const { return id_; }
    bool isActive() const { return active_; }

    // The set's directory and the id as an unsigned number.
    std::string stateDirectory() const;
    // Every object of the map saves its state file. 1.
    int saveObjects();
    // That one object of the map saves its state file: 1, 0 when the map has
    // no such object, -1 when the file could not be written.
    int saveObject(uint32_t objectId);
    // Every object of the map loads its state file. 1.
    int loadObjects();
    void clearCovSubscriptions();
    void clearAlarmEntries();

  protected:
    // The map may still be unbuilt: it is only used later.
    ObjectSet(const char *directory, ObjectMap &map) : directory_(directory), map_(map) {}
    ~ObjectSet() = default;
    ObjectSet(const ObjectSet &) = delete;
    ObjectSet &operator=(const ObjectSet &) = delete;

    int32_t id_ = 0;
    bool active_ = false;

  private:
    const char *directory_;
    ObjectMap &map_;
};

// The instances of a load's totals (analog inputs 1..17).
enum LoadTotal : uint32_t {
    kLoadVoltageL1N = 1,
    kLoadVoltageL2N,
    kLoadVoltageL3N,
    kLoadVoltageL1L2,
    kLoadVoltageL2L3,
    kLoadVoltageL3L1,
    kLoadFrequency,
    kLoadRealPower,
    kLoadAmperage,
    kLoadReactivePower,
    kLoadApparentPowerFactor,
    kLoadDisplacementPowerFactor,
    kLoadApparentPower,
    kLoadHarmonicDistortion,
    kLoadPeakDemand,
    kLoadCurrentUnbalance,
    kLoadPresentDemand,
};

// The instances of a load's energies as large analog values (1..13); their
// single-precision analog-input twins are kLoadSingleEnergy + the same.
enum LoadEnergy : uint32_t {
    kLoadKwh = 1,
    kLoadKvah,
    kLoadKvarh,
    kLoadExportKwh,
    kLoadImportKwh,
    kLoadExportKvah,
    kLoadImportKvah,
    kLoadKvarhQ3,
    kLoadKvarhQ4,
    kLoadKvarhQ2,
    kLoadKvarhQ1,
    kLoadKvarhDelivered,
    kLoadKvarhReceived,
};
inline constexpr uint32_t kLoadSingleEnergy = 139;

// The positions of a CT group's analog inputs: instance 30 x group + position.
enum CtPosition : uint32_t {
    kCtAmperage = 0,
    kCtDemand,
    kCtRealPower,
    kCtApparentPower,
    kCtReactivePower,
    kCtHarmonicDistortion,
    kCtApparentPowerFactor,
    kCtDisplacementPowerFactor,
    kCtKwh,
    kCtKvarh,
    kCtKvah,
    kCtExportKwh,
    kCtImportKwh,
    kCtExportKvah,
    kCtImportKvah,
    kCtKvarhQ3,
    kCtKvarhQ4,
    kCtKvarhQ2,
    kCtKvarhQ1,
    kCtPeakDemand,
    kCtPhaseAngle,
    kCtKvarhDelivered,
    kCtKvarhReceived,
};

class Load : public ObjectSet {
  public:
    static constexpr size_t kObjectCount = 116;
    // Objects of the first table: totals, the notification class and the energies.
    static constexpr size_t kTotalObjectCount = 44;
    // 23 analog inputs and the polarity binary value of each CT group.
    static constexpr size_t kGroupObjectCount = 24;

    // The 116 objects in table order, an empty ObjectMap; identity unset.
    Load();
    ~Load();
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    void setVdi(int32_t v) { vdi_ = v; }
    void setName(const std::string &v) { name_ = v; }
    void setInput(int32_t v) { input_ = v; }
    int32_t getVdi() const { return vdi_; }
    int32_t getInput() const { return input_; }
    std::string getName() const { return name_; }

    // The objects in table order (0..115), null past the end.
    BACnetObject *object(size_t position) const { return objects_.at(position); }
    size_t objectCount() const { return objects_.size(); }
    // The objects a client sees: those registered by the import.
    ObjectMap &getObjectMap() { return objectMap_; }
    const ObjectMap &getObjectMap() const { return objectMap_; }

    // Typed views of the table: the analog inputs by instance (1..17,
    // 140..152, 30..52, 60..82, 90..112), the large analog values by
    // instance (1..13), the polarity of CT group 1..3. Null for any other.
    AnalogInput *analogInput(uint32_t instance) const;
    LargeAnalogValue *largeAnalogValue(uint32_t instance) const;
    BinaryValue *polarity(int group) const;
    NotificationClass &notificationClass() const;
    // The objects one of TQR's alarm types can configure (see
    // alarmSettingTaken).
    std::vector<BACnetObject *> alarmObjects() const;
    // The state files of the registered objects, in map order, are in
    // "/config/talvik/loads/" and the id (ObjectSet).

    // Whether the objects hold the load's measured values: set once the
    // live data (or the values this process last had for the load's id)
    // were stored, never cleared. Until then the load's device is not
    // served, since its measured objects would read 0, which a client
    // cannot tell from a measured 0.
    void setValuesHeld() { valuesHeld_.store(true); }
    bool valuesHeld() const { return valuesHeld_.load(); }

  private:
    std::string name_;
    int32_t vdi_ = 0;
    int32_t input_ = 0;
    std::atomic<bool> valuesHeld_{false};
    ObjectArena<kObjectCount, arenaRoom<AnalogInput>(99) + arenaRoom<LargeAnalogValue>(13) +
                                  arenaRoom<NotificationClass>(1) + arenaRoom<BinaryValue>(3)>
        objects_;
    ObjectMap objectMap_;
};

class Input : public ObjectSet {
  public:
    static constexpr size_t kObjectCount = 17;

    // The 17 objects as constructed (before the import names them); the
    // three line flags cleared.
    Input();
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    void setService(int32_t v) { service_ = v; }
    void setVoltage(int32_t v) { voltage_ = v; }
    void setLine1Active(bool v) { line1Active_ = v; }
    void setLine2Active(bool v) { line2Active_ = v; }
    void setLine3Active(bool v) { line3Active_ = v; }
    int32_t getService() const { return service_; }
    uint32_t getVoltage() const { return static_cast<uint32_t>(voltage_); }

    // The objects in table order (0..16), null past the end.
    BACnetObject *object(size_t position) const { return objects_.at(position); }
    size_t objectCount() const { return objects_.size(); }
    // Positions 0..12 and 14 of the table.
    AnalogInput *analogInput(size_t position) const;
    LargeAnalogValue &totalEnergy() const;
    AnalogInput &totalEnergySingle() const;
    // The objects whose present values the live data give: positions 0..12
    // (the lines' and the frequency, from the input's data) and the two
    // total energies (the sum of its loads' energies).
    std::vector<BACnetObject *> measuredObjects() const;
    MultiStateValue &serviceType() const;
    NotificationClass &notificationClass() const;
    // The objects one of TQR's alarm types can configure (as the load's).
    std::vector<BACnetObject *> alarmObjects() const;
    // The state files are in "/config/talvik/inputs/" and the id; they are
    // those of the whole root ObjectMap (both inputs' objects and the pulse
    // converters), into or from this input's directory (ObjectSet).

  private:
    int32_t service_ = 0;
    int32_t voltage_ = 0;
    bool line1Active_ = false;
    bool line2Active_ = false;
    bool line3Active_ = false;
    ObjectArena<kObjectCount, arenaRoom<AnalogInput>(14) + arenaRoom<LargeAnalogValue>(1) +
                                  arenaRoom<MultiStateValue>(1) + arenaRoom<NotificationClass>(1)>
        objects_;
};

class PulseInput {
  public:
    PulseInput();
    ~PulseInput();
    PulseInput(const PulseInput &) = delete;
    PulseInput &operator=(const PulseInput &) = delete;

    void setId(uint8_t v) { id_ = v; }
    void setOut(bool v) { out_ = v; }
    void setActive(bool v) { active_ = v; }
    void setType(const std::string &v) { type_ = v; }
    void setPulseWidth(int32_t v) { pulseWidth_ = v; }
    uint8_t getId() const { return id_; }
    bool isOut() const { return out_; }
    bool isActive() const { return active_; }

    PulseConverter &converter() { return converter_; }
    const PulseConverter &converter() const { return converter_; }

  private:
    uint8_t id_ = 0;
    bool out_ = false;
    bool active_ = false;
    std::string type_;
    int32_t pulseWidth_ = 0;
    PulseConverter converter_;
};

// The owners of the sets: loads by virtual device instance, voltage inputs
// by their position in the mapping, pulse inputs by pulse id.
extern std::map<int32_t, std::unique_ptr<Load>> loadMapping;
extern std::map<uint32_t, std::unique_ptr<Input>> inputMapping;
extern std::map<int32_t, std::unique_ptr<PulseInput>> pulseMapping;

// The load under a virtual device instance, or null.
Load *appFindLoad(int32_t device);

// What the load entries of the mapping the meter takes hold, served or not
// (switched off, refused): their load ids, and their virtual device
// instances, which stay theirs so that switching a load on never
// finds its instance taken by the root device; and whether a mapping
// arrived at all (without one no load is served, but none is known gone).
// Filled by the mapping import, emptied with loadMapping.
struct MappedLoads {
    std::set<uint32_t> ids;
    std::set<uint32_t> instances;
    bool arrived = false;
};
extern MappedLoads mappedLoads;

// How far this start's import of TQR's alarms has come: asked for, or
// taken (the objects carrying an alarm hold their entries). None while no
// start asked for it; a clean-up goes back to none. Written by the start-up
// and the clean-up, read by the writes of any thread.
enum class AlarmImport { None, Asked, Taken };
extern std::atomic<AlarmImport> alarmImport;

// Whether a client's write of the property to the object, of a load (null:
// of the root device), is refused because TQR's alarms give it: every
// start's alarm import would write it anew. The alarm settings (limits,
// deadband, limit-enable, time delays, event-enable, event detection, the
// algorithm's inhibit) of an object that carries an alarm are the alarm's;
// the limit-enable of every object an alarm can configure is the import's,
// which disables them all first so that an alarm removed from TQR ends; and
// while this start's import has not been taken, which objects carry an
// alarm is not known, so every such object's alarm settings are refused.
bool alarmSettingTaken(const Load *load, const BACnetObject &object, uint32_t property);
// A start whose answer of TQR's alarms did not come: every object an alarm
// can configure, of every load and input, says its alarm settings are not
// known (BACnetObject::setAlarmSettingsUnknown).
void markAlarmSettingsUnknown();
// A restart builds every object anew, while a recipient still holds the
// faults the old ones reported: keepFaultStates (before the objects go, the
// event thread stopped) keeps the fault of each object in fault by its
// device and object identifier; resumeFaultStates (once the new objects
// hold their saved states, before the event thread starts) puts the
// objects of the same identifiers back in fault without a new transition,
// and forgets every kept fault. The next tick then reports the fault's end,
// or nothing while it lasts.
void keepFaultStates();
void resumeFaultStates();

// Hands the COV timer and event threads the loads' object maps, in
// ascending virtual device instance, as loadMapping holds them when a
// thread starts. Call it once before the threads first start.
void appSetLoadObjectMaps();
