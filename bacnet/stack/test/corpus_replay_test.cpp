// Every input of the stack's fuzz corpora, fed as its fuzz target feeds it to
// a freshly started stack, and what the stack sent in answer, against the
// record in golden/corpus_replies.txt.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;
namespace fs = std::filesystem;

namespace {

// Prints a datagram as address, port and payload. The address and port are read byte by byte in
// memory order, with the port's first byte taken as the high one: port bytes BA C0 give 0xBA << 8
// | 0xC0 = 47808, whatever the host's byte order.
std::string describe(const harness::Datagram &d) {
    const auto *a = reinterpret_cast<const uint8_t *>(&d.address);
    const auto *p = reinterpret_cast<const uint8_t *>(&d.port);
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]) + ":" + std::to_string(p[0] << 8 | p[1]) + " " + hex(d.data);
}

// The records were made in a fresh process: each replay starts from the
// application's values and an MS/TP bus as they are there, whatever the
// tests before it wrote or left on the bus.
class CorpusReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        testapp::forgetWrittenValues();
        mstpemu::reset("/dev/ttyO4");
    }
};

// Both corpora go into one record, which is compared once, after the last input.
TEST_F(CorpusReplay, AnswersAreAsRecorded) {
    const char *root = std::getenv("METER_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "METER_SOURCE_DIR is not set";
    struct Target {
        const char *corpus;
        void (*feed)(const uint8_t *, size_t);
    };
    // Each target pairs a corpus directory under bacnet/stack/fuzz with the function its fuzz
    // target feeds inputs through.
    const Target targets[] = {{"corpus", fuzz::feedDatagram}, {"corpus_npdu", fuzz::feedNpdu}};
    std::string record;
    for (const Target &t : targets) {
        std::vector<fs::path> inputs;
        for (const auto &entry : fs::directory_iterator(fs::path(root) / "bacnet/stack/fuzz" / t.corpus)) {
            inputs.push_back(entry.path());
        }
        // Directory iteration order is unspecified, so the paths are sorted to keep the record's
        // order stable against the golden file.
        std::sort(inputs.begin(), inputs.end());
        ASSERT_FALSE(inputs.empty()) << t.corpus;
        for (const fs::path &input : inputs) {
            std::ifstream in(input, std::ios::binary);
            const Bytes data{std::istreambuf_iterator<char>(in), {}};
            // The name goes into the record before the size check, so skipped inputs still appear,
            // with no reply lines under them.
            record += std::string(t.corpus) + "/" + input.filename().string() + "\n";
            // Empty inputs and those over 2000 bytes are fed to no stack.
            if (data.empty() || data.size() > 2000) {
                continue;
            }
            // A new stack for each input, so nothing one input leaves behind reaches the next.
            harness::Stack stack(fuzz::config());
            ASSERT_TRUE(stack.started());
            // Whatever the stack sent while starting is taken away here, so only what answers the
            // input is recorded.
            harness::takeSent();
            // The count of outstanding application allocations from before the feed is handed to
            // fuzz::drain, which returns the datagrams listed under the input.
            const int64_t before = appmem::outstanding();
            t.feed(data.data(), data.size());
            for (const harness::Datagram &d : fuzz::drain(before)) {
                record += "  " + describe(d) + "\n";
            }
        }
    }
    expectAsRecorded(record, "corpus_replies.txt");
}

// The B/IPv6 and MS/TP corpora the same way: what the datalink sent in
// answer, against golden/corpus_replies_datalinks.txt.
TEST_F(CorpusReplay, Bipv6AndMstpAnswersAreAsRecorded) {
    const char *root = std::getenv("METER_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "METER_SOURCE_DIR is not set";
    struct Target {
        const char *corpus;
        bool (*start)();
        void (*feed)(const uint8_t *, size_t);
        size_t (*minimum)();
    };
    // Each datalink has its own start function and its own shortest input worth feeding.
    const Target targets[] = {
        {"corpus_bipv6", fuzz::startBipv6, fuzz::feedBipv6, [] { return size_t{1}; }},
        {"corpus_mstp", fuzz::startMstp, fuzz::feedMstpFrame, [] { return size_t{2}; }},
    };
    std::string record;
    for (const Target &t : targets) {
        std::vector<fs::path> inputs;
        for (const auto &entry : fs::directory_iterator(fs::path(root) / "bacnet/stack/fuzz" / t.corpus)) {
            inputs.push_back(entry.path());
        }
        std::sort(inputs.begin(), inputs.end());
        ASSERT_FALSE(inputs.empty()) << t.corpus;
        for (const fs::path &input : inputs) {
            std::ifstream in(input, std::ios::binary);
            const Bytes data{std::istreambuf_iterator<char>(in), {}};
            record += std::string(t.corpus) + "/" + input.filename().string() + "\n";
            // B/IPv6 inputs need at least 1 byte and MS/TP inputs 2; shorter ones, and those over
            // 2000 bytes, are only named in the record.
            if (data.size() < t.minimum() || data.size() > 2000) {
                continue;
            }
            // Each input gets a freshly started datalink, and stackShutdown below ends it, so
            // starts and shutdowns alternate.
            ASSERT_TRUE(t.start());
            const int64_t before = appmem::outstanding();
            t.feed(data.data(), data.size());
            // What drain returns is not recorded here: B/IPv6 answers are read from the fake
            // socket's sent list and MS/TP answers from the emulated bus.
            fuzz::drain(before);
            for (const auto &[to, datagram] : fuzz::bipv6fake::sent) {
                char address[INET6_ADDRSTRLEN];
                // The destination is printed in text form; a buffer of INET6_ADDRSTRLEN bytes
                // holds the text of any IPv6 address.
                inet_ntop(AF_INET6, to.data(), address, sizeof address);
                record += std::string("  ") + address + " " + hex(datagram) + "\n";
            }
            // Cleared for each input, so an input's lines list only its own answers.
            fuzz::bipv6fake::sent.clear();
            for (const mstpemu::Frame &f : mstpemu::state().bus) {
                // Only frames with source address 5 are recorded, as type, destination and data;
                // frames from any other station on the bus are left out.
                if (f.source == 5) {
                    record += "  " + std::to_string(f.type) + " " + std::to_string(f.destination) + " " +
                              hex(f.data) + "\n";
                }
            }
            // The bus is forgotten before the next input for the same reason that the B/IPv6 list
            // is cleared.
            mstpemu::forgetBus();
            stackShutdown();
        }
    }
    // Once both corpora are done, the B/IPv6 socket operations are set back to nullptr and the
    // emulator is uninstalled before the record is compared.
    bipv6SetSocketOps(nullptr);
    harness::uninstallMstpEmulator();
    expectAsRecorded(record, "corpus_replies_datalinks.txt");
}

}  // namespace
