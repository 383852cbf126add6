/*
 * Turns velsard's D-Bus configuration records into the JSON objects served for TQR, and reads
 * those records from the system bus. Each converter checks the whole record's GVariant type up
 * front, then walks tuple members by fixed position through Member, which holds a child reference
 * only for the length of one read. VelsardReader holds the system bus connection. Its read calls
 * four methods synchronously, keeps each reply in a Reply, unwraps the one-member reply tuple and
 * hands it to the matching converter, and adds pulse counts for inputs 0 and 1.
 */
#include "velsard_config.h"

#include <stdexcept>

namespace tqr {
namespace {

using Json = nlohmann::ordered_json;

// These types are shared by the converters' checks and by read. read wraps each one in parentheses
// because a D-Bus reply is a tuple of out arguments.
const char *const kMappingType = "(ua(ubuuduuuuuuuua(ub))a(uuubsa(ububudddd))ai)";
const char *const kPulseType = "a(ibbiidiiuuuuuuuu)";
const char *const kDeviceType = "(uuuuuuuuuuuuuuu)";

// Throws for null as well as for a wrong type, so every converter can index members afterwards
// without further checks.
void requireType(GVariant *value, const char *type, const char *what) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE(type))) {
        throw std::runtime_error(std::string(what) + " from velsard is not of type " + type);
    }
}

// Member k of a tuple, read and released.
class Member {
  public:
    // g_variant_get_child_value returns a new reference, which the destructor drops. Copies are
    // deleted so that the reference is never released twice.
    Member(GVariant *tuple, gsize k) : v_(g_variant_get_child_value(tuple, k)) {}
    ~Member() { g_variant_unref(v_); }
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;
    GVariant *get() const { return v_; }

  private:
    GVariant *v_;
};

// Each helper reads from a temporary Member that lives to the end of the full expression, so text
// copies the string into std::string before the child is released.
guint32 u32(GVariant *tuple, gsize k) { return g_variant_get_uint32(Member(tuple, k).get()); }
gint32 i32(GVariant *tuple, gsize k) { return g_variant_get_int32(Member(tuple, k).get()); }
bool flag(GVariant *tuple, gsize k) { return g_variant_get_boolean(Member(tuple, k).get()) != FALSE; }
double f64(GVariant *tuple, gsize k) { return g_variant_get_double(Member(tuple, k).get()); }
std::string text(GVariant *tuple, gsize k) { return g_variant_get_string(Member(tuple, k).get(), nullptr); }

// The members of the mapping's records, by position.
enum SetMember : gsize { setId = 0, setActive = 1, setVoltage = 2, setService = 3, setPtRatio = 4, setChannels = 13 };
enum LoadMember : gsize { loadId = 0, loadIdForm = 1, loadSet = 2, loadActive = 3, loadName = 4, loadCts = 5 };

// How an entry's id is written: the value velsard keeps for others in the
// entry's second member picks one of the forms TQR has been seen to give.
enum IdForm : guint32 { idNumber = 0, idText = 1, idNull = 2, idLeftOut = 3 };
// CT member 4 and the last three doubles are not read; member 5 is served as maxRating.
enum CtMember : gsize { ctChannel = 0, ctActive = 1, ctType = 2, ctInvert = 3, ctRatedCurrent = 5 };

// A call's reply, released at the end of the scope.
class Reply {
  public:
    explicit Reply(GVariant *v) : v_(v) {}
    // Moving nulls the source, so returning a Reply from read's lambda hands over the reply
    // without a second unref.
    Reply(Reply &&other) noexcept : v_(other.v_) { other.v_ = nullptr; }
    ~Reply() {
        if (v_ != nullptr) {
            g_variant_unref(v_);
        }
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    GVariant *get() const { return v_; }

  private:
    GVariant *v_;
};

} // namespace

// Member 3, the trailing ai, is ignored. Inputs and loads keep velsard's order and include
// inactive records, and an empty array gives an empty JSON array.
Json mappingFromVelsard(GVariant *mapping, unsigned baseInstance) {
    requireType(mapping, kMappingType, "the mapping");
    Member sets(mapping, 1);
    Member loads(mapping, 2);

    Json inputs = Json::array();
    for (gsize n = 0; n < g_variant_n_children(sets.get()); ++n) {
        Member set(sets.get(), n);
        Member channels(set.get(), setChannels);
        Json lines = Json::array();
        for (gsize k = 0; k < g_variant_n_children(channels.get()); ++k) {
            Member line(channels.get(), k);
            // Of each (ub) line pair, only the flag is served.
            lines.push_back({{"active", flag(line.get(), 1)}});
        }
        inputs.push_back({{"active", flag(set.get(), setActive)},
                          {"id", u32(set.get(), setId)},
                          {"voltage", u32(set.get(), setVoltage)},
                          {"service", u32(set.get(), setService)},
                          {"voltageScaler", f64(set.get(), setPtRatio)},
                          {"lines", lines}});
    }

    Json list = Json::array();
    for (gsize n = 0; n < g_variant_n_children(loads.get()); ++n) {
        Member load(loads.get(), n);
        Member cts(load.get(), loadCts);
        Json ctList = Json::array();
        for (gsize k = 0; k < g_variant_n_children(cts.get()); ++k) {
            Member ct(cts.get(), k);
            ctList.push_back({{"type", u32(ct.get(), ctType)},
                              {"channel", u32(ct.get(), ctChannel)},
                              {"maxRating", f64(ct.get(), ctRatedCurrent)},
                              {"active", flag(ct.get(), ctActive)},
                              {"inverse", flag(ct.get(), ctInvert)},
                              {"phaseCorrection", 0}});
        }
        // vdi is added in unsigned long long, so baseInstance + 1 + id cannot wrap at 32 bits; a
        // base of 1000 and id 47 give 1048.
        const guint32 id = u32(load.get(), loadId);
        Json entry = {{"active", flag(load.get(), loadActive)},
                      {"id", id},
                      {"vdi", static_cast<unsigned long long>(baseInstance) + 1 + id},
                      {"name", text(load.get(), loadName)},
                      {"input", u32(load.get(), loadSet)},
                      {"cts", ctList}};
        // Form 0 and any unknown value, such as 9, keep the numeric id set above. Form 1 with id 8
        // gives "8".
        switch (u32(load.get(), loadIdForm)) {
        case idText:
            entry["id"] = std::to_string(id);
            break;
        case idNull:
            entry["id"] = nullptr;
            break;
        case idLeftOut:
            entry.erase("id");
            break;
        default:
            break;
        }
        list.push_back(std::move(entry));
    }
    // The version is served as decimal text, so 7 becomes "7".
    return {{"version", std::to_string(u32(mapping, 0))}, {"loads", list}, {"inputs", inputs}};
}

Json pulseFromVelsard(GVariant *pulseConfig) {
    requireType(pulseConfig, kPulseType, "the pulse configuration");
    Json list = Json::array();
    for (gsize n = 0; n < g_variant_n_children(pulseConfig); ++n) {
        Member e(pulseConfig, n);
        // id is the entry's position n, not its first member. Members 7 onward are not read.
        list.push_back({{"id", n},
                        {"active", flag(e.get(), 1)},
                        {"out", flag(e.get(), 2)},
                        {"type", i32(e.get(), 3)},
                        {"param", i32(e.get(), 4)},
                        {"scaler", f64(e.get(), 5)},
                        {"pulseWidth", i32(e.get(), 6)}});
    }
    return list;
}

// Member 4 is skipped, so (80, 1, 50, 30, 9, 12, 3600, ...) serves billingCycleDay 12 and
// billingCycleTime 3600.
Json defaultsFromVelsard(GVariant *deviceConfig) {
    requireType(deviceConfig, kDeviceType, "the device configuration");
    return {{"backlight", u32(deviceConfig, 0)},       {"powerFactorSign", u32(deviceConfig, 1)},
            {"frequency", u32(deviceConfig, 2)},       {"demandWindow", u32(deviceConfig, 3)},
            {"billingCycleDay", u32(deviceConfig, 5)}, {"billingCycleTime", u32(deviceConfig, 6)}};
}

VelsardReader::VelsardReader() {
    GError *error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus_ == nullptr) {
        // On failure GDBus sets error, and its message is copied before the error is freed.
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("no system bus to read velsard's configuration: " + why);
    }
}

VelsardReader::~VelsardReader() { g_object_unref(bus_); }

VelsardConfig VelsardReader::read(unsigned baseInstance) const {
    // Each call waits at most 2000 ms, and GDBus checks the reply against the parenthesised type,
    // so a reply of any other type fails the call and throws. Replies already taken are released
    // as read unwinds.
    auto call = [this](const char *method, const char *type, GVariant *arguments = nullptr) {
        GError *error = nullptr;
        const std::string replyType = std::string("(") + type + ")";
        GVariant *reply = g_dbus_connection_call_sync(bus_, "com.velsard", "/com/velsard/gdbus1", "com.velsard.gdbus1",
                                                      method, arguments, G_VARIANT_TYPE(replyType.c_str()),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply == nullptr) {
            const std::string why = error->message;
            g_error_free(error);
            throw std::runtime_error(std::string("velsard's ") + method + " failed: " + why);
        }
        return Reply(reply);
    };
    const Reply mapping = call("GetMapping", kMappingType);
    const Reply pulse = call("GetPulseConfiguration", kPulseType);
    const Reply device = call("GetDeviceConfig", kDeviceType);
    Json counts = Json::array();
    // One GetPulseCount call is made per input, 0 then 1.
    for (gint32 input = 0; input < 2; ++input) {
        // ((extra, count), result); the count is the free-running u32 the
        // measurement program adds to, kept as an i32.
        const Reply reply = call("GetPulseCount", "(ui)i", g_variant_new("(i)", input));
        Member pair(reply.get(), 0);
        // The i32 is cast back to its unsigned value, so -1 is served as 4294967295.
        counts.push_back({{"id", input}, {"count", static_cast<guint32>(i32(pair.get(), 1))}});
    }
    // Member temporaries unwrap each one-member reply tuple and live until the returned object is
    // built.
    return {mappingFromVelsard(Member(mapping.get(), 0).get(), baseInstance),
            pulseFromVelsard(Member(pulse.get(), 0).get()), defaultsFromVelsard(Member(device.get(), 0).get()),
            counts};
}

} // namespace tqr
