#include "ulvora/rtu_frame.h"

#include "ulvora/request.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <array>

// How the line is cut into frames.
//
// Silence ends a frame. The master sends after 3.5 characters of silence
// and then waits for the answer, and a slave answers only once the line is
// quiet, so nothing is cut before the line has been quiet that long. A
// frame delivered in pieces with shorter gaps is therefore one run of
// bytes, however the port splits it. The silences are the ones this reader
// saw: a wait for bytes that ended with none for 3.5 characters. A reader
// that runs late sees fewer silences, never more.
//
// One run may hold several frames: a master or slave that turns the line
// over faster than the rule, or a silence this reader missed. A run is cut
// where CRCs fit, frame after frame: each frame is the shortest length
// whose CRC fits AND after which the rest of the run cuts the same way to
// its end. A CRC fits by chance at one length in 65536, so a frame of 255
// bytes holds a chance fit about once in 260 frames; cutting there alone
// would turn the rest of that frame into a frame start that swallows what
// follows, the meter's request too. Requiring the whole run to cut makes a
// wrong cut need a second chance fit at exactly the right place.
//
// A run that does not cut whole (noise, a frame with a bad CRC, a noise
// byte glued to a frame at a turn-around) is junk. It is kept until the
// next silence, but no frame is cut across a silence: the meter's request
// after it is cut from its own run. Were frames let span silences, a chance
// fit from the start of some junk to the end of what follows would make
// one frame of both, about once in 10^4 runs that follow junk, and answer
// it when the junk began with the meter's address.
//
// Last, the reader may have missed the silence between junk and the
// meter's request, or a port may deliver a request in pieces with longer
// gaps (from its FIFO, or a reader ran late in the middle of a frame): a
// request to the meter of a function it serves, ending where the bytes
// end, with that function's own length and a fitting CRC, is taken,
// wherever it starts, also when a chance fit made one frame of it and the
// junk before it. Its address, function, length and CRC all have to fit,
// so noise passes for one about once in 10^8 runs. A request of another
// function (which is refused) is taken only from a silence on, its address
// and CRC fitting: spanning silences, but not behind junk. A frame that
// starts at a silence the reader saw and cuts whole is no junk, though:
// it is taken whole, whatever its last bytes look like (another slave's
// write or reply whose tail reads as a request to the meter with its CRC).
//
// Only the last frame before a silence can be a request its master still
// waits for: RTU replies carry no transaction id, and a master that sent
// anything after a request has given up on it (a retry, the next poll,
// another slave). A reply to it would be read as the answer to whatever
// the master asked since.

namespace {

constexpr size_t kShortestFrame = 4; // address, function, CRC
// Bytes held at most: a reader late by this much has its oldest bytes
// dropped, and the meter's request, which ends the run, is still found.
constexpr size_t kHoldLimit = 1024;

constexpr std::array<uint16_t, 256> kCrcTable = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}();

uint16_t crcStep(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
}

bool crcFits(const uint8_t *frame, size_t length) {
    if (length < kShortestFrame) {
        return false;
    }
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i + 2 < length; ++i) {
        crc = crcStep(crc, frame[i]);
    }
    return crc == (frame[length - 2] | (frame[length - 1] << 8));
}

// The length a request of a function the meter serves has by its fields;
// 0 for every other function, and when the fields that give it are missing.
size_t requestLength(const uint8_t *frame, size_t length) {
    switch (frame[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER: return 8;
    case MODBUS_FC_MASK_WRITE_REGISTER: return 10;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return length > 6 ? 9 + size_t(frame[6]) : 0;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: return length > 10 ? 13 + size_t(frame[10]) : 0;
    default: return 0;
    }
}

} // namespace

std::chrono::nanoseconds mbRtuFrameGap(uint32_t baud) {
    if (baud > 19200 || baud == 0) {
        return std::chrono::microseconds(1750);
    }
    return std::chrono::nanoseconds(38'500'000'000ULL / baud);
}

MbRtuFramer::MbRtuFramer(uint8_t address, std::chrono::nanoseconds gap) : address_(address), gap_(gap) {}

void MbRtuFramer::take(const uint8_t *bytes, size_t length, MbRtuClock::time_point at, MbRtuClock::duration unseen) {
    if (length == 0) {
        return;
    }
    last_from_ = at - std::max(unseen, MbRtuClock::duration::zero());
    if (held_.empty() || silence_) {
        starts_.push_back(held_.size());
        silence_ = false;
    }
    held_.insert(held_.end(), bytes, bytes + length);
    last_ = at;
    if (held_.size() > kHoldLimit) {
        keepLast(kHoldLimit);
    }
}

MbRtuClock::time_point MbRtuFramer::quietAt() const {
    if (held_.empty() || silence_) {
        return MbRtuClock::time_point::max();
    }
    return last_ + gap_;
}

std::vector<MbRtuFramer::Frame> MbRtuFramer::frames(MbRtuClock::time_point now) {
    std::vector<Frame> out;
    if (held_.empty() || silence_ || now < quietAt()) {
        return out;
    }
    // From the first silence after which everything cuts: a reader that
    // ran late has missed the silences between the frames after it.
    const std::vector<size_t> cut = cuts();
    const auto from = std::find_if(starts_.begin(), starts_.end(), [&](size_t s) { return cut[s] != 0; });
    Frame request = requestAtEnd();
    if (from != starts_.end()) {
        size_t last = *from;
        for (size_t p = *from; p < held_.size(); p += cut[p]) {
            last = p;
        }
        const bool after_silence = std::binary_search(starts_.begin(), starts_.end(), last);
        out = cutFrom(*from, cut);
        // A last frame cut behind another that holds the meter's request at
        // its end, longer than the request, is junk before it joined by a
        // chance fit; one that starts at a silence is a frame of its own.
        if (!after_silence && !request.empty() && out.back().size() > request.size()) {
            out.back() = std::move(request);
        }
        return out;
    }
    if (!request.empty()) {
        out.push_back(std::move(request));
        held_.clear();
        starts_.clear();
        return out;
    }
    // Kept for the end-search after the next run, as much as a request to
    // the meter that goes on there could hold.
    keepLast(kMbRtuLongestFrame - 1);
    silence_ = true;
    return out;
}

MbRtuFramer::Frame MbRtuFramer::lastFrame(MbRtuClock::time_point now) {
    std::vector<Frame> all = frames(now);
    return all.empty() ? Frame() : std::move(all.back());
}

bool MbRtuFramer::inTime(MbRtuClock::time_point ready, MbRtuClock::duration within) const {
    return ready - last_from_ <= within;
}

std::vector<MbRtuFramer::Frame> MbRtuFramer::cutFrom(size_t start, const std::vector<size_t> &cut) {
    std::vector<Frame> out;
    for (size_t p = start; p < held_.size(); p += cut[p]) {
        out.emplace_back(held_.begin() + static_cast<long>(p), held_.begin() + static_cast<long>(p + cut[p]));
    }
    held_.clear();
    starts_.clear();
    return out;
}

std::vector<size_t> MbRtuFramer::cuts() const {
    const size_t n = held_.size();
    std::vector<size_t> cut(n + 1, 0);
    cut[n] = 1; // the end: nothing left to cut
    size_t next_start = n;
    auto later = starts_.rbegin();
    for (size_t p = n; p-- > 0;) {
        while (later != starts_.rend() && *later > p) {
            next_start = *later++;
        }
        const size_t longest = std::min(kMbRtuLongestFrame, next_start - p);
        if (longest < kShortestFrame) {
            continue;
        }
        uint16_t crc = crcStep(crcStep(0xFFFF, held_[p]), held_[p + 1]);
        for (size_t length = kShortestFrame; length <= longest; ++length) {
            // crc covers the frame's first length - 2 bytes here
            if (cut[p + length] != 0 && crc == (held_[p + length - 2] | (held_[p + length - 1] << 8))) {
                cut[p] = length;
                break;
            }
            crc = crcStep(crc, held_[p + length - 2]);
        }
    }
    return cut;
}

MbRtuFramer::Frame MbRtuFramer::requestAtEnd() const {
    const size_t n = held_.size();
    for (size_t length = kShortestFrame; length <= std::min(n, kMbRtuLongestFrame); ++length) {
        const uint8_t *frame = held_.data() + (n - length);
        if (frame[0] == address_ && requestLength(frame, length) == length && crcFits(frame, length)) {
            return Frame(frame, frame + length);
        }
    }
    // A request of another function has no length of its own to check, so
    // it is taken only from a silence on, across those after it.
    for (auto s = starts_.rbegin(); s != starts_.rend(); ++s) {
        const size_t length = n - *s;
        const uint8_t *frame = held_.data() + *s;
        if (length >= kShortestFrame && length <= kMbRtuLongestFrame && frame[0] == address_ &&
            requestLength(frame, length) == 0 &&
            crcFits(frame, length)) {
            return Frame(frame, frame + length);
        }
    }
    return {};
}

void MbRtuFramer::keepLast(size_t length) {
    const size_t n = held_.size();
    const size_t from = n - std::min(n, length);
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(from));
    std::vector<size_t> kept;
    for (size_t s : starts_) {
        if (s >= from) {
            kept.push_back(s - from);
        }
    }
    starts_ = std::move(kept);
}

int mbRtuAnswer(const uint8_t *frame, size_t length, uint8_t address) {
    // A frame to every slave (address 0) is not answered, and the meter has
    // nothing to write; a function code of 128 or more is an exception
    // reply's, which no exception can answer.
    if (length < kShortestFrame || frame[0] != address || frame[1] >= 0x80) {
        return -1;
    }
    // A frame of a function the meter serves whose length is not the one its
    // fields give is no request, though its CRC fits: a reply's form, or a
    // chance fit across junk and what followed it on the line.
    const size_t expected = requestLength(frame, length);
    if (expected != 0 && expected != length) {
        return -1;
    }
    return mbRefusal(frame + 1, length - 3);
}
