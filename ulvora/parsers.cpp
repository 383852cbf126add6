/*
 * Turns the TQR meter's JSON answers into the shared register records. Each parser reads a body,
 * takes a snapshot of the records, changes that copy and commits it only at its end, so an
 * exception from bad JSON or a missing key leaves the committed records untouched. Remarks about
 * entries that are skipped or cut off collect in one list of distinct texts, which the caller
 * takes with mbTakeNotes after each request. The time parser commits nothing: it holds the local
 * time text until mbCommitTime writes it into the header or mbDropTime discards it.
 */
#include "ulvora/parsers.h"

#include "meter/json.h"
#include "ulvora/log.h"
#include "ulvora/records.h"
#include "runtime/tqr/mapping_record.h"

#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

// Remarks gathered since the last mbTakeNotes; each distinct text is kept once.
std::vector<std::string> g_notes;
// Local time text from the last good /time answer; it means something only while g_time_pending is
// set.
std::string g_pending_time;
bool g_time_pending = false;

// Adds a remark unless the same text is already waiting, so an identical line produced twice
// before a take is logged once.
void note(const std::string &text) {
    if (std::find(g_notes.begin(), g_notes.end(), text) == g_notes.end()) {
        g_notes.push_back(text);
    }
}

// Parses size times count bytes as JSON; a parse failure is rethrown with the endpoint path so the
// log line names the bad answer.
JsonItem read_body(const char *body, size_t size, size_t count, const char *path) {
    try {
        return jsonRead(std::string(body, size * count));
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument(std::string(path) + " return isn't valid JSON");
    }
}

// A key without which the answer cannot be used: its absence fails the
// whole answer with a line naming the key and the endpoint.
const JsonItem &need(const JsonItem &object, const char *key, const char *where) {
    auto it = object.findChild(key);
    if (it == object.end()) {
        throw std::out_of_range(std::string(key) + " node not found in " + where);
    }
    return *it;
}

// Looks up an optional key: null when absent, otherwise a pointer into object, which must outlive
// the pointer.
const JsonItem *maybe(const JsonItem &object, const char *key) {
    auto it = object.findChild(key);
    return it == object.end() ? nullptr : &*it;
}

// TQR's numbers + 1, wrapping like the 32-bit registers they go to.
int32_t plus_one(int value) { return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u); }

// Narrows the library's double to the float the registers hold.
float number(const JsonItem &item) { return static_cast<float>(item.toDouble()); }

// A whole number of up to 64 bits: the text when it is one, else the
// library's conversion, truncated and saturated.
long long int64_of(const JsonItem &item) {
    const std::string text = item.getText();
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    const double d = item.toDouble();
    if (std::isnan(d)) {
        return 0;
    }
    // The bounds sit just inside the long long range, so the cast below never gets a value it
    // cannot hold; NaN gives 0.
    if (d >= 9.2e18) {
        return 9200000000000000000LL;
    }
    if (d <= -9.2e18) {
        return -9200000000000000000LL;
    }
    return static_cast<long long>(d);
}

std::string format_utc(long long t, const char *format) {
    // TQR's 64-bit seconds: a 32-bit time_t would wrap them into another date.
    static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");
    // Returns empty when gmtime_r cannot break the time down, and also when the text would not fit
    // 64 bytes, since strftime then returns 0; callers take empty as out of range.
    const time_t tt = static_cast<time_t>(t);
    struct tm broken {};
    if (gmtime_r(&tt, &broken) == nullptr) {
        return {};
    }
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &broken);
    return std::string(text, n);
}

} // namespace

// Hands over the remarks and leaves the list empty; request uses this both to clear old remarks
// and to collect new ones.
std::vector<std::string> mbTakeNotes() {
    std::vector<std::string> notes;
    notes.swap(g_notes);
    return notes;
}

bool mbTimePending() { return g_time_pending; }

// Writes the held time text into the header through a fresh snapshot and clears the flag; with
// nothing held it does nothing.
void mbCommitTime() {
    if (!g_time_pending) {
        return;
    }
    MbRecords r = mbRecordsSnapshot();
    mbCopyText(g_pending_time, r.header.time, sizeof r.header.time);
    mbRecordsCommit(r);
    g_time_pending = false;
}

// Discards the held time without touching the records; the old text stays unused until the next
// /time answer sets the flag again.
void mbDropTime() { g_time_pending = false; }

std::string mbLocalTimeText(long long time, long long offset) {
    long long local = 0;
    // The offset is in seconds; the addition is checked so a sum past the long long range gives
    // empty instead of a wrapped time.
    if (__builtin_add_overflow(time, offset, &local)) {
        return {};
    }
    std::string text = format_utc(local, "%FT%T");
    if (text.empty()) {
        return {};
    }
    // The sign stands apart from the hours so that -1800 reads -0030.
    const long long magnitude = offset < 0 ? -offset : offset;
    // Example: offset 19800 gives hours 5 and minutes 30, zone "+0530"; the precision pads each
    // part to at least two digits.
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%.2lld%.2lld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return text + zone;
}

int mbParseTime(const char *body, size_t size, size_t count, void *) {
    // Both keys are required; int64_of takes integer text of any size or a number the library
    // converts.
    const JsonItem root = read_body(body, size, count, "/api/v1/time");
    const long long time = int64_of(need(root, "time", "/time"));
    const long long offset = int64_of(need(root, "timezoneOffset", "/time"));
    const std::string local = mbLocalTimeText(time, offset);
    const std::string utc = format_utc(time, "%FT%TZ");
    // Either text empty fails the answer; the time held from an earlier answer, and its flag, stay
    // as they were.
    if (local.empty() || utc.empty()) {
        throw std::invalid_argument("time out of range in /time");
    }
    slog_string(LOG_NOTICE, "TQR says it's " + local + " " + utc);
    // Only held here; tqr_poll_data decides whether it reaches the header.
    g_pending_time = local;
    g_time_pending = true;
    return static_cast<int>(size * count);
}

int mbParseStatic(const char *body, size_t size, size_t count, void *) {
    const char *where = "/config/static";
    const JsonItem root = read_body(body, size, count, "/api/v1/config/static");
    MbRecords r = mbRecordsSnapshot();
    // The model text wraps the integer in fixed text, e.g. model 3 gives "ZOR3KEP"; a missing
    // model, serial or version throws before any field is copied.
    const std::string model = "ZOR" + std::to_string(static_cast<long>(need(root, "model", where).toInteger())) + "KEP";
    const std::string serial = need(root, "serial", where).getText();
    const std::string version = need(root, "version", where).getText();
    slog_string(LOG_NOTICE, "Model is " + model);
    slog_string(LOG_NOTICE, "S/N is " + serial);
    slog_string(LOG_NOTICE, "Version is " + version);
    mbCopyText(model, r.header.model, sizeof r.header.model);
    mbCopyText(serial, r.header.serial, sizeof r.header.serial);
    mbCopyText(version, r.header.version, sizeof r.header.version);
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}

int mbParseInfo(const char *body, size_t size, size_t count, void *) {
    const char *where = "/config/info";
    const JsonItem root = read_body(body, size, count, "/api/v1/config/info");
    MbRecords r = mbRecordsSnapshot();
    // Members are taken by name, so their order does not matter; other members are ignored, and an
    // absent siteInfo or defaults leaves its header fields as they were.
    for (const JsonItem &member : root) {
        const std::string name = member.getName();
        if (name == "siteInfo") {
            const JsonItem info = member.toObject();
            // Every siteInfo key is required though only name is stored; the rest are only logged
            // at debug level.
            std::string site = need(info, "name", where).getText();
            slog_string(LOG_DEBUG, "Sitename is " + site);
            slog_string(LOG_DEBUG, "Site is " + need(info, "site", where).getText());
            slog_string(LOG_DEBUG, "Address is " + need(info, "addr1", where).getText() + " " +
                                       need(info, "addr2", where).getText());
            slog_string(LOG_DEBUG, "Location is " + need(info, "loc1", where).getText() + " " +
                                       need(info, "loc2", where).getText());
            slog_string(LOG_DEBUG, "Panel # is " + need(info, "panel", where).getText());
            slog_string(LOG_DEBUG, "Panel type is " + need(info, "type", where).getText());
            // An empty site name is replaced by a fixed default text.
            if (site.empty()) {
                site = "Krevo Power Meter";
            }
            mbCopyText(site, r.header.site_name, sizeof r.header.site_name);
        } else if (name == "defaults") {
            const JsonItem d = member.toObject();
            // backlight and frequency are required and logged but never stored.
            const int backlight = need(d, "backlight", where).toInteger();
            const int sign = need(d, "powerFactorSign", where).toInteger();
            const int frequency = need(d, "frequency", where).toInteger();
            const int window = need(d, "demandWindow", where).toInteger();
            const int day = need(d, "billingCycleDay", where).toInteger();
            const int time = need(d, "billingCycleTime", where).toInteger();
            slog_string(LOG_DEBUG, "Backlight level is " + std::to_string(backlight));
            slog_string(LOG_DEBUG, "Power factor sign is " + std::to_string(sign));
            slog_string(LOG_DEBUG, "Frequency is " + std::to_string(frequency));
            slog_string(LOG_DEBUG, "Demand Window is " + std::to_string(window));
            // Stored one above TQR's value: sign -1 is held as 0, sign 0 as 1.
            r.header.power_factor_sign = plus_one(sign);
            r.header.demand_window = window;
            r.header.billing_cycle_day = day;
            r.header.billing_cycle_time = time;
        }
    }
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}

int mbParseMapping(const char *body, size_t size, size_t count, void *) {
    const JsonItem root = read_body(body, size, count, "/api/v1/config/mapping");
    MbRecords r = mbRecordsSnapshot();

    // A missing version is logged and reported as "0"; the version only feeds the log.
    std::string version = "0";
    if (const JsonItem *v = maybe(root, "version")) {
        version = v->getText();
    } else {
        slog_string(LOG_NOTICE, "No version in /data/mapping.");
    }
    slog_string(LOG_DEBUG, "Using mapping version v" + version);

    // Loads and inputs that the list no longer holds are not served. The
    // entries are judged by the rule Talvik shares: both serve the same
    // loads, the ones the measurement program measures.
    const TqrLoads judged = tqrJudgeLoads(root);
    // The exact text "loads is no list" picks the first message; any other reason picks the
    // second.
    if (judged.noMapping) {
        // The records stay as the last mapping left them.
        throw std::out_of_range(*judged.noMapping == "loads is no list" ? "loads node is no list in /config/mapping"
                                                                          : "loads node not found in /config/mapping");
    }
    // The judged entries follow the array's order, and i indexes both this array and r.loads.
    const JsonItem loads = root.findChild("loads")->toArray();
    int active_loads = 0;
    int i = 0;
    for (const TqrLoadEntry &judgement : judged.entries) {
        const JsonItem entry = loads.getChildAt(static_cast<size_t>(i)).toObject();
        const int position = i;
        mb_load &load = r.loads[i++];
        // Each record starts empty, so an inactive, repeated or skipped entry leaves a record with
        // id 0, which mbParseLoadData passes over.
        load = mb_load{};
        switch (judgement.kind) {
        case TqrLoadEntry::Kind::inactive:
            continue;
        case TqrLoadEntry::Kind::repeated:
            // A load's registers are its id's: the first entry's load is
            // served, a later active entry with its id is not.
            note("Mapping entry " + std::to_string(position) + " repeats load id " + judgement.idText +
                 " of entry " + std::to_string(judgement.first) + ": refused");
            continue;
        case TqrLoadEntry::Kind::skipped:
            note("Load " + std::to_string(position) + " in /config/mapping skipped: " + judgement.why);
            continue;
        case TqrLoadEntry::Kind::served:
            break;
        }
        const int id = static_cast<int>(judgement.id);
        // The load's values go with its id to wherever the mapping puts it,
        // also after a spell in which it was not served: its registers never
        // read 0 in between. An id without values yet (none since this
        // start, or new to the mapping) waits for its first live data: its
        // block would otherwise be served with zeros for energy registers
        // that a client trends.
        if (r.last[id].id != 0) {
            // A restored load keeps its last values and counts as active at once; without a saved
            // record the load stays inactive until mbParseLoadData fills it.
            load = r.last[id];
            load.active = 1;
            ++active_loads;
        }
        mbCopyText(entry.findChild("name")->getText(), load.name, sizeof load.name);
        // Id and input are stored one above TQR's numbers, so TQR id 4 is served as 5;
        // mbParseLoadData matches records by this stored id minus one.
        load.id = plus_one(id);
        load.input = plus_one(entry.findChild("input")->toInteger());
        const JsonItem cts = entry.findChild("cts")->toArray();
        int j = 0;
        for (const JsonItem &ct_item : cts) {
            if (j == MB_CT_MAX) {
                note("Ignoring CTs beyond " + std::to_string(MB_CT_MAX) + " of a load in /config/mapping");
                break;
            }
            // A CT without a key shows nothing of it; the load is served.
            const JsonItem ct = ct_item.toObject();
            const JsonItem *channel_item = maybe(ct, "channel");
            const JsonItem *correction = maybe(ct, "phaseCorrection");
            const int channel = channel_item != nullptr ? channel_item->toInteger() : 0;
            // Only channels 6 to 53 are shown, renumbered from 1: channel 6 becomes 1, 53 becomes
            // 48, any other or a missing one 0.
            load.cts[j].channel = channel >= 6 && channel <= 53 ? channel - 5 : 0;
            // A missing phaseCorrection counts as off.
            load.cts[j].phase_correction = correction != nullptr && correction->toBoolean() ? 1 : 0;
            ++j;
        }
        for (; j < MB_CT_MAX; ++j) {
            load.cts[j] = mb_ct{};  // a CT the entry no longer has shows nothing
        }
    }
    if (judged.beyond) {
        note("Ignoring loads beyond " + std::to_string(MB_LOAD_MAX) + " in /config/mapping");
    }
    // Records past the last judged entry are cleared, so a shorter list stops serving the loads it
    // dropped.
    for (; i < MB_LOAD_MAX; ++i) {
        r.loads[i] = mb_load{};
    }
    // Counts only the loads restored from saved values; mbParseLoadData recounts once data
    // arrives.
    r.header.active_loads = active_loads;

    // Without its inputs the meter measures no load of the answer, as
    // Talvik reads it too; an input that lacks a key is not served.
    const JsonItem *inputs_member = maybe(root, "inputs");
    // A missing inputs member acts as an empty list, which leaves every input inactive below.
    const JsonItem inputs = inputs_member != nullptr ? inputs_member->toArray() : JsonItem(JsonItemType::Array);
    int k = 0;
    for (const JsonItem &item : inputs) {
        if (k == MB_VOLTAGE_INPUT_MAX) {
            note("Ignoring inputs beyond " + std::to_string(MB_VOLTAGE_INPUT_MAX) + " in /config/mapping");
            break;
        }
        const JsonItem entry = item.toObject();
        const int position = k;
        mb_voltage_input &input = r.inputs[k++];
        // Cleared first, so an input skipped for a missing key is not served.
        input.active = 0;
        const JsonItem *id = maybe(entry, "id");
        const JsonItem *active = maybe(entry, "active");
        if (id == nullptr || active == nullptr) {
            note(std::string("Input ") + std::to_string(position) + " in /config/mapping skipped: " +
                 (id == nullptr ? "id" : "active") + " node not found");
            continue;
        }
        // The id is stored even for an input that is not active.
        input.id = plus_one(id->toInteger());
        if (!active->toBoolean()) {
            continue;
        }
        const JsonItem *service = maybe(entry, "service");
        const JsonItem *voltage = maybe(entry, "voltage");
        const JsonItem *scaler = maybe(entry, "voltageScaler");
        if (service == nullptr || voltage == nullptr || scaler == nullptr) {
            // The message names the first missing key in the order service, voltage,
            // voltageScaler.
            note(std::string("Input ") + std::to_string(position) + " in /config/mapping skipped: " +
                 (service == nullptr ? "service" : voltage == nullptr ? "voltage" : "voltageScaler") +
                 " node not found");
            continue;
        }
        input.active = 1;
        input.service = service->toInteger();
        input.voltage = voltage->toInteger();
        input.voltage_scaler = scaler->toInteger();
    }
    // Slots the answer no longer lists stop being served; their other fields keep their last
    // values.
    for (; k < MB_VOLTAGE_INPUT_MAX; ++k) {
        r.inputs[k].active = 0;
    }
    mbRecordsCommit(r);
    return 0;
}

int mbParsePulseConfig(const char *body, size_t size, size_t count, void *) {
    const char *where = "/config/pulse";
    // The body must be an array; each entry is matched to its record by id, not by position.
    const JsonItem root = read_body(body, size, count, "/api/v1/config/pulse").toArray();
    MbRecords r = mbRecordsSnapshot();
    bool listed[MB_PULSE_INPUT_MAX] = {};
    for (const JsonItem &item : root) {
        const JsonItem entry = item.toObject();
        const bool active = need(entry, "active", where).toBoolean();
        const bool out = need(entry, "out", where).toBoolean();
        const int id = need(entry, "id", where).toInteger();
        // An out-of-range id is dropped silently when out is set and noted otherwise.
        if (id < 0 || id >= MB_PULSE_INPUT_MAX) {
            // The pulse output has no record; an input with another id is noted.
            if (!out) {
                note("Ignoring pulse input id " + std::to_string(id) + " in /config/pulse");
            }
            continue;
        }
        mb_pulse_input &pulse = r.pulses[id];
        listed[id] = true;
        // An in-range entry that is inactive or marked out leaves its record listed but not
        // served.
        pulse.active = 0;
        if (active && !out) {
            pulse.active = 1;
            // With its fraction: the scaled count is the count times it.
            const double scaler = tqrPulseScaler(need(entry, "scaler", where).getText());
            // The double is kept for mbParsePulseData; the scaled count is redone from the count
            // already held, so it matches the new scaler before the next data answer.
            r.pulse_scaler[id] = scaler;
            pulse.scaler = mbScalerRegister(scaler);
            pulse.scaled_count = static_cast<int32_t>(
                mbScaledCount(static_cast<uint32_t>(pulse.count), scaler));
            const int param = need(entry, "param", where).toInteger();
            const int type = need(entry, "type", where).toInteger();
            // An unknown param or type leaves the unit or meter kind text it had.
            if (auto u = unitNames.find(param); u != unitNames.end()) {
                mbCopyText(u->second, pulse.unit, sizeof pulse.unit);
            }
            if (auto m = meterKindNames.find(type); m != meterKindNames.end()) {
                mbCopyText(m->second, pulse.meter_kind, sizeof pulse.meter_kind);
            }
        }
    }
    // Ids the answer does not list stop being served.
    for (int k = 0; k < MB_PULSE_INPUT_MAX; ++k) {
        if (!listed[k]) {
            r.pulses[k].active = 0;
        }
    }
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}

int mbParseLoadData(const char *body, size_t size, size_t count, void *) {
    const char *where = "/data/loads";
    const JsonItem root = read_body(body, size, count, "/api/v1/data/loads");
    auto member = root.findChildIgnoringCase("load");
    if (member == root.end()) {
        // A body without a load member is logged whole at debug level before the answer fails.
        slog_string(LOG_DEBUG, "Rec'd " + std::string(body, size * count));
        throw std::invalid_argument("No load in /data/loads.");
    }
    // The member found is the one read, whatever the case of its name.
    const JsonItem loads = member->toArray();
    MbRecords r = mbRecordsSnapshot();
    // total divides in float, while ct_value divides in double and narrows only after.
    auto total = [&](const JsonItem &e, const char *key) { return number(need(e, key, where)) / 1000.0f; };
    auto ct_value = [&](const JsonItem &e, const char *key) {
        return static_cast<float>(need(e, key, where).toDouble() / 1000.0);
    };
    // Ids already handled in this answer; a later entry with a taken id is skipped.
    std::vector<long long> taken;
    for (const JsonItem &item : loads) {
        const JsonItem entry = item.toObject();
        const long long id = need(entry, "id", where).toInteger();
        // A load's data is its id's first entry, as its mapping entry is.
        if (std::find(taken.begin(), taken.end(), id) != taken.end()) {
            continue;
        }
        taken.push_back(id);
        // Every record is scanned, so each one whose stored id is this entry's id plus one takes
        // the values; an id no record carries is marked taken and its values dropped.
        for (mb_load &load : r.loads) {
            // Only records that the mapping numbered (id + 1) take load data.
            if (load.id == 0 || static_cast<long long>(load.id) - 1 != id) {
                continue;
            }
            load.p = total(entry, "tot_p");
            load.a = number(need(entry, "tot_a", where));
            load.s = total(entry, "tot_s");
            load.q = total(entry, "tot_q");
            load.apf = number(need(entry, "tot_apf", where));
            load.dpf = number(need(entry, "tot_dpf", where));
            // thd and pd are optional: the lower-case key wins, the capitalised one is the
            // fallback, and neither gives 0.
            if (const JsonItem *thd = maybe(entry, "tot_thd")) {
                load.thd = number(*thd);
            } else if (const JsonItem *thd_old = maybe(entry, "tot_Thd")) {
                load.thd = number(*thd_old);
            } else {
                load.thd = 0;
            }
            if (const JsonItem *pd = maybe(entry, "tot_pd")) {
                load.pd = number(*pd) / 1000.0f;
            } else if (const JsonItem *pd_old = maybe(entry, "tot_Pd")) {
                load.pd = number(*pd_old) / 1000.0f;
            } else {
                load.pd = 0;
            }
            load.demand = total(entry, "tot_demand");
            load.wh = total(entry, "tot_wh");
            load.wh_in = total(entry, "tot_wh_in");
            load.wh_out = total(entry, "tot_wh_out");
            load.vah = total(entry, "tot_vah");
            load.varh = total(entry, "tot_varh");
            load.vah_in = total(entry, "tot_vah_in");
            load.vah_out = total(entry, "tot_vah_out");
            load.varh_cap_dis = total(entry, "tot_varh_cap_dis");
            load.varh_ind_dis = total(entry, "tot_varh_ind_dis");
            load.varh_cap_gen = total(entry, "tot_varh_cap_gen");
            load.varh_ind_gen = total(entry, "tot_varh_ind_gen");

            float sum_ind = 0;
            float sum_cap = 0;
            const JsonItem cts = need(entry, "cts", where).toArray();
            int j = 0;
            for (const JsonItem &ct_item : cts) {
                if (j == MB_CT_MAX) {
                    note("Ignoring CTs beyond " + std::to_string(MB_CT_MAX) + " of a load in /data/loads");
                    break;
                }
                const JsonItem e = ct_item.toObject();
                mb_ct &ct = load.cts[j++];
                // A disabled CT only clears en; its other fields keep their last values.
                ct.en = 0;
                if (!need(e, "en", where).toBoolean()) {
                    continue;
                }
                ct.en = 1;
                ct.a = number(need(e, "a", where));
                ct.p = ct_value(e, "p");
                ct.s = ct_value(e, "s");
                ct.q = ct_value(e, "q");
                ct.wh = ct_value(e, "wh");
                ct.vah = ct_value(e, "vah");
                ct.varh = ct_value(e, "varh");
                ct.wh_out = ct_value(e, "wh_out");
                ct.wh_in = ct_value(e, "wh_in");
                ct.vah_in = ct_value(e, "vah_in");
                ct.vah_out = ct_value(e, "vah_out");
                ct.varh_cap_dis = ct_value(e, "varh_cap_dis");
                ct.varh_cap_gen = ct_value(e, "varh_cap_gen");
                ct.varh_ind_dis = ct_value(e, "varh_ind_dis");
                ct.varh_ind_gen = ct_value(e, "varh_ind_gen");
                // Per CT the cap and ind sums add the stored floats; the load's sums below add the
                // double values divided by 1000 and narrow once per CT.
                ct.varh_cap = ct.varh_cap_dis + ct.varh_cap_gen;
                ct.varh_ind = ct.varh_ind_gen + ct.varh_ind_dis;
                sum_cap = static_cast<float>((need(e, "varh_cap_gen", where).toDouble() / 1000 +
                                              need(e, "varh_cap_dis", where).toDouble() / 1000) +
                                             sum_cap);
                sum_ind = static_cast<float>((need(e, "varh_ind_gen", where).toDouble() / 1000 +
                                              need(e, "varh_ind_dis", where).toDouble() / 1000) +
                                             sum_ind);
                ct.thd = number(need(e, "thd", where));
                ct.demand = ct_value(e, "demand");
                ct.pd = ct_value(e, "pd");
                ct.apf = number(need(e, "apf", where));
                ct.dpf = number(need(e, "dpf", where));
            }
            // A CT that the answer no longer carries is not enabled.
            for (; j < MB_CT_MAX; ++j) {
                load.cts[j].en = 0;
            }
            // The load's cap and ind figures are the sums over the CTs enabled in this answer, not
            // TQR totals.
            load.varh_ind = sum_ind;
            load.varh_cap = sum_cap;
            // Mapped and now holding its values: served from here on.
            load.active = 1;
            // Saved by TQR id so a later mapping can restore the load with these values.
            r.last[id] = load;
        }
    }
    // The count covers every record marked active, including ones restored by the mapping but
    // absent from this answer.
    int served = 0;
    for (const mb_load &load : r.loads) {
        served += load.active == 1 ? 1 : 0;
    }
    r.header.active_loads = served;
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}

int mbParseInputData(const char *body, size_t size, size_t count, void *) {
    const char *where = "/data/inputs";
    const JsonItem root = read_body(body, size, count, "/api/v1/data/inputs");
    // Inputs are matched by their position in the Input array; each id must be present but is not
    // used.
    const JsonItem inputs = need(root, "Input", where).toArray();
    MbRecords r = mbRecordsSnapshot();
    int i = 0;
    for (const JsonItem &item : inputs) {
        if (i == MB_VOLTAGE_INPUT_MAX) {
            note("Ignoring inputs beyond " + std::to_string(MB_VOLTAGE_INPUT_MAX) + " in /data/inputs");
            break;
        }
        const JsonItem entry = item.toObject();
        const int position = i++;
        mb_voltage_input &input = r.inputs[position];
        (void)need(entry, "id", where);
        // A disabled input is skipped without clearing input_fed or its values.
        if (!need(entry, "en", where).toBoolean()) {
            continue;
        }
        r.input_fed[position] = true;
        // Each optional value keeps its last reading when its key is missing.
        if (const JsonItem *freq = maybe(entry, "freq")) {
            input.freq = number(*freq);
        }
        const JsonItem lines = need(entry, "lines", where).toArray();
        int j = 0;
        for (const JsonItem &line_item : lines) {
            // Only the first three lines are read; further lines are ignored without a remark.
            if (j == 3) {
                break;
            }
            const JsonItem line = line_item.toObject();
            if (const JsonItem *v = maybe(line, "v")) {
                input.v[j] = number(*v);
            }
            if (const JsonItem *v_ll = maybe(line, "v_ll")) {
                input.v_ll[j] = number(*v_ll);
            }
            if (const JsonItem *ph = maybe(line, "ph")) {
                input.ph[j] = static_cast<float>(static_cast<double>(number(*ph)) * 57.29577951308232);
            }
            if (const JsonItem *thd = maybe(line, "thd")) {
                input.thd[j] = number(*thd);
            }
            ++j;
        }
    }
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}

int mbParsePulseData(const char *body, size_t size, size_t count, void *) {
    const char *where = "/data/pulses";
    // Pulses are matched by position, not by id; entries past MB_PULSE_INPUT_MAX are cut off.
    const JsonItem root = read_body(body, size, count, "/api/v1/data/pulses").toArray();
    MbRecords r = mbRecordsSnapshot();
    int i = 0;
    for (const JsonItem &item : root) {
        if (i == MB_PULSE_INPUT_MAX) {
            break; // the pulse output's entry has no record
        }
        const JsonItem entry = item.toObject();
        const int position = i++;
        mb_pulse_input &pulse = r.pulses[position];
        // The meter's counter runs free through 32 bits: the registers
        // carry its bits, past 2^31 too.
        uint32_t value = 0;
        // An unusable count keeps the last count and leaves pulse_fed as it was.
        if (!tqrPulseCount(need(entry, "count", where), value)) {
            note("count of pulse " + std::to_string(position) + " in /data/pulses unusable");
            continue;
        }
        // Example: 3000000000 goes to the register as the int32 with the same bits, -1294967296.
        pulse.count = static_cast<int32_t>(value);
        // Scaled with the double that mbParsePulseConfig saved for this position.
        pulse.scaled_count = static_cast<int32_t>(mbScaledCount(value, r.pulse_scaler[position]));
        r.pulse_fed[position] = true;
    }
    mbRecordsCommit(r);
    return static_cast<int>(size * count);
}
