/*
 * Polls the TQR server's configuration and data endpoints through a replaceable transport and
 * feeds each answer to its parser. request tracks per endpoint whether it is failing and whether
 * it ever answered, logs only where a failure starts and ends, and logs a parser remark only when
 * that endpoint's previous answer lacked it. tqr_thread polls configuration once, signals the end
 * of start-up, then each second polls configuration and data while a configuration is active and
 * the server runs. A pause that returns false ends the thread.
 */
#include "ulvora/poll.h"

#include "runtime/tqr/address.h"
#include "ulvora/log.h"
#include "ulvora/parsers.h"
#include "ulvora/server.h"
#include "ulvora/state.h"

#include <syslog.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using Parser = int (*)(const char *, size_t, size_t, void *);

struct Endpoint {
    const char *path;
    Parser parser;
    bool config; // a configuration endpoint: its answer, once had, lasts
    // Set while failures last, so only the first of a run is logged.
    bool failing = false;
    bool answered = false; // it has answered at least once
    std::vector<std::string> notes; // the notes of its last answer
};

Endpoint g_config[] = {
    {"/api/v1/system/time", mbParseTime, true, false, false, {}},
    {"/api/v1/config/static", mbParseStatic, true, false, false, {}},
    {"/api/v1/config/info", mbParseInfo, true, false, false, {}},
    {"/api/v1/config/mapping", mbParseMapping, true, false, false, {}},
    {"/api/v1/config/pulse", mbParsePulseConfig, true, false, false, {}},
};
Endpoint g_data[] = {
    {"/api/v1/data/loads", mbParseLoadData, false, false, false, {}},
    {"/api/v1/data/inputs", mbParseInputData, false, false, false, {}},
    {"/api/v1/data/pulses", mbParsePulseData, false, false, false, {}},
};

// After a request that brought nothing: a failing TQR is asked about once
// a second, not eight times.
constexpr std::chrono::milliseconds kFailureWait{1000};

// Guards g_fetch and g_pause; users copy the hook under it and call it unlocked, so a slow fetch
// or pause never blocks the setters.
std::mutex g_fetch_mutex;
TqrFetch g_fetch;
TqrPause g_pause;

bool pause(std::chrono::milliseconds time) {
    TqrPause p;
    {
        std::lock_guard lock(g_fetch_mutex);
        p = g_pause;
    }
    // Without a hook ulvora_pause is used; false ends tqr_thread's loop.
    return p ? p(time) : ulvora_pause(time);
}

const std::string kUrl = tqrBaseUrl();

TqrAnswer fetch(const std::string &path) {
    TqrFetch f;
    {
        std::lock_guard lock(g_fetch_mutex);
        f = g_fetch;
    }
    // Without a transport the answer has status 0 and its own failure text, which request logs.
    if (!f) {
        return {0, {}, "no TQR transport"};
    }
    return f(path);
}

// One request and its parse. A failure is logged when it starts, the end
// of a failure when the endpoint answers again.
bool request(Endpoint &endpoint) {
    std::string failure;
    // Drops remarks left from any earlier parse, so only this answer's are judged.
    mbTakeNotes();
    try {
        const TqrAnswer answer = fetch(endpoint.path);
        // A transport's own failure text wins over the status messages, and a 200 is parsed even
        // when failure text is set.
        if (answer.status != 200 && !answer.failure.empty()) {
            failure = answer.failure;
        } else if (answer.status == 0) {
            failure = "No answer from TQR server at " + kUrl + endpoint.path;
        } else if (answer.status != 200) {
            failure = "Received " + std::to_string(answer.status) + " for " + kUrl + endpoint.path;
        } else {
            endpoint.parser(answer.body.data(), 1, answer.body.size(), nullptr);
        }
    } catch (const std::exception &e) {
        // Parser exceptions from bad JSON or missing keys count as failures just like transport
        // ones.
        failure = e.what();
    }
    if (!failure.empty()) {
        // A failed answer's remarks are discarded.
        mbTakeNotes();
        if (!endpoint.failing) {
            slog_string(LOG_WARNING, failure);
            endpoint.failing = true;
        }
        // A configuration once had keeps serving: only one never had, and
        // live data, are worth the wait.
        if (!endpoint.config || !endpoint.answered) {
            pause(kFailureWait);
        }
        return false;
    }
    endpoint.answered = true;
    if (endpoint.failing) {
        slog_string(LOG_WARNING, std::string("TQR answers ") + endpoint.path + " again");
        endpoint.failing = false;
    }
    std::vector<std::string> notes = mbTakeNotes();
    for (const std::string &n : notes) {
        bool known = false;
        // Compared only with the last answer's remarks, so a remark that vanishes and returns is
        // logged again.
        for (const std::string &old : endpoint.notes) {
            known = known || old == n;
        }
        if (!known) {
            slog_string(LOG_WARNING, n);
        }
    }
    endpoint.notes = std::move(notes);
    return true;
}

} // namespace

void tqr_set_fetch(TqrFetch f) {
    std::lock_guard lock(g_fetch_mutex);
    g_fetch = std::move(f);
}

void tqr_set_pause(TqrPause pause) {
    std::lock_guard lock(g_fetch_mutex);
    g_pause = std::move(pause);
}

void tqr_poll_config() {
    for (Endpoint &e : g_config) {
        request(e);
    }
}

void tqr_poll_data() {
    // All three are requested even when one fails; the pulses result does not decide the time.
    const bool loads = request(g_data[0]);
    const bool inputs = request(g_data[1]);
    request(g_data[2]);
    // The held time reaches the header only when loads and inputs both parsed in this round.
    if (loads && inputs) {
        mbCommitTime();
    } else {
        mbDropTime();
    }
}

void tqr_poll_reset() {
    // Clears every endpoint's state so the next server logs failures and remarks afresh.
    for (Endpoint &e : g_config) {
        e.failing = false;
        e.answered = false;
        e.notes.clear();
    }
    for (Endpoint &e : g_data) {
        e.failing = false;
        e.answered = false;
        e.notes.clear();
    }
    mbDropTime();
    mbTakeNotes();
}

void tqr_thread() {
    tqr_poll_config();
    ulvora_startup_poll_done();
    while (!ulvora_quit_requested()) {
        if (ulvora_config_active() && ulvora_is_running()) {
            if (!pause(std::chrono::seconds(1))) {
                break;
            }
            // Configuration goes first each round, so a new mapping applies to that round's load
            // data.
            tqr_poll_config();
            tqr_poll_data();
        } else if (!pause(std::chrono::seconds(2))) {
            break;
        }
    }
}
