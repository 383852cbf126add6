// The program as a process against the velsard stand-in on a private bus:
// its configuration checks, its reaction to new configurations, and its
// exit statuses. It runs with --debug --verbose so that every line it logs
// comes out on its standard error, where the test reads it. The test
// process has a network namespace of its own, so that the program's TQR
// address, 127.0.0.1:8160, is nobody else's.
#include "child_process.h"
#include "cpu_time.h"
#include "modbus_client.h"
#include "pty_pair.h"
#include "own_network.h"
#include "test_bus.h"
#include "test_seed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The programs the tests start, built beside them.
extern const char *const ULVORA_PATH;
extern const char *const ULVORA_TQR_HANG_PATH;

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;

GVariant *modbus(bool active, uint32_t backend, const char *device, uint32_t baud, uint32_t address,
                 uint32_t port = 0, char parity = 'N') {
    return g_variant_new("(busuuuuii)", active, backend, device, baud, address, port, guint(parity), 1, 8);
}

// The program with its lines on standard error (--debug) read by the test.
class Ulvora : public ulvora_testing::ChildProcess {
  public:
    explicit Ulvora(std::vector<std::string> args = {"-d", "-v"}, const char *path = ULVORA_PATH)
        : ChildProcess(path, std::move(args)) {}
};

const auto *own_network = ::testing::AddGlobalTestEnvironment(new ulvora_testing::OwnNetwork);

class UlvoraProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        TestBus::get().start_velsard();
        control_ = std::make_unique<Control>();
    }
    void TearDown() override {
        control_.reset();
        TestBus::get().stop_velsard();
    }
    void set(GVariant *config) { control_->store("modbus_config", config); }
    // Waits until the start-up's first request has reached velsard.
    bool asked() {
        for (int i = 0; i < 3000 && control_->calls_of("GetModbusConfig").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !control_->calls_of("GetModbusConfig").empty();
    }
    std::unique_ptr<Control> control_;
};

TEST_F(UlvoraProgram, RefusedFirstConfigurationsEndWithStatus1) {
    const struct {
        GVariant *config;
        const char *line;
    } cases[] = {
        {modbus(true, 2, "/dev/ttyS9", 9600, 0), "Modbus address out of range"},
        {modbus(true, 2, "/dev/ttyS9", 9600, 248), "Modbus address out of range"},
        {modbus(true, 2, "/dev/ttyS9", 9599, 0), "Modbus address out of range"},
        {modbus(true, 2, "/dev/ttyS9", 9599, 1), "Modbus baudrate out of range"},
        {modbus(true, 2, "/dev/ttyS9", 115201, 247), "Modbus baudrate out of range"},
        {modbus(true, 3, "", 0, 0), "Modbus backend does not exist"},
    };
    for (const auto &c : cases) {
        set(c.config);
        Ulvora u;
        EXPECT_EQ(u.wait_exit(), 1) << c.line;
        EXPECT_EQ(u.count(c.line), 1u) << c.line;
    }
}

TEST_F(UlvoraProgram, NoVelsardEndsWithStatus1) {
    TestBus::get().stop_velsard();
    Ulvora u;
    EXPECT_EQ(u.wait_exit(), 1);
    EXPECT_EQ(u.count("failed to get modbus config"), 1u);
}

TEST_F(UlvoraProgram, InactiveWaitsThenServesANewActiveRecordAndStopsOnSigint) {
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    Ulvora u;
    ASSERT_TRUE(u.wait_for("config: "));
    EXPECT_EQ(u.count("Waiting on a client connection..."), 0u);
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("Waiting on a client connection..."));
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
    EXPECT_EQ(u.count("received signal: Interrupt"), 1u);
    EXPECT_EQ(u.count("exiting"), 1u);
}

// An announcement that comes while the start-up's own request is still
// under way (velsard slow to answer it) is not undone by that older answer:
// the record announced is the one served.
TEST_F(UlvoraProgram, AnAnnouncementDuringTheFirstRequestIsNotUndoneByItsAnswer) {
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    control_->clear_calls();
    control_->delay_next("GetModbusConfig", 2000);
    Ulvora u;
    ASSERT_TRUE(asked());
    ASSERT_EQ(control_->calls_of("GetModbusConfig").size(), 1u);
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("Waiting on a client connection..."));
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

TEST_F(UlvoraProgram, SigintWhileWaiting) {
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    Ulvora u;
    ASSERT_TRUE(u.wait_for("config: "));
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

// TCP to RTU: the TCP server stops and the RTU one is set up; a device that
// cannot be opened is tried once a second and logged once; a refused record
// leaves the server in force alone.
TEST_F(UlvoraProgram, NewConfigurationsRebuildTheServer) {
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    Ulvora u;
    ASSERT_TRUE(u.wait_for("Waiting on a client connection..."));
    set(modbus(true, 2, "/dev/ttyS9", 9600, 0));
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("Modbus address out of range"));
    set(modbus(true, 2, "/nonexistent/tty", 115200, 17));
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("failed to open /nonexistent/tty"));
    ASSERT_TRUE(u.wait_for("cleanup modbus from main", 4)); // tried again, a second apart
    EXPECT_EQ(u.count("failed to open /nonexistent/tty"), 1u);
    EXPECT_EQ(u.count("Problem in ulvora_run()"), 1u);
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

// A new configuration that velsard fails to give when Ulvora asks for it
// (busy, late) is asked for again: it is served without waiting for another
// change. A record velsard gave and Ulvora refused is not asked for again.
TEST_F(UlvoraProgram, ANewConfigurationVelsardFailsToGiveIsAskedForAgain) {
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    Ulvora u;
    ASSERT_TRUE(u.wait_for("config: "));
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    control_->fail_next("GetModbusConfig");
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("failed to get modbus config"));
    ASSERT_TRUE(u.wait_for("Waiting on a client connection..."));
    EXPECT_EQ(u.count("failed to get modbus config"), 1u);

    set(modbus(true, 2, "/dev/ttyS9", 9600, 0));
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("Modbus address out of range"));
    // Again while a server runs: it is stopped for the new record.
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    control_->fail_next("GetModbusConfig");
    control_->emit("NewModbusConfig");
    ASSERT_TRUE(u.wait_for("failed to get modbus config", 2));
    ASSERT_TRUE(u.wait_for("cleanup modbus from main"));
    EXPECT_EQ(u.count("Modbus address out of range"), 1u);
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

// Serving Modbus RTU on one end of a socat pty pair, then SIGINT.
TEST_F(UlvoraProgram, SigintWhileServingRtu) {
    ulvora_testing::PtyPair line;
    ASSERT_TRUE(line.ok());
    set(modbus(true, 2, line.server().c_str(), 19200, 17));
    {
        Ulvora u;
        EXPECT_TRUE(u.wait_for("run modbus from main"));
        u.interrupt();
        EXPECT_EQ(u.wait_exit(), 0);
        EXPECT_EQ(u.count("Problem in ulvora_run()"), 0u);
    }
}

// The RTU line's other end goes away with part of a request sent: the
// program neither spins on the hung-up line nor on a port it cannot open
// again, and says each failure once.
TEST_F(UlvoraProgram, AnRtuLineThatHangsUpIsNotSpunOn) {
    auto line = std::make_unique<ulvora_testing::PtyPair>();
    ASSERT_TRUE(line->ok());
    const std::string device = line->server();
    set(modbus(true, 2, device.c_str(), 19200, 17));
    Ulvora u;
    // The thread is reading the line only once the port is set up; a hang-up
    // before that is a failed set-up, not the read loop this is about. The
    // host never grants real-time priority, so this line follows the start.
    ASSERT_TRUE(u.wait_for("RTU thread runs without real-time priority"));
    {
        const int master = open(line->client().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        const uint8_t part[] = {17, 4, 0};
        ASSERT_EQ(write(master, part, sizeof part), ssize_t(sizeof part));
        close(master);
    }
    line.reset();
    ASSERT_TRUE(u.wait_for("RTU receive failed"));
    const double before = meter::host::process_cpu_seconds(u.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // A spinning thread takes about 10 s; the poll of TQR and the rebuild
    // every second take far less than this.
    EXPECT_LT(meter::host::process_cpu_seconds(u.pid()) - before, 0.5);
    EXPECT_LE(u.count("RTU receive failed"), 1u);
    EXPECT_LE(u.count("failed to open " + device), 1u);
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

TEST_F(UlvoraProgram, BackendOneHasNoServerAndIsLoggedOnce) {
    set(modbus(true, 1, "127.0.0.1", 0, 1));
    Ulvora u;
    ASSERT_TRUE(u.wait_for("no Modbus server for backend 1"));
    ASSERT_TRUE(u.wait_for("Number of registers", 3));
    EXPECT_EQ(u.count("no Modbus server for backend 1"), 1u);
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
}

TEST_F(UlvoraProgram, VerboseSurvivesTheIpcSetUp) {
    set(modbus(false, 0, "127.0.0.1", 0, 1));
    {
        Ulvora u({"-d"});
        ASSERT_TRUE(u.wait_for("Couldn't connect to TQR server at http://127.0.0.1:8160/api/v1/system/time"));
        u.interrupt();
        EXPECT_EQ(u.wait_exit(), 0);
        EXPECT_EQ(u.count("started in verbose mode"), 0u);
        EXPECT_EQ(u.count("config: "), 0u);
    }
    Ulvora u({"-d", "--verbose"});
    ASSERT_TRUE(u.wait_for("config: "));
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
    EXPECT_EQ(u.count("started in verbose mode"), 1u);
}

// A TQR request that never returns holds neither the start-up nor the exit.
TEST_F(UlvoraProgram, HungTqrRequestHoldsNeitherServingNorExit) {
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    Ulvora u({"-d", "-v"}, ULVORA_TQR_HANG_PATH);
    ASSERT_TRUE(u.wait_for("Waiting on a client connection..."));
    EXPECT_EQ(u.count("No complete answer from TQR yet; serving without it"), 1u);
    const auto start = std::chrono::steady_clock::now();
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("exit_ms", int(ms.count()));
    EXPECT_EQ(u.count("TQR request still under way at exit"), 1u);
    EXPECT_EQ(u.count("exiting"), 1u);
}

TEST_F(UlvoraProgram, SigintDuringAStartUpPollThatHangs) {
    set(modbus(true, 0, "127.0.0.1", 0, 1));
    Ulvora u({"-d", "-v"}, ULVORA_TQR_HANG_PATH);
    ASSERT_TRUE(u.wait_for("config: "));
    u.interrupt();
    EXPECT_EQ(u.wait_exit(), 0);
    EXPECT_EQ(u.count("Waiting on a client connection..."), 0u);
}

// Once velsard answers and no announcement is on its way, Ulvora serves the
// record velsard holds, whatever came before: announcements velsard failed
// to answer or answered late, and ones that came while a start-up's own
// request was under way. Random sequences of changes and restarts; the seed
// is printed, ULVORA_CONFIG_SEED=N repeats a run.
TEST_F(UlvoraProgram, ServesVelsardsLatestRecordAfterRandomChangesAndRestarts) {
    const unsigned seed = meter::host::testSeed("ULVORA_CONFIG_SEED");
    SCOPED_TRACE("ULVORA_CONFIG_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // Inactive, or served over TCP on one of two ports.
    const uint16_t ports[] = {15020, 15021};
    int served = -1;  // index into ports; -1: inactive
    const auto store = [&](int which) {
        served = which;
        set(which < 0 ? modbus(false, 0, "127.0.0.1", 0, 1)
                      : modbus(true, 0, "127.0.0.1", 0, 1, ports[which]));
    };
    const auto pick = [&] { return int(random() % 3) - 1; };
    // The request that takes the announcement fails, comes late, or neither.
    const auto arm = [&] {
        switch (random() % 3) {
        case 0: control_->fail_next("GetModbusConfig"); break;
        case 1: control_->delay_next("GetModbusConfig", 1500); break;
        default: break;
        }
    };
    const auto settled = [&] {
        for (int i = 0; i < 3000; ++i) {
            if (ulvora_testing::TcpClient(ports[0]).connected() == (served == 0) &&
                ulvora_testing::TcpClient(ports[1]).connected() == (served == 1)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    store(pick());
    auto u = std::make_unique<Ulvora>();
    // A start whose first request fails ends; that is another test's.
    ASSERT_TRUE(u->wait_for("config: "));
    for (int step = 0; step < 14; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (random() % 4 == 0) {
            ASSERT_TRUE(u->wait_for("config: "));  // SIGINT is its own by then
            u->interrupt();
            ASSERT_EQ(u->wait_exit(), 0);
            control_->clear_faults();
            control_->clear_calls();
            store(pick());
            // The start-up's first request answered late, and maybe a change
            // announced while it is under way.
            control_->delay_next("GetModbusConfig", 1500);
            u = std::make_unique<Ulvora>();
            ASSERT_TRUE(asked());
            if (random() % 2 == 0) {
                store(pick());
                control_->emit("NewModbusConfig");
            }
        } else {
            control_->clear_faults();
            store(pick());
            arm();
            control_->emit("NewModbusConfig");
        }
        ASSERT_TRUE(settled()) << "serving " << (served < 0 ? 0 : ports[served]) << " expected";
    }
    u->interrupt();
    EXPECT_EQ(u->wait_exit(), 0);
}

TEST_F(UlvoraProgram, UnknownOptionEndsWithUsageStatus) {
    Ulvora u({"--no-such-option"});
    EXPECT_EQ(u.wait_exit(), 64);
}

} // namespace
