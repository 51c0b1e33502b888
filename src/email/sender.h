// The e-mail sender: composed alerts leave from a thread of its own, one SMTP
// dialogue at a time, in the order they were composed, so that a relay that
// is slow or gone never holds the event worker.
//
// The queue has a bound: when it is reached, the oldest alert still waiting
// is given up (and counted) to make room for the new one. A system-control
// action lets the alerts composed before it go first, but waits for them only
// for a bounded time.
#pragma once

#include <cstddef>

#include "smtp/smtp.h"

// Alerts that may wait for the sender at once.
constexpr unsigned emailSenderBound = 256;

// Takes a composed alert (the sender frees its texts and the record, as
// MoxSendEmail allocates them) and the event's name for the action log.
// Never waits. When the sender thread cannot be started the alert is sent on
// the calling thread instead, as before there was a sender.
void emailSenderQueue(EmailConfig* config, const char* eventName);
// Waits until every alert queued before the call has been sent, has failed or
// was given up, at most `milliseconds`. True when none of them is left.
bool emailSenderFlush(unsigned milliseconds);
// Alerts waiting, the one in a dialogue included.
unsigned emailSenderWaiting();
// Alerts given up at the bound since the last call; the count starts again.
unsigned emailSenderTakeDropped();
