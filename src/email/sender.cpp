#include "email/sender.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <pthread.h>

#include "actionlog/actionlog.h"
#include "metrics/metrics.h"

namespace {

struct Alert {
    EmailConfig* config;
    char* eventName;
    unsigned long long number; // in the order of composition
};

// The queue (a ring of the bound's size: queuing never allocates), the alert
// in a dialogue and the counts, under `mutex`. `changed` wakes the sender when
// an alert is queued and the waiters of a flush when one is done.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed;
Alert ring[emailSenderBound];
unsigned first = 0; // the oldest waiting alert
unsigned count = 0; // alerts waiting
unsigned long long queued = 0;     // alerts ever queued: the number of the last one
unsigned long long inDialogue = 0; // the number of the alert being sent, 0 when none
unsigned dropped = 0;
bool running = false; // the sender thread has started

void release(Alert& alert)
{
    if (alert.config != nullptr) {
        for (char* text : {alert.config->server, alert.config->sender, alert.config->recipients,
                           alert.config->subject, alert.config->body})
            free(text);
        free(alert.config);
    }
    free(alert.eventName);
}

Alert takeOldest()
{
    Alert alert = ring[first];
    first = (first + 1) % emailSenderBound;
    --count;
    return alert;
}

void* senderThread(void*)
{
    pthread_mutex_lock(&mutex);
    for (;;) {
        while (count == 0)
            pthread_cond_wait(&changed, &mutex);
        Alert alert = takeOldest();
        inDialogue = alert.number;
        moxMetricEmailQueue(count);
        pthread_mutex_unlock(&mutex);
        moxMetricEmail(actionLogSendEmail(alert.config, alert.eventName) == 1);
        release(alert);
        pthread_mutex_lock(&mutex);
        inDialogue = 0;
        pthread_cond_broadcast(&changed);
    }
    return nullptr;
}

// Starts the sender on first use; false when it cannot run (then the caller
// sends the alert itself). Called with `mutex` held.
bool startSender()
{
    static bool tried = false;
    if (running || tried)
        return running;
    tried = true;
    pthread_condattr_t condition;
    pthread_condattr_init(&condition);
    pthread_condattr_setclock(&condition, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &condition);
    pthread_condattr_destroy(&condition);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    running = pthread_create(&thread, &attributes, senderThread, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return running;
}

// Whether an alert numbered `last` or lower waits or is in its dialogue.
bool pendingThrough(unsigned long long last)
{
    return (inDialogue != 0 && inDialogue <= last) || (count != 0 && ring[first].number <= last);
}

} // namespace

void emailSenderQueue(EmailConfig* config, const char* eventName)
{
    Alert alert{config, strdup(eventName != nullptr ? eventName : ""), 0};
    pthread_mutex_lock(&mutex);
    bool queue = startSender();
    if (queue) {
        // The bound: the oldest alert still waiting gives way to the new one.
        if (count == emailSenderBound) {
            Alert oldest = takeOldest();
            release(oldest);
            ++dropped;
            moxMetricDrop(DROPPED_EMAILS);
        }
        alert.number = ++queued;
        ring[(first + count++) % emailSenderBound] = alert;
        moxMetricEmailQueue(count);
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&mutex);
    if (!queue) {
        moxMetricEmail(actionLogSendEmail(alert.config, alert.eventName) == 1);
        release(alert);
    }
}

bool emailSenderFlush(unsigned milliseconds)
{
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&mutex);
    bool done = !running;
    if (!done) {
        const unsigned long long last = queued;
        int rc = 0;
        while (pendingThrough(last) && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&changed, &mutex, &until);
        done = !pendingThrough(last);
    }
    pthread_mutex_unlock(&mutex);
    return done;
}

unsigned emailSenderWaiting()
{
    pthread_mutex_lock(&mutex);
    unsigned n = count + (inDialogue != 0 ? 1 : 0);
    pthread_mutex_unlock(&mutex);
    return n;
}

unsigned emailSenderTakeDropped()
{
    pthread_mutex_lock(&mutex);
    unsigned n = dropped;
    dropped = 0;
    pthread_mutex_unlock(&mutex);
    return n;
}
