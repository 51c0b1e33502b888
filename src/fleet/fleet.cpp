/*
 * Runs a sender thread that takes submitted alerts from a queue under a mutex, merges them into a
 * book of open and ended alerts, and POSTs the due ones to every peer at once through libcurl's
 * multi interface. Each change to an item bumps its version. Each peer records which version it
 * took and when, and an item is due for a peer while that peer lacks the current version, or while
 * the item is open and its re-send interval has passed. Each senderStep drains the queue, applies
 * it, settles finished transfers, expires alerts, starts requests, records metrics, writes the
 * state file at most once a second, and computes its sleep. After fleetStartWith, only the sender
 * thread touches the book, the peers and their settings, until fleetStop joins it and releases
 * them.
 */
#include "fleet/fleet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "base/log.h"
#include "fleet/peers.h"
#include "metrics/atomicfile.h"
#include "metrics/metrics.h"

const char* const FleetStateFile = "/var/lib/mox/alerts.json";

namespace {

// When the queue is full, fleetSubmit drops the oldest submission.
constexpr size_t queueLimit = 256; // alerts handed over, waiting for the sender
// At this size, apply evicts the least recently seen item, and loadState stops adding items.
constexpr size_t bookLimit = 512; // alerts open, or ended and not yet taken by every peer
// Due items beyond this wait for the peer's next request.
constexpr size_t batchLimit = 64; // alerts in one request
// A state file larger than 4 MiB is not read.
constexpr size_t stateLimit = 4u << 20;
// taken and sentAt are indexed by peer, so they need one slot for each configured Alertmanager.
static_assert(MoxMaxAlertmanagers <= METRIC_PEERS, "a slot of every peer in each alert");

// One alert as it was handed over: its texts copied, made valid by the sender.
struct Submission {
    // The texts are in FleetAlert's order: alertname, severity, instance, component, group, row,
    // summary, description. A null text is stored as "".
    std::string texts[8];
    int64_t handledMs;
    bool resolved;
};

// id stays fixed while book erases and reallocates, so a request in flight names its items by id
// rather than by pointer. A new item has version 1 and every taken slot at 0, so it is due for
// every peer.
struct Item {
    FleetEntry entry;
    uint64_t id;
    uint32_t version = 1; // bumped by every change that peers must learn
    uint32_t taken[METRIC_PEERS] = {}; // the version each peer accepted
    int64_t sentAt[METRIC_PEERS] = {}; // when it did (monotonic ms)
};

// A request records the version it carried. A change made while the request is in flight leaves
// the item due again once the request settles.
struct Sent {
    uint64_t id;
    uint32_t version;
};

// A peer's easy handle points into its own members (answer, error, body):
// the vector of peers is filled once before the sender starts and never grows.
struct Peer {
    std::string url, alertsUrl;
    int metric = -1;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body, answer;
    char error[CURL_ERROR_SIZE] = "";
    std::vector<Sent> inFlight;
    // busy means the handle is in multi. down and retryAt hold the peer back during back-off.
    // refusing makes a run of refusals log once.
    bool busy = false, down = false, refusing = false;
    int64_t retryAt = 0;
    unsigned backoff = 0;
};

// Under queueLock, shared with the callers of fleetSubmit: the queue,
// `running`, and the wake-up of `multi` (which stays valid while running).
pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
std::deque<Submission> queue;
// Set only after the thread exists, so fleetSubmit before that, or after fleetStop, does nothing.
bool running;
CURLM* multi;

// The sender thread's own, set up before it starts.
pthread_t sender;
// Set by fleetStop and checked by the sender loop before each step.
std::atomic<bool> stopping;
std::vector<Peer> peers;
std::vector<Item> book;
FleetCredentials credentials;
FleetTiming timing;
int64_t holdMs;
std::string statePath;
// stateDirty means the book changed since the last successful write. stateFailing makes failures
// log only when they start and stop.
bool stateDirty, stateFailing;
int64_t stateWrittenAt;
// Ids grow within a run, so an id in flight never names a different item.
uint64_t nextId = 1;

// CLOCK_MONOTONIC times retries and re-sends. CLOCK_REALTIME stamps the alerts' own times.
int64_t clockMs(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Null when the item was forgotten while its request was in flight.
Item* findItem(uint64_t id)
{
    for (Item& item : book)
        if (item.id == id)
            return &item;
    return nullptr;
}

// A version the peers have not taken makes the item due for every peer again.
void changed(Item& item)
{
    ++item.version;
    stateDirty = true;
}

void apply(const Submission& s)
{
    const std::string* t = s.texts;
    // The entry is rebuilt from the copied texts, so the UTF-8 repair happens on the sender
    // thread.
    FleetAlert alert { t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), t[5].c_str(), t[6].c_str(),
        t[7].c_str(), s.handledMs, s.resolved };
    FleetEntry e = fleetEntryOf(alert);
    // An OK event ends every open item with the same instance, component, group and row, whatever
    // its alertname and severity. It never adds an item.
    if (s.resolved) {
        for (Item& item : book) {
            FleetEntry& open = item.entry;
            if (open.endsMs == 0 && open.instance == e.instance && open.component == e.component
                && open.group == e.group && open.row == e.row) {
                open.endsMs = std::max(e.startsMs, open.startsMs); // a clock set back never ends it before its start
                changed(item);
            }
        }
        return;
    }
    // A repeat only matches an open item. It keeps startsMs, takes the later lastSeenMs and the
    // new texts. A repeat of an ended alert opens a new item.
    for (Item& item : book) {
        if (item.entry.endsMs == 0 && fleetSameAlert(item.entry, e)) {
            item.entry.lastSeenMs = std::max(item.entry.lastSeenMs, e.lastSeenMs);
            item.entry.summary = std::move(e.summary);
            item.entry.description = std::move(e.description);
            changed(item);
            return;
        }
    }
    // At 512 items, the item with the smallest lastSeenMs is removed, open or ended, before the
    // push, and it is counted as a dropped alert.
    if (book.size() >= bookLimit) {
        auto oldest = std::min_element(book.begin(), book.end(),
            [](const Item& a, const Item& b) { return a.entry.lastSeenMs < b.entry.lastSeenMs; });
        book.erase(oldest);
        moxMetricDrop(DROPPED_ALERTS);
    }
    book.push_back(Item { std::move(e), nextId++ });
    stateDirty = true;
}

// Example with resendMs 60000: an open item taken at sentAt 10000 is due again at 70000. An ended
// item is due only until each peer has its version.
bool due(const Item& item, size_t peer, int64_t now)
{
    return item.taken[peer] != item.version
        || (item.entry.endsMs == 0 && now - item.sentAt[peer] >= static_cast<int64_t>(timing.resendMs));
}

uint32_t waiting(size_t peer, int64_t now)
{
    return static_cast<uint32_t>(
        std::count_if(book.begin(), book.end(), [&](const Item& item) { return due(item, peer, now); }));
}

// Ends the alerts whose hold ran out; forgets ended ones that every peer has
// taken, or that a peer could not take within a hold after their end.
void expire(int64_t wall)
{
    for (Item& item : book) {
        if (item.entry.endsMs == 0 && wall - item.entry.lastSeenMs >= holdMs) {
            // The end is lastSeenMs plus the hold, not the current time, so a late wake-up does
            // not push the end back. Example: lastSeen 1000 and hold 300000 give an end of 301000.
            item.entry.endsMs = item.entry.lastSeenMs + holdMs;
            changed(item);
        }
    }
    size_t before = book.size();
    // An item just ended has a new version that no peer has taken, so it stays unless its end lies
    // more than a hold in the past, as with an old item loaded from the state file.
    std::erase_if(book, [&](const Item& item) {
        bool taken = true;
        for (size_t p = 0; p < peers.size(); ++p)
            taken = taken && item.taken[p] == item.version;
        return item.entry.endsMs != 0 && (taken || wall - item.entry.endsMs > holdMs);
    });
    // Forgetting an item also changes the state file.
    stateDirty = stateDirty || book.size() != before;
}

// What became of the request in flight to peer `p`: `cause` empty when the
// peer took the alerts, else why not (`status` the HTTP status, 0 for none).
void settle(size_t p, const std::string& cause, long status, int64_t now)
{
    Peer& peer = peers[p];
    // The peer answered; a refusal (the alerts are bad, not the peer) is not
    // retried: it would fail the same way.
    bool refused = status == 400 || status == 413 || status == 422;
    uint32_t count = static_cast<uint32_t>(peer.inFlight.size());
    // Each item still in the book gets the version that was sent. If it changed meanwhile, it
    // stays due.
    if (cause.empty() || refused) {
        for (const Sent& sent : peer.inFlight) {
            if (Item* item = findItem(sent.id)) {
                item->taken[p] = sent.version;
                item->sentAt[p] = now;
            }
        }
        moxMetricAlerts(peer.metric, refused ? 0 : count, refused ? count : 0);
        if (peer.down)
            moxLog(LOG_NOTICE, "Alertmanager %s reachable again\n", peer.url.c_str());
        if (refused && !peer.refusing)
            moxLog(LOG_WARNING, "Alertmanager %s refused %u alerts: %s\n", peer.url.c_str(), count, cause.c_str());
        peer.down = false, peer.backoff = 0, peer.refusing = refused;
    } else {
        moxMetricAlerts(peer.metric, 0, count);
        // The back-off starts at firstRetryMs and doubles up to lastRetryMs. With the defaults:
        // 1000, 2000, 4000, 8000, 16000, 30000, then 30000.
        peer.backoff = peer.backoff == 0 ? timing.firstRetryMs : std::min(peer.backoff * 2, timing.lastRetryMs);
        peer.retryAt = now + peer.backoff;
        if (!peer.down)
            moxLog(LOG_WARNING, "Alertmanager %s unreachable: %s; %u alerts wait, retried with back-off\n",
                peer.url.c_str(), cause.c_str(), waiting(p, now));
        peer.down = true;
    }
    // After a failure, taken is unchanged, so the same items are picked again at retryAt.
    peer.inFlight.clear();
}

void finishRequest(size_t p, CURLcode result, int64_t now)
{
    Peer& peer = peers[p];
    long status;
    std::string cause = fleetOutcome(peer.easy, result, peer.answer, peer.error, &status);
    // The handle leaves multi before settle, so the peer can start again in the same step.
    curl_multi_remove_handle(multi, peer.easy);
    peer.busy = false;
    settle(p, cause, status, now);
}

// Takes up to batchLimit due items in book order. Nothing starts while the peer is busy or in
// back-off, or when nothing is due.
void startRequest(size_t p, int64_t now)
{
    Peer& peer = peers[p];
    if (peer.busy || (peer.down && now < peer.retryAt))
        return;
    std::vector<const FleetEntry*> batch;
    peer.inFlight.clear();
    for (const Item& item : book) {
        if (batch.size() < batchLimit && due(item, p, now)) {
            batch.push_back(&item.entry);
            peer.inFlight.push_back(Sent { item.id, item.version });
        }
    }
    if (batch.empty())
        return;
    // The body lives in the peer because libcurl reads POSTFIELDS from this buffer during the
    // transfer without copying it.
    peer.body = fleetAlertsJson(batch);
    peer.answer.clear();
    peer.error[0] = '\0';
    curl_easy_setopt(peer.easy, CURLOPT_POSTFIELDS, peer.body.c_str());
    curl_easy_setopt(peer.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(peer.body.size()));
    peer.busy = curl_multi_add_handle(multi, peer.easy) == CURLM_OK;
    if (!peer.busy)
        settle(p, "libcurl cannot start a request", 0, now);
}

// Writes the whole book with mode 0600. On failure the book stays dirty, so senderStep tries again
// once a second has passed since stateWrittenAt, which is set either way.
void writeState(int64_t now)
{
    std::vector<FleetEntry> entries;
    for (const Item& item : book)
        entries.push_back(item.entry);
    std::string text = fleetStateJson(entries);
    const char* step = "";
    int error = moxReplaceFile(statePath.c_str(), text.data(), text.size(), 0600, &step);
    if (error != 0 && !stateFailing)
        moxLog(LOG_WARNING, "cannot write the alert state file %s: %s: %s; tried again every second\n",
            statePath.c_str(), step, strerror(error));
    else if (error == 0 && stateFailing)
        moxLog(LOG_NOTICE, "alert state file %s written again\n", statePath.c_str());
    stateFailing = error != 0;
    stateDirty = error != 0;
    stateWrittenAt = now;
}

// How long the sender may sleep: until the next retry, re-send, hold's end
// or state write; a transfer in progress wakes it through libcurl.
long sleepMs(int64_t mono, int64_t wall)
{
    // The sleep is capped at one minute, and a deadline already past gives 0.
    int64_t wait = 60000;
    auto soon = [&wait](int64_t ms) { wait = std::min(wait, std::max<int64_t>(ms, 0)); };
    if (stateDirty)
        soon(stateWrittenAt + 1000 - mono);
    for (const Item& item : book) {
        // For an open item, the end of its hold. For an ended item, the time it is forgotten even
        // if not taken.
        soon((item.entry.endsMs == 0 ? item.entry.lastSeenMs : item.entry.endsMs) + holdMs - wall);
        for (size_t p = 0; p < peers.size(); ++p) {
            int64_t at;
            if (peers[p].busy)
                continue;
            if (item.taken[p] != item.version)
                at = mono; // due now
            else if (item.entry.endsMs == 0)
                at = item.sentAt[p] + timing.resendMs;
            else
                continue;
            // A down peer is not due before its retryAt.
            soon((peers[p].down ? std::max(at, peers[p].retryAt) : at) - mono);
        }
    }
    return static_cast<long>(wait);
}

// Runs the transfers and settles every one that ended. Called after each
// start of requests as well: a transfer can end at once (a refused
// connection), and one that ended unread would wake nobody.
void transfer(int64_t mono)
{
    // A finished handle is matched to its peer by a linear search over the peers.
    int active, left;
    curl_multi_perform(multi, &active);
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        for (size_t p = 0; p < peers.size(); ++p)
            if (peers[p].easy == easy)
                finishRequest(p, result, mono);
    }
}

long senderStep()
{
    std::deque<Submission> handed;
    pthread_mutex_lock(&queueLock);
    // Swapping under the lock keeps fleetSubmit waiting only for the swap, not for apply.
    handed.swap(queue);
    pthread_mutex_unlock(&queueLock);
    for (const Submission& s : handed)
        apply(s);
    int64_t mono = clockMs(CLOCK_MONOTONIC), wall = clockMs(CLOCK_REALTIME);
    // Settling first lets expire count the peers that just took an item.
    transfer(mono);
    expire(wall);
    for (size_t p = 0; p < peers.size(); ++p)
        startRequest(p, mono);
    transfer(mono);
    for (size_t p = 0; p < peers.size(); ++p)
        moxMetricAlertsWaiting(peers[p].metric, waiting(p, mono));
    // State writes are at most one per second.
    if (stateDirty && mono - stateWrittenAt >= 1000)
        writeState(mono);
    return sleepMs(mono, wall);
}

void* senderMain(void*)
{
    // A peer that closes its end must not end the daemon.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping.load()) {
        long wait = 100; // memory ran out: the step is tried again shortly
        try {
            wait = senderStep();
        } catch (...) {
        }
        // The sender sleeps up to `wait` ms. curl_multi_wakeup from fleetSubmit or fleetStop, or
        // transfer activity, wakes it sooner.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    // The book is written once more on stop if it changed.
    try {
        if (stateDirty)
            writeState(clockMs(CLOCK_MONOTONIC));
    } catch (...) {
    }
    return nullptr;
}

void loadState()
{
    std::string directory = statePath.substr(0, statePath.find_last_of('/'));
    if (!directory.empty())
        mkdir(directory.c_str(), 0700); // the state's own directory; its parent must exist
    std::string text, reason;
    std::vector<FleetEntry> entries;
    // The file must be the daemon's own and not writable by group or others.
    int error = moxReadOwnFile(statePath.c_str(), S_IWGRP | S_IWOTH, stateLimit, text);
    // No state file yet: start empty, without a warning.
    if (error == ENOENT)
        return;
    if (error != 0)
        reason = error == EINVAL ? "not a regular file"
            : error == EPERM     ? "not owned by the daemon's user"
            : error == EACCES    ? "group or others may write it"
                                 : strerror(error);
    if (error != 0 || !fleetStateRead(text, entries, reason)) {
        moxLog(LOG_WARNING, "alert state file %s ignored: %s\n", statePath.c_str(), reason.c_str());
        return;
    }
    // Loaded items get new ids and untaken versions, so every peer receives them again. Items past
    // bookLimit are silently left out.
    for (FleetEntry& e : entries)
        if (book.size() < bookLimit)
            book.push_back(Item { std::move(e), nextId++ });
}

void release()
{
    // A handle still in multi is removed before cleanup. release also undoes a start that failed
    // partway.
    for (Peer& peer : peers) {
        if (peer.busy)
            curl_multi_remove_handle(multi, peer.easy);
        curl_easy_cleanup(peer.easy);
        curl_slist_free_all(peer.headers);
    }
    if (multi != nullptr)
        curl_multi_cleanup(multi);
    multi = nullptr;
    peers.clear();
    book.clear();
    queue.clear();
}

} // namespace

// Any exception releases what was set up and returns ENOMEM. With no peer configured it returns 0
// and does not start, so submissions do nothing.
int fleetStartWith(const MoxFleetSettings& settings, const char* path, const FleetTiming& chosen)
try {
    if (running)
        return EBUSY;
    if (settings.alertmanagers.empty())
        return 0;
    if (!fleetCurlReady() || (multi = curl_multi_init()) == nullptr) {
        moxLog(LOG_ERR, "no alerts to Alertmanager: libcurl cannot start\n");
        return ENOMEM;
    }
    timing = chosen;
    holdMs = static_cast<int64_t>(settings.alertHoldSeconds) * 1000;
    statePath = path;
    std::string reason;
    if (!settings.credentialsFile.empty()
        && !fleetReadCredentials(settings.credentialsFile.c_str(), credentials, reason))
        moxLog(LOG_ERR, "alertmanager_credentials %s refused: %s; alerts go without authentication\n",
            settings.credentialsFile.c_str(), reason.c_str());
    // Reserving keeps the peers from moving as they are added, since fleetPrepare hands libcurl
    // pointers to each peer's answer and error.
    peers.reserve(settings.alertmanagers.size());
    FleetDeadlines deadlines { static_cast<long>(timing.connectMs), static_cast<long>(timing.totalMs) };
    for (const std::string& url : settings.alertmanagers) {
        if (std::string problem = fleetUrlProblem(url); !problem.empty()) {
            moxLog(LOG_ERR, "alertmanager=%s refused: %s\n", url.c_str(), problem.c_str());
            continue;
        }
        Peer& peer = peers.emplace_back();
        peer.url = url;
        peer.alertsUrl = fleetPeerUrl(url, "/api/v2/alerts");
        peer.easy = curl_easy_init();
        peer.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // No "Expect: 100-continue" wait before a larger body.
        peer.headers = peer.headers != nullptr ? curl_slist_append(peer.headers, "Expect:") : nullptr;
        if (peer.easy == nullptr || peer.headers == nullptr) {
            release();
            return ENOMEM;
        }
        fleetPrepare(peer.easy, peer.alertsUrl, credentials, deadlines, &peer.answer, peer.error);
        curl_easy_setopt(peer.easy, CURLOPT_HTTPHEADER, peer.headers);
        peer.metric = moxMetricPeer(url.c_str());
    }
    if (peers.empty()) {
        release();
        return EINVAL;
    }
    // The state is loaded before the thread starts, because the book becomes the sender's alone.
    // Loading leaves stateDirty false, so the file is not rewritten until something changes.
    loadState();
    stopping = false;
    stateDirty = stateFailing = false;
    if (int error = pthread_create(&sender, nullptr, senderMain, nullptr); error != 0) {
        release();
        return error;
    }
    pthread_mutex_lock(&queueLock);
    // running is set under the lock, which publishes the peers, book and multi to fleetSubmit.
    running = true;
    pthread_mutex_unlock(&queueLock);
    return 0;
} catch (...) {
    release();
    return ENOMEM;
}

int fleetStart(const MoxFleetSettings& settings)
{
    return fleetStartWith(settings, FleetStateFile, FleetTiming {});
}

// The texts are copied before taking the lock. Every failure, from an allocation or from a full
// queue, counts as one dropped alert.
void fleetSubmit(const FleetAlert& alert) noexcept
{
    try {
        const char* const texts[8] = { alert.alertname, alert.severity, alert.instance, alert.component, alert.group,
            alert.row, alert.summary, alert.description };
        Submission s { {}, alert.handledMs, alert.resolved };
        for (size_t i = 0; i < 8; ++i)
            s.texts[i] = texts[i] != nullptr ? texts[i] : "";
        bool dropped = false;
        pthread_mutex_lock(&queueLock);
        if (running) {
            try {
                // Full: the oldest submission is removed, and the new one always gets in.
                if (queue.size() >= queueLimit)
                    queue.pop_front(), dropped = true;
                queue.push_back(std::move(s));
            } catch (...) {
                dropped = true;
            }
            // The sender is woken while the lock holds, so multi cannot be cleaned up in between.
            curl_multi_wakeup(multi);
        }
        pthread_mutex_unlock(&queueLock);
        if (dropped)
            moxMetricDrop(DROPPED_ALERTS);
    } catch (...) {
        moxMetricDrop(DROPPED_ALERTS);
    }
}

void fleetStop(void)
{
    pthread_mutex_lock(&queueLock);
    // Clearing running first stops fleetSubmit from waking multi once release frees it, and lets
    // only one caller go on to the join.
    bool was = running;
    running = false;
    pthread_mutex_unlock(&queueLock);
    if (!was)
        return;
    stopping = true;
    curl_multi_wakeup(multi);
    pthread_join(sender, nullptr);
    release();
    credentials = FleetCredentials {};
}
