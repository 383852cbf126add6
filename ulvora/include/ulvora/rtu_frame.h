#pragma once
// Modbus RTU on a shared line: the frames cut out of what the serial port
// delivers, and what the meter does with each of them.
//
// Several slaves share an RS-485 line; the meter hears the master's
// requests to every slave, their replies, their exception replies and
// whatever noise the line picks up, in pieces of the port's choosing.
// MbRtuFramer cuts that into frames without ever waiting: it is given the
// bytes with the times they were read and asked for frames once the line
// has been quiet, so the rule can be tested against any arrival times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

using MbRtuClock = std::chrono::steady_clock;

// The silence that ends a frame: three and a half characters of 11 bits,
// and 1.75 ms at any rate above 19200 baud.
std::chrono::nanoseconds mbRtuFrameGap(uint32_t baud);

// The longest frame taken: the longest request a byte count can describe
// (Read/Write Multiple registers with 255 bytes), so that a request whose
// count is beyond the protocol's limit is still taken whole and refused.
constexpr size_t kMbRtuLongestFrame = 13 + 255;

class MbRtuFramer {
  public:
    using Frame = std::vector<uint8_t>;

    // address: the meter's slave address; gap: the silence that ends a frame.
    MbRtuFramer(uint8_t address, std::chrono::nanoseconds gap);

    // Bytes that one read of the line gave at `at`. Only frames() tells a
    // silence: a read late by more than the gap is no silence on the line.
    // `unseen`: how long before `at` the bytes may already have been waiting
    // for the reader, as far as it knows: the time it spent away from its
    // wait for the line since it last found nothing more to read.
    void take(const uint8_t *bytes, size_t length, MbRtuClock::time_point at,
              MbRtuClock::duration unseen = MbRtuClock::duration::zero());

    // When the line, quiet from now on, has said all it will say about the
    // bytes held; time_point::max() when there are none, or none that
    // frames() has not looked at.
    MbRtuClock::time_point quietAt() const;

    // The frames of what the line said, in order, once it has been quiet
    // since quietAt() (none before). Bytes that form no frame yet are held
    // for the next piece; noise and broken frames are dropped.
    std::vector<Frame> frames(MbRtuClock::time_point now);

    // The one frame the meter may answer once the line has been quiet since
    // quietAt(): the last of frames(now), since every frame before it was
    // followed by another and its master has moved on; empty when there is
    // none. Every frame is taken as frames() takes it.
    Frame lastFrame(MbRtuClock::time_point now);

    // Whether a reply to the last frame, ready at `ready`, still goes out
    // within `within` of the frame's end, as far as the reader can know it:
    // counted from the earliest time its last bytes may have come.
    bool inTime(MbRtuClock::time_point ready, MbRtuClock::duration within) const;

    // Bytes held for the next piece (for tests and the fuzz target).
    size_t held() const { return held_.size(); }

  private:
    uint8_t address_;
    std::chrono::nanoseconds gap_;
    std::vector<uint8_t> held_;
    // Positions in held_ that follow a silence frames() saw: where a frame
    // may start.
    std::vector<size_t> starts_;
    bool silence_ = false; // frames() saw one after the last bytes held
    MbRtuClock::time_point last_{};
    // The earliest time the last bytes taken may have come.
    MbRtuClock::time_point last_from_{};

    // For each position held, the length of the frame there after which the
    // rest cuts whole into frames to the end, none of them across a silence;
    // 0 when it does not.
    std::vector<size_t> cuts() const;
    // The meter's request that ends where the bytes held end, across silences.
    Frame requestAtEnd() const;
    // The frames from `start` on as `cut` cuts them; nothing is held after.
    std::vector<Frame> cutFrom(size_t start, const std::vector<size_t> &cut);
    // Drops all but the last `length` bytes held.
    void keepLast(size_t length);
};

// What the meter at `address` sends for one frame: -1 nothing (a frame for
// another slave or to every slave, a function code of 128 or more, which
// is an exception reply's and which no exception can answer, a frame of a
// served function with another length than its fields give), 0 the reply
// that libmodbus builds, or the exception code it refuses the request with
// (01 a function not served, 03 a count the function does not allow).
int mbRtuAnswer(const uint8_t *frame, size_t length, uint8_t address);
