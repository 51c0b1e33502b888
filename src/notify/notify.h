// The local notifications: a line on standard error, the bell, the event's
// system-log line (with the hand-off to the alarm daemon) and the broadcast.
#pragma once

#include "event/eventrecord.h"
#include "event/explanation.h"
#include "sl/sltypes.h"

int ConsoleMessage(SLHandle* indication, EventRecord* record);
int BeepSpeaker(SLHandle* indication, EventRecord* record);
// Hands the event to the alarm daemon, then writes its system-log line.
int LogEvent(SLHandle* indication, EventRecord* record);
int BroadcastMessage(SLHandle* indication, EventRecord* record);

// What each would do for the event, for an explanation; nothing is done.
void describeConsoleMessage(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeBeepSpeaker(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeLogEvent(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeBroadcastMessage(SLHandle* indication, EventRecord* record, const Explanation* explain);
