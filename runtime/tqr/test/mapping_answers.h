// Mapping answers with odd load entries, and the loads a server takes from
// each: one table that Talvik's import test and Ulvora's parser test both
// run, so that the two servers are held to the same loads for every answer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace mapping_answers {

// A load entry the meter measures: on voltage input 0, CT channel 6 + id
// (ids 0 to 47 keep apart), virtual device 1001 + id; id is JSON text.
inline std::string entry(const std::string &id, bool active = true, const std::string &leaveOut = "",
                         int number = -1) {
    // The load number n is the given number, or else the digits atoi reads from id after a leading
    // quote. So "\"2\"" gives 2 and "\" 3\"" gives 3, because atoi skips spaces. For ids such as
    // null or "\"1e1\"", where atoi would read 0 or 1, the caller passes the number instead.
    const int n = number >= 0 ? number : std::atoi(id.c_str() + (id[0] == '"' ? 1 : 0));
    // The CT channel wraps every 48 loads, so n 0 gives channel 6, n 47 gives 53, and n 48 gives 6
    // again. This is why only ids 0 to 47 keep their channels apart.
    const std::string ct = "{\"type\":3,\"channel\":" + std::to_string(6 + n % 48) +
                           ",\"active\":true,\"inverse\":false,\"phaseCorrection\":false}";
    // Keys are written in this order, and the id goes in as raw JSON text. The vdi, name and
    // channel all come from n, so entry("1") has vdi 1002 and the name "Load 1".
    const std::pair<std::string, std::string> keys[] = {{"active", active ? "true" : "false"},
                                                        {"id", id},
                                                        {"vdi", std::to_string(1001 + n)},
                                                        {"name", "\"Load " + std::to_string(n) + "\""},
                                                        {"input", "0"},
                                                        {"cts", "[" + ct + "]"}};
    std::string out;
    // At most one key is dropped, namely the one that matches leaveOut. Whichever key comes first
    // after the drop opens the object. With leaveOut "active", the text starts {"id":...
    for (const auto &[key, value] : keys) {
        if (key != leaveOut) {
            out += (out.empty() ? "{\"" : ",\"") + key + "\":" + value;
        }
    }
    return out + "}";
}

// The entries sit inside a version "5" answer that has one active voltage input 0 with three
// active lines. This is the input every entry names, so a load is never refused for its input.
inline std::string answer(const std::vector<std::string> &entries) {
    std::string loads;
    for (const std::string &e : entries) {
        // Entries are joined in the given order. The positions in Case::served are indexes into
        // this list. An empty list gives "loads":[].
        loads += (loads.empty() ? "" : ",") + e;
    }
    return "{\"version\":\"5\",\"loads\":[" + loads +
           "],\"inputs\":[{\"id\":0,\"active\":true,\"voltage\":230,\"service\":3,\"voltageScaler\":1,"
           "\"lines\":[{\"active\":true},{\"active\":true},{\"active\":true}]}]}";
}

struct Case {
    // The case's name, which the tests print as the trace of a failing run.
    const char *what;
    std::string body;
    // (position, load id) of every entry served.
    std::vector<std::pair<size_t, uint32_t>> served;
    // The server's lines, "{where}" standing for the path it names.
    std::vector<std::string> lines;
};

// The case's lines as a server names the path.
inline std::vector<std::string> linesAt(const Case &c, const std::string &where) {
    std::vector<std::string> out;
    // Each line is copied, so c.lines keeps its "{where}" for the next call. Only the first
    // "{where}" in a line is replaced, and 7 is its length.
    for (std::string line : c.lines) {
        if (const size_t at = line.find("{where}"); at != std::string::npos) {
            line.replace(at, 7, where);
        }
        out.push_back(line);
    }
    return out;
}

inline std::vector<Case> cases() {
    std::vector<std::string> full, beyond;
    std::vector<std::pair<size_t, uint32_t>> all;
    // Builds 48 entries with ids 0 to 47, each served at its own position. This list is the
    // expected result for the last case.
    for (uint32_t k = 0; k < 48; ++k) {
        full.push_back(entry(std::to_string(k)));
        all.emplace_back(k, k);
    }
    beyond = full;
    // The two entries past the 48th are a null id with number 0, and a second id 1. Entry 0
    // already holds id 0's vdi 1001 and channel 6, and entry 1 holds id 1. Even so, the last case
    // expects only the beyond-48 line, so neither extra entry is judged.
    beyond.push_back(entry("null", true, "", 0));
    beyond.push_back(entry("1"));
    // In the "taken already" case, entry("1") has its vdi 1002 rewritten to 1001, which is entry
    // 0's vdi. In the "1e1" entries, number 10 makes the vdi and channel those of load 10, the id
    // the servers are expected to read.
    return {
        {"ids as numbers", answer({entry("0"), entry("1"), entry("2")}), {{0, 0}, {1, 1}, {2, 2}}, {}},
        {"an id as text is the number the library reads from it",
         answer({entry("\"2\""), entry("\"0\""), entry("\" 3\""), entry("\"1e1\"", true, "", 10)}),
         {{0, 2}, {1, 0}, {2, 3}, {3, 10}},
         {}},
        {"an inactive spare's id is not judged",
         answer({entry("0"), entry("\"40\"", false), entry("null", false, "", 41), entry("x", false, "id", 42),
                 entry("\"spare\"", false, "", 43), entry("[1]", false, "", 44), entry("1")}),
         {{0, 0}, {6, 1}},
         {}},
        {"an active entry without a usable id costs that entry only",
         answer({entry("null", true, "", 5), entry("0"), entry("x", true, "id", 6), entry("\"abc\"", true, "", 7),
                  entry("\"\"", true, "", 8), entry("true", true, "", 9), entry("\"3 \"", true, "", 3),
                  entry("{}", true, "", 10), entry("1")}),
         {{1, 0}, {8, 1}},
         {"Load 0 in {where} skipped: id null is no load id of the meter",
          "Load 2 in {where} skipped: id node not found",
          "Load 3 in {where} skipped: id abc is no load id of the meter",
          "Load 4 in {where} skipped: id  is no load id of the meter",
          "Load 5 in {where} skipped: id true is no load id of the meter",
          "Load 6 in {where} skipped: id 3  is no load id of the meter",
          "Load 7 in {where} skipped: id  is no load id of the meter"}},
        {"ids the meter does not measure",
         answer({entry("48", true, "", 11), entry("\"2.5\"", true, "", 12), entry("-1", true, "", 13),
                 entry("\"1e1\"", true, "", 10)}),
         {{3, 10}},
         {"Load 0 in {where} skipped: id 48 is no load id of the meter",
          "Load 1 in {where} skipped: id 2.5 is no load id of the meter",
          "Load 2 in {where} skipped: id -1 is no load id of the meter"}},
        {"an id as text repeats the same id as a number",
         answer({entry("1"), entry("\"1\"", true, "", 2), entry("\"1\"", false, "", 3)}),
         {{0, 1}},
         {"Mapping entry 1 repeats load id 1 of entry 0: refused"}},
        {"no entry has an id: a mapping of no loads",
         answer({entry("x", true, "id", 0), entry("null", true, "", 1)}),
         {},
         {"Load 0 in {where} skipped: id node not found",
          "Load 1 in {where} skipped: id null is no load id of the meter"}},
        {"an entry that is no object, or lacks a key",
         answer({"7", entry("0", true, "active"), entry("1", true, "vdi"), entry("2", true, "name"),
                 entry("3", true, "input"), entry("4", true, "cts"), entry("5")}),
         {{6, 5}},
         {"Load 0 in {where} skipped: active node not found", "Load 1 in {where} skipped: active node not found",
          "Load 2 in {where} skipped: vdi node not found", "Load 3 in {where} skipped: name node not found",
          "Load 4 in {where} skipped: input node not found", "Load 5 in {where} skipped: cts node not found"}},
        {"a virtual device instance taken already",
         answer({entry("0"), entry("1").replace(entry("1").find("1002"), 4, "1001")}),
         {{0, 0}},
         {"Load 1 in {where} skipped: vdi 1001 is taken already"}},
        {"entries beyond the 48th are read by no program", answer(beyond), all,
         {"Ignoring loads beyond 48 in {where}"}},
    };
}

}  // namespace mapping_answers
