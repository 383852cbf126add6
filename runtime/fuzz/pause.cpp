// The fuzz targets link the imports without the program's events: no stop
// requested, and a pause that never waits and reports a stop, so that
// nothing retries.
#include "runtime/events.h"

std::atomic<bool> shuttingDown{false};

bool runtimePause(std::chrono::milliseconds) { return false; }

// Nothing is asked again: whether an answer came is only returned, and none
// counts as missing.
bool runtimeNoteStartupAnswer(const StartupAnswer &, bool came) { return came; }
bool runtimeAnyAnswerMissing(std::initializer_list<const StartupAnswer *>) { return false; }
