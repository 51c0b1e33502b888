#include "daemon/events.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>
#include <utility>

#include "actions/actions.h"
#include "base/log.h"
#include "base/strcase.h"
#include "base/threadcheck.h"
#include "baseboard/lcd.h"
#include "baseboard/sysctrl.h"
#include "email/sender.h"
#include "event/eventrecord.h"
#include "matchers/oldevent.h"
#include "matchers/stdevent.h"
#include "metrics/metrics.h"
#include "mif/mif.h"
#include "notify/notify.h"
#include "sl/slaccess.h"
#include "sl/slhandle.h"

namespace {

std::atomic<int> eventThreadRunning{0};
std::atomic<int> threadId{0}; // 1 while the worker is inside its loop
std::atomic<unsigned> numberOfEvents{0};
std::atomic<int> workersInLoop{0}; // for tests: never more than one

// A queued indication keeps only what the worker reads of it, not a whole
// handle: the first 16 words of the command block (the indication header, the
// selected row) and the confirm bytes the accessors may read (for an
// indication no more than its stated length).
constexpr uint32_t commandWords = 16;
struct Queued {
    Queued* next;
    uint32_t confirmBytes;
    uint32_t sameness; // hash of what makes two indications the same event
    bool critical;     // a standard event of severity Critical or Non-Recoverable
    uint8_t command[4 * commandWords];
    uint8_t confirm[]; // confirmBytes
};

// The queue's bounds. A flood of events beyond them gives up what matters
// least: first every event that repeats one already waiting, then, should
// the queue still be full, the new event, unless it is critical and waiting
// events that are not can make room for it: the oldest of those go instead.
// Nothing that was matched is given up: the worker has not read these yet.
constexpr unsigned queueBound = 1024;
constexpr size_t queueByteBound = 4u << 20;

// The queue and its drop counts, under queueMutex; the worker is the only
// remover. Oldest first.
pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
Queued* queueHead = nullptr;
Queued* queueTail = nullptr;
unsigned queuedCount = 0;
size_t queuedBytes = 0;
unsigned droppedRepeats = 0;
unsigned droppedFull = 0;
bool processing = false; // the worker holds one it took off the queue

// Header words that tell the event apart: level, type, stated length,
// component and where the data starts (the time stamp and the completion
// routine do not).
constexpr uint32_t samenessWords[] = {0, 1, 2, 3, 12};
constexpr uint32_t headerBytes = 52;

uint32_t samenessOf(const Queued* q)
{
    uint32_t h = 2166136261u;
    auto mix = [&h](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ bytes[i]) * 16777619u;
    };
    for (uint32_t w : samenessWords)
        mix(q->command + 4 * w, 4);
    if (q->confirmBytes > headerBytes)
        mix(q->confirm + headerBytes, q->confirmBytes - headerBytes);
    return h;
}

// Whether two queued indications are the same event, told by everything but
// their time stamps.
bool sameEvent(const Queued* a, const Queued* b)
{
    if (a->sameness != b->sameness || a->confirmBytes != b->confirmBytes)
        return false;
    for (uint32_t w : samenessWords) {
        if (std::memcmp(a->command + 4 * w, b->command + 4 * w, 4) != 0)
            return false;
    }
    return a->confirmBytes <= headerBytes ||
           std::memcmp(a->confirm + headerBytes, b->confirm + headerBytes, a->confirmBytes - headerBytes) == 0;
}

// Whether `handle` is a standard event of severity Critical or
// Non-Recoverable, read from its event-generation row as its matcher reads it
// (it selects that row in `handle`, so it runs after the copy is taken).
bool isCritical(SLHandle* handle)
{
    if (SLIndicationType(handle) != 1 || eventClass(handle) != EVENT_STANDARD)
        return false;
    SLEventSelectRowCnf(handle, 0, 0);
    bool critical = false;
    for (uint32_t i = 0, n = slRowAttributesPresent(handle); i < n && !critical; ++i)
        critical = SLRowAttributeId(handle, i) == 2 &&
                   moxSeverityClass(SLRowUnsignedValue(handle, i)) == METRIC_CRITICAL;
    return critical;
}

// Copies what the worker needs of `handle`; null when out of memory.
Queued* queuedOf(SLHandle* handle)
{
    uint32_t bytes = handle->confirmSize;
    if (loadWordAt(handle->command, 1) < 256)
        bytes = std::min(bytes, loadWordAt(handle->command, 2));
    auto* q = static_cast<Queued*>(std::malloc(sizeof(Queued) + bytes));
    if (q == nullptr)
        return nullptr;
    q->next = nullptr;
    q->confirmBytes = bytes;
    std::memcpy(q->command, handle->command, sizeof q->command);
    std::memcpy(q->confirm, handle->confirm, bytes);
    q->sameness = samenessOf(q);
    q->critical = isCritical(handle);
    return q;
}

// A handle holding the queued indication as the SL event thread held it;
// null when out of memory.
SLHandle* handleOf(const Queued* q)
{
    SLHandle* h = SLCreateHandle(q->confirmBytes);
    if (h == nullptr)
        return nullptr;
    std::memset(h->command, 0, SL_COMMAND_SIZE);
    std::memcpy(h->command, q->command, sizeof q->command);
    std::memcpy(h->confirm, q->confirm, q->confirmBytes);
    std::memset(h->confirm + q->confirmBytes, 0, h->confirmSize - q->confirmBytes);
    return h;
}

bool queueFull(size_t adding)
{
    return queuedCount >= queueBound || queuedBytes + adding > queueByteBound;
}

// Takes the waiting `q`, which follows `previous` (null: it is the first), off
// the queue and frees it. Called with queueMutex held.
void giveUp(Queued* previous, Queued* q)
{
    (previous != nullptr ? previous->next : queueHead) = q->next;
    if (queueTail == q)
        queueTail = previous;
    --queuedCount;
    queuedBytes -= q->confirmBytes;
    std::free(q);
}

// Gives up every waiting event that repeats an earlier waiting one. Called
// with queueMutex held, only when the queue is full.
void dropRepeats()
{
    Queued* previous = nullptr;
    for (Queued* q = queueHead; q != nullptr;) {
        bool repeat = false;
        for (Queued* earlier = queueHead; earlier != q && !repeat; earlier = earlier->next)
            repeat = sameEvent(earlier, q);
        Queued* next = q->next;
        if (repeat) {
            giveUp(previous, q);
            ++droppedRepeats;
            moxMetricDrop(DROPPED_REPEATED_EVENTS);
        } else {
            previous = q;
        }
        q = next;
    }
}

// Gives up the oldest waiting events that are not critical until `adding`
// more bytes fit, when enough of them can; whether they fit. Called with
// queueMutex held.
bool makeRoomForCritical(size_t adding)
{
    unsigned count = 0;
    size_t bytes = 0;
    for (Queued* q = queueHead; q != nullptr; q = q->next) {
        if (!q->critical)
            ++count, bytes += q->confirmBytes;
    }
    if (queuedCount - count >= queueBound || queuedBytes - bytes + adding > queueByteBound)
        return false;
    Queued* previous = nullptr;
    for (Queued* q = queueHead; q != nullptr && queueFull(adding);) {
        Queued* next = q->next;
        if (q->critical) {
            previous = q;
        } else {
            giveUp(previous, q);
            ++droppedFull, moxMetricDrop(DROPPED_EVENTS);
        }
        q = next;
    }
    return true;
}

void append(Queued* q)
{
    (queueTail != nullptr ? queueTail->next : queueHead) = q;
    queueTail = q;
    ++queuedCount;
    queuedBytes += q->confirmBytes;
    moxMetricEventQueue(queuedCount);
}

// Appends `q`, or at the bound gives up what matters least; takes `q` either
// way.
void enqueue(Queued* q)
{
    pthread_mutex_lock(&queueMutex);
    bool keep = true;
    if (queueFull(q->confirmBytes)) {
        for (Queued* waiting = queueHead; waiting != nullptr && keep; waiting = waiting->next)
            keep = !sameEvent(waiting, q);
        if (!keep) {
            ++droppedRepeats;
            moxMetricDrop(DROPPED_REPEATED_EVENTS);
        } else {
            dropRepeats();
            moxMetricEventQueue(queuedCount);
            keep = !queueFull(q->confirmBytes) || (q->critical && makeRoomForCritical(q->confirmBytes));
            if (!keep)
                ++droppedFull, moxMetricDrop(DROPPED_EVENTS);
        }
    }
    if (keep)
        append(q);
    pthread_mutex_unlock(&queueMutex);
    if (!keep)
        std::free(q);
}

// The oldest queued indication, taken off the queue; null when there is none.
Queued* takeOldest()
{
    pthread_mutex_lock(&queueMutex);
    Queued* q = queueHead;
    if (q != nullptr) {
        queueHead = q->next;
        if (queueHead == nullptr)
            queueTail = nullptr;
        --queuedCount;
        queuedBytes -= q->confirmBytes;
        moxMetricEventQueue(queuedCount);
    }
    processing = q != nullptr;
    pthread_mutex_unlock(&queueMutex);
    return q;
}

void freeQueue()
{
    while (Queued* q = takeOldest())
        std::free(q);
}

const char* const zorekEventClassName = "Zorek|Error";
const char* const stdEventClassName = "EventGeneration|";

void unknownEventActions(SLHandle* handle)
{
    EventRecord record{};
    record.eventKind = EVENT_UNKNOWN;
    record.componentId = SLEventComponentId(handle, 0);
    record.componentName = ComponentName(record.componentId);
    moxMetricEvent(METRIC_UNKNOWN, METRIC_NONE);
    LogEvent(handle, &record);
}

void installActions(SLHandle* handle)
{
    uint32_t id = SLComponentId(handle);
    AddComponentToList(SLComponentName(handle), id);
    SysCtrlInitialize();
    LcdInitialize();
}

// Set before the worker starts; read by the worker only.
EventCallees callees = eventsDefaultCallees();

void sleepOneSecond()
{
    timespec second{1, 0};
    nanosleep(&second, nullptr);
}

// Wakes the idle worker when an indication is queued (or it is told to stop);
// without a wake-up it still looks at the queue once a second.
pthread_mutex_t wakeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wakeCondition;
unsigned wakeUps = 0; // under wakeMutex

void initWake()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wakeCondition, &attributes);
    pthread_condattr_destroy(&attributes);
}

void wakeWorker()
{
    pthread_mutex_lock(&wakeMutex);
    ++wakeUps;
    pthread_cond_signal(&wakeCondition);
    pthread_mutex_unlock(&wakeMutex);
}

// Waits at most a second unless a wake-up came since the last wait.
void waitForWork()
{
    pthread_mutex_lock(&wakeMutex);
    if (wakeUps == 0) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        pthread_cond_timedwait(&wakeCondition, &wakeMutex, &until);
    }
    wakeUps = 0;
    pthread_mutex_unlock(&wakeMutex);
}

// The class string's first 16 characters, read whatever the string's length
// word says (the class test is a prefix test), but never past the end of the
// indication: its stated length, within the handle's buffer.
void classPrefix(SLHandle* handle, const DmiString* classString, char (&prefix)[17])
{
    std::memset(prefix, 0, sizeof prefix);
    const char* text = dmiStringText(classString);
    uint32_t limit = handle->confirmSize;
    uint32_t stated = loadWordAt(handle->command, 2);
    if (SLIndicationType(handle) < 256 && stated < limit)
        limit = stated;
    const char* end = reinterpret_cast<const char*>(handle->confirm) + limit;
    size_t available = text < end ? static_cast<size_t>(end - text) : 0;
    std::memcpy(prefix, text, available < 16 ? available : 16);
}

void eventActions(SLHandle* handle)
{
    const EventCallees& calls = callees;
    switch (eventClass(handle)) {
    case EVENT_VENDOR:
        calls.vendor(handle);
        break;
    case EVENT_STANDARD:
        calls.standard(handle);
        break;
    case EVENT_UNKNOWN:
        calls.unknown(handle);
        break;
    default:
        break;
    }
}

// The worker is done with the indication it took; one it could not hold (no
// memory for its handle) counts as given up.
void doneWithTaken(bool givenUp)
{
    pthread_mutex_lock(&queueMutex);
    processing = false;
    if (givenUp)
        ++droppedFull, moxMetricDrop(DROPPED_EVENTS);
    pthread_mutex_unlock(&queueMutex);
}

// Work given up under a flood is logged as counts, at most once a minute:
// the first line as soon as the worker sees a drop, then the counts gathered
// since the previous line. Read by the worker only.
constexpr int64_t dropReportIntervalMs = 60000;
int64_t lastDropReportMs = -dropReportIntervalMs;
unsigned pendingRepeats = 0, pendingFull = 0, pendingEmails = 0;

void reportDrops()
{
    pthread_mutex_lock(&queueMutex);
    pendingRepeats += std::exchange(droppedRepeats, 0);
    pendingFull += std::exchange(droppedFull, 0);
    pthread_mutex_unlock(&queueMutex);
    pendingEmails += emailSenderTakeDropped();
    if (pendingRepeats + pendingFull + pendingEmails == 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    if (nowMs - lastDropReportMs < dropReportIntervalMs)
        return;
    lastDropReportMs = nowMs;
    moxLog(LOG_WARNING,
           "MOX - dropped under a flood of events: %u events that repeated one waiting and %u other events "
           "(event queue full), %u e-mail alerts (e-mail queue full)\n",
           pendingRepeats, pendingFull, pendingEmails);
    pendingRepeats = pendingFull = pendingEmails = 0;
}

void* eventHandlerThread(void*)
{
    threadId = 1;
    ++workersInLoop;
    while (eventThreadRunning == 1) {
        reportDrops();
        Queued* q = takeOldest();
        if (q == nullptr) {
            waitForWork();
            continue;
        }
        SLHandle* handle = handleOf(q);
        std::free(q);
        if (handle != nullptr) {
            processEvent(handle);
            SLDestroyHandle(handle);
        }
        doneWithTaken(handle == nullptr);
    }
    --workersInLoop;
    MOX_PUBLISH(&threadId); // the worker's last writes precede the flag
    threadId = 0;
    return nullptr;
}

} // namespace

uint32_t eventClass(SLHandle* handle)
{
    if (SLEventClassCount(handle) == 0)
        return 0;
    const DmiString* classString = SLEventClassStringUnchecked(handle, 0);
    if (classString == nullptr)
        return 0;
    char prefix[17];
    classPrefix(handle, classString, prefix);
    if (strnicmp(prefix, zorekEventClassName, 11) == 0)
        return EVENT_VENDOR;
    if (strnicmp(prefix, stdEventClassName, 16) == 0)
        return EVENT_STANDARD;
    return EVENT_UNKNOWN;
}

void explainEventActions(SLHandle* handle, const Explanation* explain)
{
    uint32_t kind = eventClass(handle);
    const DmiString* classString = kind != 0 ? SLEventClassString(handle, 0) : nullptr;
    if (classString != nullptr)
        explainLine(explain, "event class \"%.*s\": %s", static_cast<int>(dmiStringLength(classString)),
                    dmiStringText(classString),
                    kind == EVENT_STANDARD ? "a standard event" : kind == EVENT_VENDOR ? "a vendor event" : "unknown");
    switch (kind) {
    case EVENT_VENDOR:
        zorekEventActions(handle, explain);
        break;
    case EVENT_STANDARD:
        stdEventActions(handle, explain);
        break;
    default:
        explainLine(explain, "the event's class is neither standard nor vendor: only its unknown-event log line");
        break;
    }
}

EventCallees eventsDefaultCallees()
{
    return EventCallees{StdEventActions, ZorekEventActions, unknownEventActions, installActions};
}

EventCallees eventsSetCallees(const EventCallees& replacement)
{
    EventCallees previous = callees;
    callees = replacement;
    return previous;
}

void processEvent(SLHandle* handle)
{
    ++numberOfEvents;
    switch (SLIndicationType(handle)) {
    case 1:
        eventActions(handle);
        break;
    case 2:
        callees.installed(handle);
        break;
    case 3:
        // An uninstalled component stays in the catalogue.
        SLComponentId(handle);
        break;
    default:
        break;
    }
}

int EventHandler(SLHandle* handle)
{
    if (eventThreadRunning == 0)
        return 0;
    Queued* q = queuedOf(handle);
    if (q == nullptr)
        return 0;
    enqueue(q);
    wakeWorker();
    return 0;
}

int CreateEventHandler(void)
{
    freeQueue();
    static pthread_once_t wakeOnce = PTHREAD_ONCE_INIT;
    pthread_once(&wakeOnce, initWake);
    eventThreadRunning = 1;
    // Counted as running from here, not from its first step: a KillEventThread
    // that comes before the thread has started must still wait for it, or a
    // later CreateEventHandler could leave two workers on one queue.
    threadId = 1;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, eventHandlerThread, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        threadId = 0;
    return rc;
}

void KillEventThread(void)
{
    eventThreadRunning = 0;
    if (threadId == 1)
        wakeWorker();
    while (threadId == 1)
        sleepOneSecond();
    MOX_RECEIVE(&threadId);
}

int DestroyEventHandler(void)
{
    KillEventThread();
    freeQueue();
    return 0;
}

unsigned EventsHandled(void)
{
    return numberOfEvents;
}

int eventsWorkersRunning()
{
    return workersInLoop;
}

unsigned eventsQueued()
{
    pthread_mutex_lock(&queueMutex);
    unsigned n = queuedCount + (processing ? 1 : 0);
    pthread_mutex_unlock(&queueMutex);
    return n;
}
