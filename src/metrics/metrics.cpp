/*
 * Keeps the daemon's counts of events, actions, e-mails, per-peer alerts and dropped work, plus
 * its queue-length gauges, in atomics. It renders them as the node exporter's text format, and a
 * writer thread replaces the metrics file with that text. Every bump ends in changed(), which
 * advances `generation` and wakes the writer. The writer writes, pauses a second (cut short by a
 * stop), then sleeps until `generation` differs from the value it read before that write.
 * moxMetricsStart starts the writer and moxMetricsStop ends it; moxMetricsReset zeroes everything.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

#include "base/log.h"
#include "metrics/atomicfile.h"

#ifndef MOX_VERSION
#define MOX_VERSION "unknown"
#endif

namespace {

using Counter = std::atomic<uint64_t>;

// These are indexed by the enum values of metrics.h, so their order must match those enums:
// moxMetricsText labels counter i with name i.
const char* const kindNames[METRIC_KINDS] = { "standard", "vendor", "unknown" };
const char* const severityNames[METRIC_SEVERITIES] = { "critical", "warning", "ok", "info", "none" };
const char* const droppedNames[METRIC_DROPPED] = { "repeated_events", "events", "emails", "alerts" };
// The dispatcher's actions by code, 7 to 22 (17 is no action).
constexpr uint32_t firstAction = 7, actionCodes = 16;
// Index is the code minus 7: code 17 gives index 10, the null entry that moxMetricAction refuses
// and moxMetricsText skips; code 22 gives index 15.
const char* const actionNames[actionCodes] = { "BeepSpeaker", "ConsoleMessage", "LogEvent", "writeToLCD", "shutdownOS",
    "shutdownAndPowerOff", "shutdownAndresetsystem", "powerOff", "resetSystem", "BroadcastMessage", nullptr, "issueNMI",
    "issuePage", "MoxSendEmail", "MoxIdLedOff", "MoxIdLedBlink" };

Counter events[METRIC_KINDS][METRIC_SEVERITIES];
Counter actionsRun[actionCodes], actionsFailed[actionCodes];
Counter emailsSent, emailsFailed;
Counter dropped[METRIC_DROPPED];
// Gauges set by exchange, so a caller repeating the same length wakes nobody.
std::atomic<uint32_t> eventQueue, emailQueue;
std::atomic<uint64_t> startSeconds, lastEventSeconds;

// A peer's URL is written once, before `used` is published; the writer reads
// it only after seeing `used`.
struct PeerSlot {
    // Release-stored by moxMetricPeer after `url` is filled and acquire-loaded by moxMetricsText,
    // so a peer is never printed with a half-written URL.
    std::atomic<bool> used;
    char url[512];
    Counter sent, failed;
    std::atomic<uint32_t> waiting;
};
PeerSlot peers[METRIC_PEERS];
// Advanced by every registration, even past METRIC_PEERS; each such call gets -1.
std::atomic<unsigned> peerCount;

// Bumped by every change; the writer waits on it.
std::atomic<uint32_t> generation;

// The writer's stop request; the mutex guards only `stopping` between the
// writer's one-second pause and moxMetricsStop, never a bump.
pthread_mutex_t stopLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stopCond; // on the monotonic clock, made by moxMetricsStart
// Read and written only under stopLock.
bool stopping;
// Touched only by moxMetricsStart and moxMetricsStop, without a lock.
bool writerRunning;
pthread_t writer;
// Holds at most 4095 characters; snprintf cuts a longer path.
char filePath[4096];

void changed()
{
    // The value is only compared by the writer's wait; release ordering pairs with the writer's
    // acquire load.
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_one();
}

uint64_t nowSeconds()
{
    return static_cast<uint64_t>(time(nullptr));
}

// The format attribute lets the compiler check each call's arguments against its format string.
void add(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void add(std::string& text, const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    // A piece longer than 1023 bytes is cut there, and the rest is lost.
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    text += line;
}

void family(std::string& text, const char* name, const char* type, const char* help)
{
    add(text, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value as the text format writes it: \, " and line feed escaped.
std::string labelValue(const char* value)
{
    std::string out;
    // For example a"b becomes a\"b, and a line feed becomes the two characters \n.
    for (const char* c = value; *c != '\0'; ++c)
        out += *c == '\\' ? "\\\\" : *c == '"' ? "\\\"" : *c == '\n' ? "\\n" : std::string(1, *c);
    return out;
}

unsigned long long load(const Counter& counter)
{
    return counter.load(std::memory_order_relaxed);
}

bool pausedUntilStop(unsigned milliseconds)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // This is an absolute monotonic deadline with a carry: at 5.7 s plus 500 ms, tv_nsec reaches
    // 1.2e9 and becomes 6 s plus 0.2e9.
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L)
        until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    pthread_mutex_lock(&stopLock);
    // The loop waits again after a spurious wakeup, leaving only on a stop or the deadline.
    while (!stopping && pthread_cond_timedwait(&stopCond, &stopLock, &until) != ETIMEDOUT) { }
    bool stop = stopping;
    pthread_mutex_unlock(&stopLock);
    return stop;
}

bool stopRequested()
{
    pthread_mutex_lock(&stopLock);
    bool stop = stopping;
    pthread_mutex_unlock(&stopLock);
    return stop;
}

void writeOnce(bool& failing)
{
    std::string text = moxMetricsText();
    const char* step = "render";
    // An empty text means moxMetricsText caught an exception; it is reported as ENOMEM at step
    // "render".
    int error = text.empty() ? ENOMEM : moxReplaceFile(filePath, text.data(), text.size(), 0644, &step);
    // `failing` carries over between calls, so only a change between success and failure is
    // logged.
    if (error != 0 && !failing)
        moxLog(LOG_WARNING, "cannot write the metrics file %s: %s: %s; tried again after every change\n", filePath,
            step, strerror(error));
    else if (error == 0 && failing)
        moxLog(LOG_NOTICE, "metrics file %s written again\n", filePath);
    failing = error != 0;
}

void* writerMain(void*)
{
    bool failing = false;
    for (;;) {
        // This is read before the write, so a bump made during writeOnce already differs from
        // `seen` and the wait below returns at once; no change is left unwritten.
        uint32_t seen = generation.load(std::memory_order_acquire);
        writeOnce(failing);
        if (pausedUntilStop(1000))
            break;
        // Blocks until `generation` moves; moxMetricsStop's changed() also ends it.
        generation.wait(seen, std::memory_order_acquire);
        if (stopRequested())
            break;
    }
    // One last write after a stop, so the file holds the final counts.
    writeOnce(failing);
    return nullptr;
}

} // namespace

MetricSeverity moxSeverityClass(uint32_t dmiSeverity)
{
    // For example 0x20 gives critical and 0x01 gives info; METRIC_NONE is never returned here.
    switch (dmiSeverity) {
    case 0x10:
    case 0x20: return METRIC_CRITICAL;
    case 0x08: return METRIC_WARNING;
    case 0x04: return METRIC_OK;
    default: return METRIC_INFO;
    }
}

void moxMetricEvent(MetricKind kind, MetricSeverity severity)
{
    // Values cast in from other integers are ignored outside the tables' ranges.
    if (kind >= METRIC_KINDS || severity >= METRIC_SEVERITIES)
        return;
    events[kind][severity].fetch_add(1, std::memory_order_relaxed);
    // Wall-clock seconds, printed as mox_last_event_time_seconds.
    lastEventSeconds.store(nowSeconds(), std::memory_order_relaxed);
    changed();
}

void moxMetricAction(uint32_t code, bool failed)
{
    // Accepts codes 7 to 22 except 17.
    if (code < firstAction || code >= firstAction + actionCodes || actionNames[code - firstAction] == nullptr)
        return;
    actionsRun[code - firstAction].fetch_add(1, std::memory_order_relaxed);
    if (failed)
        actionsFailed[code - firstAction].fetch_add(1, std::memory_order_relaxed);
    changed();
}

void moxMetricEmail(bool sent)
{
    (sent ? emailsSent : emailsFailed).fetch_add(1, std::memory_order_relaxed);
    changed();
}

void moxMetricDrop(MetricDropped what)
{
    if (what >= METRIC_DROPPED)
        return;
    dropped[what].fetch_add(1, std::memory_order_relaxed);
    changed();
}

void moxMetricEventQueue(uint32_t length)
{
    // exchange stores the new length and returns the old one; only a real change wakes the writer.
    if (eventQueue.exchange(length, std::memory_order_relaxed) != length)
        changed();
}

void moxMetricEmailQueue(uint32_t length)
{
    if (emailQueue.exchange(length, std::memory_order_relaxed) != length)
        changed();
}

int moxMetricPeer(const char* url)
{
    // The slot is reserved even when the table is full, so concurrent callers never share one.
    unsigned slot = peerCount.fetch_add(1);
    if (slot >= METRIC_PEERS)
        return -1;
    // A URL longer than 511 bytes is cut.
    snprintf(peers[slot].url, sizeof peers[slot].url, "%s", url);
    peers[slot].used.store(true, std::memory_order_release);
    changed();
    return static_cast<int>(slot);
}

void moxMetricAlerts(int peer, uint32_t sent, uint32_t failed)
{
    // The -1 from a failed moxMetricPeer lands here and is dropped.
    if (peer < 0 || static_cast<unsigned>(peer) >= METRIC_PEERS)
        return;
    peers[peer].sent.fetch_add(sent, std::memory_order_relaxed);
    peers[peer].failed.fetch_add(failed, std::memory_order_relaxed);
    changed();
}

void moxMetricAlertsWaiting(int peer, uint32_t waiting)
{
    if (peer >= 0 && static_cast<unsigned>(peer) < METRIC_PEERS
        && peers[peer].waiting.exchange(waiting, std::memory_order_relaxed) != waiting)
        changed();
}

std::string moxMetricsText(void)
{
    // Appending can throw std::bad_alloc; the empty string returned then tells writeOnce that
    // rendering failed.
    try {
        std::string t;
        family(t, "mox_build_info", "gauge", "Version of the running mox daemon.");
        add(t, "mox_build_info{version=\"%s\"} 1\n", MOX_VERSION);
        family(t, "mox_start_time_seconds", "gauge", "Time the daemon started, in seconds since the Unix epoch.");
        add(t, "mox_start_time_seconds %llu\n", static_cast<unsigned long long>(startSeconds.load()));
        family(t, "mox_last_event_time_seconds", "gauge",
            "Time the last event was handled, in seconds since the Unix epoch (0: none yet).");
        add(t, "mox_last_event_time_seconds %llu\n", static_cast<unsigned long long>(lastEventSeconds.load()));
        family(t, "mox_events_total", "counter", "Events handled, by kind and severity.");
        for (unsigned k = 0; k < METRIC_KINDS; ++k)
            for (unsigned s = 0; s < METRIC_SEVERITIES; ++s)
                add(t, "mox_events_total{kind=\"%s\",severity=\"%s\"} %llu\n", kindNames[k], severityNames[s],
                    load(events[k][s]));
        // Both families print the same action labels, each from its own counter array.
        const struct {
            const char* name;
            const char* help;
            Counter* counters;
        } actionFamilies[] = { { "mox_actions_total", "Actions run, by action.", actionsRun },
            { "mox_actions_failed_total", "Actions that failed, by action.", actionsFailed } };
        for (const auto& f : actionFamilies) {
            family(t, f.name, "counter", f.help);
            for (uint32_t a = 0; a < actionCodes; ++a)
                if (actionNames[a] != nullptr)
                    add(t, "%s{action=\"%s\"} %llu\n", f.name, actionNames[a], load(f.counters[a]));
        }
        family(t, "mox_emails_sent_total", "counter", "E-mail alerts the SMTP server accepted.");
        add(t, "mox_emails_sent_total %llu\n", load(emailsSent));
        family(t, "mox_emails_failed_total", "counter", "E-mail alerts that could not be delivered.");
        add(t, "mox_emails_failed_total %llu\n", load(emailsFailed));
        const char* const alertFamilies[][3]
            = { { "mox_alerts_sent_total", "counter", "Alerts an Alertmanager peer accepted, by peer." },
                  { "mox_alerts_failed_total", "counter",
                      "Alerts in requests to a peer that failed or were refused, by peer." },
                  { "mox_alerts_waiting", "gauge", "Alerts waiting to be delivered to a peer, by peer." } };
        for (unsigned f = 0; f < 3; ++f) {
            family(t, alertFamilies[f][0], alertFamilies[f][1], alertFamilies[f][2]);
            for (const PeerSlot& p : peers) {
                if (!p.used.load(std::memory_order_acquire))
                    continue;
                // f selects the family: 0 is sent, 1 is failed, 2 is the waiting gauge.
                unsigned long long value = f == 0 ? load(p.sent) : f == 1 ? load(p.failed) : p.waiting.load();
                add(t, "%s{peer=\"%s\"} %llu\n", alertFamilies[f][0], labelValue(p.url).c_str(), value);
            }
        }
        family(t, "mox_dropped_total", "counter", "Work given up under a flood, by what.");
        for (unsigned d = 0; d < METRIC_DROPPED; ++d)
            add(t, "mox_dropped_total{what=\"%s\"} %llu\n", droppedNames[d], load(dropped[d]));
        family(t, "mox_event_queue_length", "gauge", "Events waiting for the event worker.");
        add(t, "mox_event_queue_length %u\n", eventQueue.load());
        family(t, "mox_email_queue_length", "gauge", "E-mail alerts waiting for the sender.");
        add(t, "mox_email_queue_length %u\n", emailQueue.load());
        return t;
    } catch (...) {
        return std::string();
    }
}

int moxMetricsStart(const char* path)
{
    // A second start while the writer runs is refused with EBUSY.
    if (writerRunning)
        return EBUSY;
    snprintf(filePath, sizeof filePath, "%s", path);
    startSeconds.store(nowSeconds());
    stopping = false;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    // The condition is made on the monotonic clock so that it matches the deadline pausedUntilStop
    // computes; with the default clock the pause would be measured on another clock.
    pthread_cond_init(&stopCond, &attributes);
    pthread_condattr_destroy(&attributes);
    int error = pthread_create(&writer, nullptr, writerMain, nullptr);
    // On failure nothing runs, and moxMetricsStop does nothing.
    writerRunning = error == 0;
    return error;
}

void moxMetricsStop(void)
{
    if (!writerRunning)
        return;
    pthread_mutex_lock(&stopLock);
    // `stopping` is set before changed(), so a writer woken from generation.wait finds it set in
    // stopRequested; the signal ends a writer's one-second pause.
    stopping = true;
    pthread_cond_signal(&stopCond);
    pthread_mutex_unlock(&stopLock);
    changed();
    pthread_join(writer, nullptr);
    writerRunning = false;
}

void moxMetricsReset(void)
{
    for (auto& row : events)
        for (Counter& c : row)
            c = 0;
    for (uint32_t a = 0; a < actionCodes; ++a)
        actionsRun[a] = 0, actionsFailed[a] = 0;
    emailsSent = 0, emailsFailed = 0;
    for (Counter& c : dropped)
        c = 0;
    eventQueue = 0, emailQueue = 0, lastEventSeconds = 0;
    // Clearing `used` and `peerCount` lets later registrations reuse the slots from 0.
    for (PeerSlot& p : peers)
        p.used = false, p.sent = 0, p.failed = 0, p.waiting = 0;
    peerCount = 0;
    changed();
}
