// The servers publish exactly the loads the measurement program measures,
// through the whole chain: velsard's stand-in holds random mappings (ids
// repeated, CT channels shared, entries and voltage sets inactive, ids that
// TQR writes as text, and spares' ids as null or not at all), Nerisko
// measures them on the simulated board, the TQR stand-in serves its result
// nodes, Talvik serves them over BACnet/IP and Ulvora over Modbus TCP. The
// test reads the node itself and is the BACnet and the Modbus client, with
// clients of its own that share no code with the programs. After every
// mapping, and on every read in between:
// - a load served over BACnet or Modbus is one that the test's own reading
//   of the mapping says Nerisko measures, under the measured entry's name,
//   and every load Nerisko measures is served;
// - its real power is that of the measured entry's result record;
// - no rising energy register of a served load ever reads less than before.
// The seed is printed; MEASURED_LOADS_SEED=N repeats a run,
// MEASURED_LOADS_STEPS=N makes it longer.
#include "modbus_client.h"
#include "own_network.h"
#include "program_support.h"
#include "test_bus.h"

#include "arvent.h"
#include "e2e_wire.h"
#include "ex_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The programs the tests start, built beside them.
extern const char *const NERISKO_PATH;
extern const char *const TQR_PATH;
extern const char *const ULVORA_PATH;
extern const char *const TALVIK_PATH;

extern char **environ;

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using velsard_testing::Control;
using velsard_testing::TestBus;

const auto *own_network = ::testing::AddGlobalTestEnvironment(new ulvora_testing::OwnNetwork);

constexpr const char *kMeter = "192.0.2.10";   // Talvik's eth0
constexpr const char *kClient = "192.0.2.20";  // the BACnet client's address on it
constexpr uint16_t kVnet = 1000;
constexpr uint32_t kRoot = 1000;
constexpr uint32_t kFirstLoad = 1001;  // load id 0
constexpr uint32_t kIds = 5;           // the ids the mappings draw from
constexpr size_t kMostEntries = 6;

unsigned envNumber(const char *name, unsigned fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] < '0' || v[0] > '9') {
        return fallback;
    }
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A program of the chain, its standard output and error in a file.
class Program {
  public:
    Program(const std::string &path, std::vector<std::string> args, std::string log) : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0) << path;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    std::string output() const { return slurp(log_); }
    size_t count(const std::string &text) const { return occurrences(output(), text); }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

// ---- the mapping, as the test draws and reads it ----

constexpr uint32_t kGroups[] = {6, 9, 12, 15, 18};  // a load's first CT channel; 18 carries nothing

enum class SetState { active, inactive, firstLineOff };

// How TQR writes an entry's id (the stand-in takes it from the entry's
// extra_1): an inactive spare's id may be text, null or missing, and no
// server may judge the answer by it; an active entry's may be text.
enum class IdForm : uint32_t { number = 0, text = 1, null = 2, missing = 3 };

struct Entry {
    uint32_t id;
    uint32_t set;
    uint32_t group;
    bool active;
    IdForm form = IdForm::number;
};

struct Model {
    std::vector<Entry> entries;
    SetState sets[2] = {SetState::active, SetState::active};
    unsigned step = 0;

    std::string name(size_t position) const {
        return "L" + std::to_string(entries[position].id) + " e" + std::to_string(position) + " s" +
               std::to_string(step);
    }
    // The test's own reading of what the meter measures: by load id, the
    // entry that measures it. The first active entry of an id is the only
    // one that can; it does when its voltage set measures (active, its first
    // line active) and none of its CT channels is read by an earlier measured
    // entry.
    std::map<uint32_t, size_t> measured() const {
        std::map<uint32_t, size_t> out;
        std::set<uint32_t> held, taken;
        for (size_t k = 0; k < entries.size(); ++k) {
            const Entry &e = entries[k];
            if (!e.active || !held.insert(e.id).second) {
                continue;
            }
            if (sets[e.set] != SetState::active) {
                continue;
            }
            bool free = true;
            for (uint32_t j = 0; j < 3; ++j) {
                free = free && taken.count(e.group + j) == 0;
            }
            if (!free) {
                continue;
            }
            for (uint32_t j = 0; j < 3; ++j) {
                taken.insert(e.group + j);
            }
            out[e.id] = k;
        }
        return out;
    }
    std::string describe() const {
        std::string out = "sets";
        for (SetState s : sets) {
            out += s == SetState::active ? " on" : s == SetState::inactive ? " off" : " line-1-off";
        }
        out += ":";
        for (const Entry &e : entries) {
            const char *forms[] = {"", " as text", " as null", " left out"};
            out += " [id " + std::to_string(e.id) + forms[static_cast<uint32_t>(e.form)] + " set " +
                   std::to_string(e.set) + " CT " + std::to_string(e.group) + (e.active ? "" : " inactive") + "]";
        }
        return out;
    }
};

mapping toMapping(const Model &model) {
    mapping m{};
    m.version = 3;
    for (uint32_t s = 0; s < 2; ++s) {
        m.sets_u[s].id = s;
        m.sets_u[s].active = model.sets[s] != SetState::inactive;
        m.sets_u[s].extra_1 = 230;
        m.sets_u[s].extra_2 = 1;
        m.sets_u[s].pt_ratio = 1.0;
        for (uint32_t k = 0; k < 3; ++k) {
            m.sets_u[s].u[k].channel = 3 * s + k;
            m.sets_u[s].u[k].active = !(k == 0 && model.sets[s] == SetState::firstLineOff);
        }
    }
    for (size_t l = 0; l < model.entries.size(); ++l) {
        const Entry &e = model.entries[l];
        mapping_i_set &load = m.sets_i[l];
        load.id = e.id;
        load.u_set_id = e.set;
        load.active = e.active;
        load.extra_1 = static_cast<uint32_t>(e.form);
        std::snprintf(load.name, sizeof load.name, "%s", model.name(l).c_str());
        for (uint32_t j = 0; j < 3; ++j) {
            mapping_i_channel &ct = load.i[j];
            ct.channel = e.group + j;
            ct.active = true;
            ct.ct_type = 9;
            ct.rated_current = 100.0;
            ct.rated_mv = 333.0;
            ct.factor = 1.0;
        }
    }
    return m;
}

Model draw(std::mt19937 &random, unsigned step) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    Model m;
    m.step = step;
    const size_t n = 2 + pick(kMostEntries - 1);
    for (size_t k = 0; k < n; ++k) {
        Entry e{static_cast<uint32_t>(pick(kIds)), static_cast<uint32_t>(pick(2)), kGroups[pick(std::size(kGroups))],
                pick(6) != 0};
        // A spare's id of any form (or of none the meter has); an active
        // entry's as a number or its text.
        e.form = static_cast<IdForm>(pick(e.active ? 2 : 4));
        if (!e.active && pick(3) == 0) {
            e.id = 40 + static_cast<uint32_t>(pick(8));
        }
        m.entries.push_back(e);
    }
    for (SetState &s : m.sets) {
        const size_t r = pick(10);
        s = r < 7 ? SetState::active : r < 9 ? SetState::inactive : SetState::firstLineOff;
    }
    return m;
}

// ---- the result node, as the test reads it: whole, in one read ----

struct NodeRecord {
    uint32_t id = 0;
    bool active = false;
    uint64_t ts = 0;
    float w = 0.0f;
};

std::optional<std::vector<NodeRecord>> readNode(const std::string &path) {
    const std::string b = slurp(path);
    if (b.size() != 48 * 736) {
        return std::nullopt;
    }
    std::vector<NodeRecord> out(48);
    for (size_t m = 0; m < 48; ++m) {
        const char *r = b.data() + 736 * m;
        std::memcpy(&out[m].id, r, 4);
        out[m].active = r[44] != 0;
        std::memcpy(&out[m].ts, r + 48, 8);
        std::memcpy(&out[m].w, r + 616, 4);
    }
    return out;
}

// ---- what a client sees of one load ----

struct Served {
    std::string name;
    double kw = NAN;
    double rising[2] = {NAN, NAN};  // vah, wh_in, kVAh and kWh
};

std::string textOf(const Bytes &v) {
    Tag t;
    if (v.empty() || !readTag(v.data(), v.data() + v.size(), &t) || t.context || t.number != 7 || t.length < 1) {
        return {};
    }
    return std::string(v.begin() + static_cast<std::ptrdiff_t>(t.headerSize + 1),
                       v.begin() + static_cast<std::ptrdiff_t>(t.headerSize + t.length));
}

class MeasuredLoads : public ::testing::Test {
  protected:
    void SetUp() override {
        // The meter's eth0 and the client's end of a veth pair, both in the
        // test's own namespace.
        if (!programtest::makeEth0()) {
            GTEST_SKIP() << "no veth pair for the meter's eth0 here";
        }
        char tmpl[] = "/tmp/measured-loads-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("METER_ROOT", root.c_str(), 1);
        ex = std::make_unique<ex_testing::PtyPort>(root);
        TestBus::get().start_velsard();
        control = std::make_unique<Control>();

        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(47809);  // Talvik takes 47808 on every address
        inet_pton(AF_INET, kClient, &sin.sin_addr);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    }
    void TearDown() override {
        talvik.reset();
        ulvora.reset();
        tqr.reset();
        nerisko.reset();
        if (control) {
            TestBus::get().stop_velsard();
        }
        if (sock >= 0) {
            close(sock);
        }
        ex.reset();
        programtest::removeEth0();
        if (!root.empty()) {
            if (HasFailure()) {
                std::printf("the programs' output is kept under %s\n", root.c_str());
            } else {
                std::filesystem::remove_all(root);
            }
            unsetenv("METER_ROOT");
        }
    }

    void startChain(const Model &model) {
        store(model);
        nerisko = std::make_unique<Program>(NERISKO_PATH, std::vector<std::string>{"-d"}, root + "/nerisko.log");
        tqr = std::make_unique<Program>(TQR_PATH,
                                        std::vector<std::string>{"--listen", "127.0.0.1:8160", "--velsard"},
                                        root + "/tqr.log");
        ASSERT_TRUE(ulvora_testing::wait_until([&] { return tqr->count("tqr: listening on") > 0; }, 60))
            << tqr->output();
        ulvora = std::make_unique<Program>(ULVORA_PATH, std::vector<std::string>{"-d"}, root + "/ulvora.log");
        talvik = std::make_unique<Program>(TALVIK_PATH, std::vector<std::string>{}, root + "/talvik.log");
        ASSERT_TRUE(ulvora_testing::wait_until([&] { return talvik->count("Talvik started.") > 0; }, 60))
            << talvik->output();
    }
    void store(const Model &model) {
        const mapping m = toMapping(model);
        control->store("mapping", mapping_serialize(&m));
    }

    // ---- BACnet ----

    void send(const Bytes &message) {
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(47808);
        inet_pton(AF_INET, kMeter, &dst.sin_addr);
        ASSERT_EQ(sendto(sock, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst),
                  static_cast<ssize_t>(message.size()));
    }
    // The APDUs of the answers with these invoke ids, until the last of
    // them came (or the bound, against a hang).
    std::map<uint8_t, Bytes> answers(const std::set<uint8_t> &ids, uint8_t last) {
        std::map<uint8_t, Bytes> got;
        // A late answer only makes the read inconclusive: the next one asks again.
        const auto until = SteadyClock::now() + 300ms;
        while (got.count(last) == 0 && SteadyClock::now() < until) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            uint8_t buffer[1500];
            const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            const Bytes a = apduOf(Bytes(buffer, buffer + n));
            if (a.size() >= 3 && (a[0] >> 4) != kPduConfirmedRequest && (a[0] >> 4) != kPduUnconfirmedRequest &&
                ids.count(a[1]) != 0) {
                got[a[1]] = a;
            }
        }
        return got;
    }
    // What the load devices of these ids answer, nullopt for a device that
    // does not: the requests go out in order, then one to the root device,
    // which the program answers after them, so that a device's silence is
    // known when the root's answer comes. Nothing while the root does not
    // answer (a restart).
    std::optional<std::map<uint32_t, std::optional<Served>>> readBacnet(const std::vector<uint32_t> &ids) {
        std::map<uint8_t, uint32_t> asked;
        for (uint32_t id : ids) {
            const uint32_t device = kFirstLoad + id;
            const uint8_t invoke = ++invokeId;
            asked[invoke] = id;
            send(bvll(0x0A, toVirtual(kVnet, device,
                                      rpm(invoke, {{deviceObjectId(device), {{kPropObjectName}}},
                                                   {analogInput(8), {{kPropPresentValue}}},
                                                   {objectId(kObjLargeAnalogValue, 2), {{kPropPresentValue}}},
                                                   {objectId(kObjLargeAnalogValue, 5), {{kPropPresentValue}}}}))));
        }
        const uint8_t last = ++invokeId;
        send(bvll(0x0A, local(rp(last, deviceObjectId(kRoot), kPropObjectName))));
        std::set<uint8_t> wanted{last};
        for (const auto &[invoke, id] : asked) {
            wanted.insert(invoke);
        }
        const std::map<uint8_t, Bytes> got = answers(wanted, last);
        if (got.count(last) == 0) {
            return std::nullopt;
        }
        std::map<uint32_t, std::optional<Served>> out;
        for (const auto &[invoke, id] : asked) {
            out[id] = std::nullopt;
            auto it = got.find(invoke);
            if (it == got.end()) {
                continue;
            }
            const Bytes &a = it->second;
            std::vector<RpmResult> results;
            if (a[0] != (kPduComplexAck << 4) || a[2] != kSvcReadPropertyMultiple ||
                !readRpmAck(Bytes(a.begin() + 3, a.end()), &results) || results.size() != 4) {
                ADD_FAILURE() << "load id " << id << ": no whole answer, " << hex(a);
                continue;
            }
            Served s;
            s.name = results[0].ok ? textOf(results[0].value) : "";
            s.kw = results[1].ok ? realOf(results[1].value) : NAN;
            s.rising[0] = results[2].ok ? doubleOf(results[2].value) : NAN;
            s.rising[1] = results[3].ok ? doubleOf(results[3].value) : NAN;
            out[id] = s;
        }
        return out;
    }

    // ---- Modbus: the load blocks of entries 0 .. n - 1 ----

    std::optional<std::vector<std::optional<Served>>> readModbus(size_t n) {
        if (!modbus || !modbus->connected()) {
            modbus = std::make_unique<ulvora_testing::TcpClient>(502);
            if (!modbus->connected()) {
                return std::nullopt;
            }
        }
        std::vector<std::optional<Served>> out;
        for (size_t k = 0; k < n; ++k) {
            const std::vector<uint16_t> r = modbus->read_registers(static_cast<uint16_t>(300 + 280 * k), 72);
            if (r.size() != 72) {
                modbus.reset();
                return std::nullopt;
            }
            auto int32 = [&](size_t at) { return int32_t(uint32_t(r[at]) << 16 | r[at + 1]); };
            auto real = [&](size_t at) {
                const uint32_t bits = uint32_t(r[at + 1]) << 16 | r[at];
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return static_cast<double>(f);
            };
            if (int32(22) != 1) {
                out.emplace_back(std::nullopt);
                continue;
            }
            Served s;
            for (size_t i = 0; i < 40; ++i) {
                const char c = static_cast<char>(i % 2 == 0 ? r[2 + i / 2] >> 8 : r[2 + i / 2] & 0xFF);
                if (c == '\0') {
                    break;
                }
                s.name += c;
            }
            s.name = std::to_string(int32(0) - 1) + "|" + s.name;  // the block's id with its name
            s.kw = real(54);
            s.rising[0] = real(44);
            s.rising[1] = real(26);
            out.emplace_back(s);
        }
        return out;
    }

    // No rising register of a load reads less than it did before, on
    // either server.
    void noFall(const std::string &server, uint32_t id, const Served &s) {
        for (int k = 0; k < 2; ++k) {
            if (std::isnan(s.rising[k])) {
                continue;
            }
            ++registerReads;
            double &was = highest[server + std::to_string(id) + "/" + std::to_string(k)];
            EXPECT_GE(s.rising[k], was - 1e-9 * std::fabs(was))
                << server << ": load id " << id << ", register " << (k == 0 ? "vah" : "wh_in") << " fell";
            was = std::max(was, s.rising[k]);
        }
    }

    std::string root;
    std::unique_ptr<ex_testing::PtyPort> ex;
    std::unique_ptr<Control> control;
    std::unique_ptr<Program> nerisko, tqr, ulvora, talvik;
    std::unique_ptr<ulvora_testing::TcpClient> modbus;
    int sock = -1;
    uint8_t invokeId = 0;
    std::map<std::string, double> highest;
    size_t registerReads = 0;
};

TEST_F(MeasuredLoads, ServersPublishExactlyTheMeasuredLoadsThroughRandomMappings) {
    const unsigned seed = envNumber("MEASURED_LOADS_SEED", std::random_device{}());
    const unsigned steps = envNumber("MEASURED_LOADS_STEPS", 5);
    std::printf("MEASURED_LOADS_SEED=%u (%u steps)\n", seed, steps);
    std::fflush(stdout);
    SCOPED_TRACE("MEASURED_LOADS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // The first mapping: four loads of their own, all measured, one's id as
    // text, and two spares whose ids are text and null.
    Model model;
    model.entries = {{0, 0, 6, true},  {1, 0, 9, true, IdForm::text}, {2, 1, 12, true}, {3, 1, 15, true},
                     {40, 0, 18, false, IdForm::text}, {41, 1, 18, false, IdForm::null}};
    ASSERT_NO_FATAL_FAILURE(startChain(model));
    const std::string node = root + "/dev/zor_data/load/48";

    for (unsigned step = 0; step <= steps; ++step) {
        if (step > 0) {
            model = draw(random, step);
            std::printf("step %u: %s\n", step, model.describe().c_str());
            std::fflush(stdout);
            store(model);
            control->emit("NewMapping");
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + model.describe());
        const std::map<uint32_t, size_t> measured = model.measured();
        std::vector<uint32_t> ids;
        for (uint32_t id = 0; id < kIds; ++id) {
            ids.push_back(id);
        }

        // Reads everything until the servers show the new mapping with the
        // values of the measured entries, checking each read on the way.
        std::string why;
        unsigned settledReads = 0;
        const auto limit = SteadyClock::now() + 120s;
        for (;;) {
            ASSERT_TRUE(nerisko->running() && tqr->running() && ulvora->running() && talvik->running())
                << "a program ended";
            ASSERT_LT(SteadyClock::now(), limit) << "not settled: " << why << "\n--- talvik\n"
                                                  << talvik->output().substr(0, 20000) << "\n--- nerisko\n"
                                                  << nerisko->output().substr(0, 20000);
            bool settled = true;
            why.clear();
            const auto blocks = readModbus(kMostEntries);
            const auto records = readNode(node);
            const auto bacnet = readBacnet(ids);
            if (HasFatalFailure()) {
                return;
            }
            // The measured entries' result records, by id.
            std::map<uint32_t, float> power;
            if (records) {
                for (const auto &[id, k] : measured) {
                    const NodeRecord &r = (*records)[k];
                    if (r.active && r.ts != 0 && r.id == id) {
                        power[id] = r.w;
                    }
                }
            }
            auto agrees = [&](double kw, uint32_t id) {
                auto p = power.find(id);
                return p != power.end() && std::fabs(kw * 1000 - p->second) <= 0.05 * std::fabs(p->second) + 50;
            };
            if (!bacnet) {
                settled = false;
                why += " no BACnet answer;";
            }
            for (const auto &[id, seen] : bacnet ? *bacnet : std::map<uint32_t, std::optional<Served>>{}) {
                const auto m = measured.find(id);
                if (seen) {
                    noFall("BACnet", id, *seen);
                }
                if (m == measured.end()) {
                    // Served under the new mapping's name: a load the meter does not measure.
                    if (seen && seen->name.find(" s" + std::to_string(model.step)) != std::string::npos) {
                        ADD_FAILURE() << "BACnet serves load id " << id << " (" << seen->name
                                      << "), which is not measured";
                    }
                    settled = settled && !seen;
                    continue;
                }
                if (!seen || seen->name != model.name(m->second)) {
                    settled = false;
                    why += " BACnet: load id " + std::to_string(id) + " as " + (seen ? seen->name : "nothing") +
                           ";";
                    continue;
                }
                if (!agrees(seen->kw, id)) {
                    settled = false;
                    why += " BACnet: load id " + std::to_string(id) + " shows " + std::to_string(seen->kw) + " kW;";
                }
            }
            if (!blocks) {
                settled = false;
                why += " no Modbus answer;";
            } else {
                for (size_t k = 0; k < blocks->size(); ++k) {
                    const auto &seen = (*blocks)[k];
                    const bool isMeasured = k < model.entries.size() && measured.count(model.entries[k].id) != 0 &&
                                            measured.at(model.entries[k].id) == k;
                    if (seen) {
                        const uint32_t id = static_cast<uint32_t>(std::stoi(seen->name));
                        noFall("Modbus", id, *seen);
                        const bool newName = seen->name.find(" s" + std::to_string(model.step)) != std::string::npos;
                        if (!isMeasured && newName) {
                            ADD_FAILURE() << "Modbus serves entry " << k << " (" << seen->name
                                          << "), which is not measured";
                        }
                    }
                    if (!isMeasured) {
                        settled = settled && !seen;
                        continue;
                    }
                    const uint32_t id = model.entries[k].id;
                    const std::string want = std::to_string(id) + "|" + model.name(k);
                    if (!seen || seen->name != want) {
                        settled = false;
                        why += " Modbus: entry " + std::to_string(k) + " as " + (seen ? seen->name : "nothing") + ";";
                    } else if (!agrees(seen->kw, id)) {
                        settled = false;
                        why += " Modbus: entry " + std::to_string(k) + " shows " + std::to_string(seen->kw) + " kW;";
                    }
                }
            }
            if (HasFailure()) {
                return;
            }
            // Some reads more once settled: a register that falls shortly
            // after the change is seen too.
            if (settled && ++settledReads > 5) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::printf("%zu reads of a served load's energy registers checked\n", registerReads);
    // Blocks beyond the mapping's entries serve nothing.
    const auto all = readModbus(48);
    ASSERT_TRUE(all);
    for (size_t k = model.entries.size(); k < all->size(); ++k) {
        EXPECT_FALSE((*all)[k]) << "block " << k;
    }
}

}  // namespace
