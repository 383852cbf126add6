/*
 * Runs a private dbus-daemon for the test process, starts and stops the velsard program on it, and
 * offers a client for its com.velsard.Test control interface. TestBus::get builds the single bus
 * on first use. It writes a bus configuration into a fresh temporary folder, spawns the daemon,
 * retries connecting until the socket answers, and only then exports the address as
 * DBUS_SYSTEM_BUS_ADDRESS, so every child spawned later joins this bus. start_velsard and
 * stop_velsard poll bus-name ownership to tell when the process is ready or gone. Control opens
 * its own connection to the same address, so constructing one starts the bus, and each of its
 * methods is one synchronous call whose failure becomes std::runtime_error.
 */
#include "test_bus.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velsard_testing {
namespace {

const char *const kTestName = "com.velsard.Test";
const char *const kTestPath = "/com/velsard/test";
const char *const kTestInterface = "com.velsard.Test";

// Runs in the child after fork and before exec, so the death signal is set on the spawned program
// itself.
void die_with_parent(gpointer) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// The pointers in argv borrow the strings of argv_in, which outlive the call, and the trailing
// nullptr ends the array as exec expects. G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the
// waitpid calls in ended and stop.
GPid spawn(const std::vector<std::string> &argv_in) {
    std::vector<gchar *> argv;
    for (const std::string &a : argv_in)
        argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid = 0;
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), die_with_parent, nullptr,
                       &pid, &error)) {
        std::string message = argv_in[0] + ": " + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return pid;
}

// Whether pid has ended (and is reaped).
bool ended(GPid pid) {
    // WNOHANG gives 0 while the child runs and -1 on error, so true comes only from the call that
    // actually collects the child; callers then set their pid to 0.
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Sends SIGTERM first, then makes up to 500 checks 10 ms apart (about 5 s) before SIGKILL. A pid
// of 0 or less means nothing is running, which is what callers store after a reap.
void stop(GPid pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
        if (ended(pid))
            return;
        g_usleep(10000);
    }
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Variant parse(const char *type, const char *text) {
    GError *error = nullptr;
    GVariant *v = g_variant_parse(type ? G_VARIANT_TYPE(type) : nullptr, text, nullptr, nullptr, &error);
    if (v == nullptr) {
        std::string message = std::string("bad GVariant text: ") + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return Variant(v);  // g_variant_parse gives a full, non-floating reference
}

std::string print(GVariant *v) {
    gchar *text = g_variant_print(v, TRUE);
    std::string s = text;
    g_free(text);
    return s;
}

TestBus &TestBus::get() {
    // A function-local static is built on the first call and destroyed at process exit; if the
    // constructor throws, the next call tries again.
    static TestBus bus;
    return bus;
}

TestBus::TestBus() {
    std::string pattern = std::string(g_get_tmp_dir()) + "/velsard-bus.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::string socket = dir_ + "/system_bus_socket";
    std::string config = dir_ + "/bus.conf";
    {
        std::ofstream f(config);
        // Configures a custom bus that listens only on the socket in the temporary folder, with a
        // policy that lets any user own any name, send anywhere and eavesdrop.
        f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>custom</type>\n"
             "  <listen>unix:path="
          << socket
          << "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <allow own=\"*\"/>\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "  </policy>\n"
             "</busconfig>\n";
        if (!f)
            throw std::runtime_error("cannot write " + config);
    }
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"});
    address_ = "unix:path=" + socket;
    // Makes up to 1000 rounds 10 ms apart, about 10 s. A connection attempt is made only once the
    // socket file exists, and a failed attempt just leads to another round; a daemon that exits
    // ends the wait at once.
    for (int i = 0; i < 1000 && conn_ == nullptr; i++) {
        if (ended(bus_pid_)) {
            bus_pid_ = 0;
            throw std::runtime_error("dbus-daemon ended at start");
        }
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        }
        if (conn_ == nullptr)
            g_usleep(10000);
    }
    if (conn_ == nullptr)
        throw std::runtime_error("the private bus did not come up");
    // Set only after a connection has worked, and with overwrite, so GLib's system-bus lookup in
    // this process and in children spawned afterwards reaches this bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

TestBus::~TestBus() {
    // A GLib system-bus connection still open in this process would raise
    // SIGTERM when the bus goes away; the process is ending anyway.
    signal(SIGTERM, SIG_IGN);
    // Teardown order: the velsard process, then this connection, then the daemon, and only then
    // the folder that holds the socket and the configuration.
    stop(velsard_pid_);
    if (conn_ != nullptr) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    stop(bus_pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool TestBus::has_owner(const char *name) {
    GVariant *r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r == nullptr)
        return false;
    gboolean owned;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

bool TestBus::wait_owner(const char *name, bool owned, int timeout_ms) {
    // waited counts only the 5 ms sleeps, so the real time also includes each call; a timeout of 0
    // still checks once.
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        if (has_owner(name) == owned)
            return true;
        g_usleep(5000);
    }
    return false;
}

void TestBus::start_velsard(const std::vector<std::string> &args) {
    if (velsard_pid_ > 0)
        throw std::runtime_error("the stand-in runs already");
    std::vector<std::string> argv = {VELSARD_STANDIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    velsard_pid_ = spawn(argv);
    // Makes up to 2000 rounds 5 ms apart, about 10 s. Ready means both the velsard name and the
    // control name are owned, so tests can use Control as soon as this returns.
    for (int i = 0; i < 2000; i++) {
        if (has_owner("com.velsard") && has_owner(kTestName))
            return;
        if (ended(velsard_pid_)) {
            velsard_pid_ = 0;
            throw std::runtime_error("the velsard stand-in ended at start");
        }
        g_usleep(5000);
    }
    stop_velsard();
    throw std::runtime_error("the velsard stand-in did not take its bus names");
}

void TestBus::stop_velsard() {
    stop(velsard_pid_);
    velsard_pid_ = 0;
    // Waiting until both names lose their owner keeps a following start_velsard from returning
    // early on the old process's names.
    wait_owner("com.velsard", false);
    wait_owner(kTestName, false);
}

Control::Control() {
    GError *error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        TestBus::get().address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (conn_ == nullptr) {
        std::string message = std::string("control connection: ") + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
}

Control::~Control() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
}

Variant Control::call(const char *method, GVariant *params, const char *reply_type) {
    GError *error = nullptr;
    // Every call goes to com.velsard.Test at /com/velsard/test and waits up to 10 s. A floating
    // params is consumed by the call, and a null reply_type accepts any reply.
    GVariant *r = g_dbus_connection_call_sync(conn_, kTestName, kTestPath, kTestInterface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (r == nullptr) {
        std::string message = std::string("velsard control ") + method + ": " + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return Variant(r);
}

void Control::emit(const std::string &signal) {
    call("Emit", g_variant_new("(s)", signal.c_str()), nullptr);
}

void Control::emit_device_error(uint32_t code, const std::string &text) {
    call("EmitDeviceError", g_variant_new("(us)", code, text.c_str()), nullptr);
}

void Control::emit_raw(const std::string &signal, GVariant *params) {
    // ref_sink takes ownership of a floating tuple or adds a reference to one already owned; the
    // unref below balances either case.
    g_variant_ref_sink(params);
    GVariantBuilder b;
    // Each member travels as one variant in an av, because D-Bus cannot carry an empty tuple; the
    // other side rebuilds the tuple.
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    for (gsize k = 0; k < g_variant_n_children(params); k++) {
        GVariant *member = g_variant_get_child_value(params, k);
        g_variant_builder_add(&b, "v", member);
        g_variant_unref(member);
    }
    g_variant_unref(params);
    call("EmitRaw", g_variant_new("(sav)", signal.c_str(), &b), nullptr);
}

void Control::set_response(const std::string &method, int32_t response) {
    call("SetResponse", g_variant_new("(si)", method.c_str(), response), nullptr);
}

void Control::clear_responses() {
    call("ClearResponses", nullptr, nullptr);
}

void Control::fail_next(const std::string &method, const std::string &error_name,
                        const std::string &message) {
    call("FailNext", g_variant_new("(sss)", method.c_str(), error_name.c_str(), message.c_str()), nullptr);
}

void Control::delay_next(const std::string &method, uint32_t ms) {
    call("DelayNext", g_variant_new("(su)", method.c_str(), ms), nullptr);
}

void Control::clear_faults() {
    call("ClearFaults", nullptr, nullptr);
}

void Control::store(const std::string &key, GVariant *value) {
    call("Store", g_variant_new("(sv)", key.c_str(), value), nullptr);
}

Variant Control::fetch(const std::string &key) {
    Variant r = call("Fetch", g_variant_new("(s)", key.c_str()), "(v)");
    GVariant *v;
    g_variant_get(r.get(), "(v)", &v);
    return Variant(v);
}

std::vector<Call> Control::calls() {
    Variant r = call("GetCalls", nullptr, "(a(sav))");
    std::vector<Call> out;
    GVariantIter *iter;
    g_variant_get(r.get(), "(a(sav))", &iter);
    const gchar *method;
    GVariantIter *args;
    // "&s" borrows the method name from r, which lives to the end of the function; Call copies it
    // into its std::string.
    while (g_variant_iter_next(iter, "(&sav)", &method, &args)) {
        std::vector<GVariant *> members;
        GVariant *member;
        while (g_variant_iter_next(args, "v", &member))
            members.push_back(member);
        g_variant_iter_free(args);
        // Rebuilds the original tuple from the av members, giving () when there were none.
        // new_tuple keeps its own references, so the ones from the iterator are dropped.
        GVariant *tuple = g_variant_ref_sink(g_variant_new_tuple(members.data(), members.size()));
        for (GVariant *m : members)
            g_variant_unref(m);
        out.push_back({method, Variant(tuple)});
    }
    g_variant_iter_free(iter);
    return out;
}

std::vector<Call> Control::calls_of(const std::string &method) {
    std::vector<Call> out;
    for (Call &c : calls())
        if (c.method == method)
            out.push_back(std::move(c));
    return out;
}

void Control::clear_calls() {
    call("ClearCalls", nullptr, nullptr);
}
void Control::release_name() {
    call("ReleaseName", nullptr, nullptr);
}
void Control::take_name() {
    call("TakeName", nullptr, nullptr);
}

}  // namespace velsard_testing
