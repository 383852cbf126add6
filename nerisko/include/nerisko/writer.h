#pragma once
// The file writer: the threads that make the program's regular file writes
// (energy, demand and trend files), so that the processing thread only hands
// them over and never waits on the flash.
//
// Two lanes, each a thread of its own, each running its jobs one at a time
// in the order they were first handed over. A job handed over with a key
// writes the latest state of one file (a save): while it has not started, a
// newer job of the same key takes its place (and its turn), so the newest
// state is what reaches the flash and a slow flash never piles up saves. A
// job without a key (a trend record) always runs, in order, on the other
// lane: a save never waits behind trend records, however slow the flash.
// While the threads are not running (before writer_start, after writer_stop,
// in tests of a single component) a job runs at once on the caller.

#include <cstddef>
#include <functional>
#include <string>

void writer_start();
// Runs every job handed over, then ends the thread.
void writer_stop();
// Returns once every job handed over before the call has run. Never called
// on the processing thread or from a job.
void writer_flush();

void writer_replace(const std::string &key, std::function<void()> job);
void writer_queue(std::function<void()> job);

// Tests: holds both threads before their next job, or lets them go on; the
// jobs waiting in both lanes.
void writer_hold(bool on);
size_t writer_pending();
