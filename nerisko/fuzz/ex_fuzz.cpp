// The EX receive path: framing, tokens, argument checks and dispatch of
// every command, with the chain, velsard and the board stubbed (ex_stubs.cpp).
// Each start of the chain delivers a five-cycle and a one-second result made
// of the input's bytes, and the live mapping has every CT in a load, so the
// commands that read results reach their checks and their value lines.
// Every answer must be whole: value lines, then exactly one known status
// line ended by CR LF.

#include "nerisko/event.h"
#include "nerisko/ex.h"
#include "../test/ex_answers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string answers;

void collect(const char *data, size_t n) { answers.append(data, n); }

bool stop_stub() { return true; }

const uint8_t *input = nullptr;
size_t input_size = 0;

// A result of every voltage set that the mapping makes active, its values
// the input's bytes over and over.
bool start_stub(const mapping *m) {
    for (uint32_t s = 0; s < MAPPING_U_SET_ID_MAX; ++s) {
        if (!m->sets_u[s].active) {
            continue;
        }
        processing_set_t set{};
        set.uset = const_cast<mapping_u_set *>(&m->sets_u[s]);
        uint32_t loads = 0;
        for (uint32_t k = 0; k < MAPPING_I_SET_MAX; ++k) {
            if (m->sets_i[k].active && m->sets_i[k].u_set_id == m->sets_u[s].id) {
                set.isets[loads++] = const_cast<mapping_i_set *>(&m->sets_i[k]);
            }
        }
        static data_set_t data;
        auto *bytes = reinterpret_cast<uint8_t *>(&data);
        std::memset(bytes, 0, sizeof data);
        for (size_t at = 0; input_size > 0 && at < sizeof data; at += input_size) {
            std::memcpy(bytes + at, input, std::min(input_size, sizeof data - at));
        }
        data.set = 0;
        event_data_t ev{&set, &data};
        ex_5c_event(&ev);
        ex_1s_event(&ev);
    }
    return true;
}
const ex_chain_t kStubChain{stop_stub, start_stub};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        ex_set_output(collect);
        ex_set_chain(&kStubChain);
        ex_result_wait_ms = 0;
        ex_key_wait_ms = 0;
        ex_rs485_wait_ms = 0;
        ex_rs485_char_ms = 0;
        // Every CT in a load of three, on voltage set 0.
        static mapping live{};
        live.sets_u[0].active = true;
        live.sets_u[0].pt_ratio = 1.0;
        for (uint32_t k = 0; k < 16; ++k) {
            live.sets_i[k].id = k;
            live.sets_i[k].active = true;
            for (uint32_t j = 0; j < 3; ++j) {
                live.sets_i[k].i[j].channel = 6 + 3 * k + j;
                live.sets_i[k].i[j].active = true;
            }
        }
        ex_set_mapping(&live);
        ready = true;
    }
    input = data;
    input_size = size;
    ex_reset_line();
    answers.clear();
    // The first byte cuts the rest into reads of that many bytes (1..256),
    // as a port delivers a line in pieces.
    const size_t piece = size > 0 ? static_cast<size_t>(data[0]) + 1 : 1;
    const char *p = reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0);
    size_t left = size > 0 ? size - 1 : 0;
    while (left > 0) {
        const size_t n = left < piece ? left : piece;
        size_t done = 0;
        while (done < n) {
            done += ex_receive(p + done, n - done);
        }
        p += n;
        left -= n;
    }
    // Each answer ends with its status line.
    if (ex_testing::whole_answers(answers) < 0) {
        std::abort();
    }
    return 0;
}
