// The local notifications: a line on standard error, the bell, the event's
// system-log line (with the hand-off to the alarm daemon) and the broadcast.
#pragma once

#include <cstdint>

#include "event/eventrecord.h"
#include "event/explanation.h"
#include "sl/sltypes.h"

int ConsoleMessage(SLHandle* indication, EventRecord* record);
int BeepSpeaker(SLHandle* indication, EventRecord* record);
// Hands the event to the alarm daemon, then writes its system-log line.
int LogEvent(SLHandle* indication, EventRecord* record);
int BroadcastMessage(SLHandle* indication, EventRecord* record);

// What an event's log line names it by, shared with its alert: the event
// type's text (a vendor event: its error state's name), its component, group
// and row. Texts as they come from the provider.
struct EventNames {
    char state[200]; // each as long as the log line that cuts it
    char component[200];
    char group[200];
    char row[64];
    uint32_t errorValue; // a vendor event's error state
};
// False when the event's rows cannot be read (its log line is not built).
bool eventNames(SLHandle* indication, EventRecord* record, EventNames* names);
// The event's system-log line and its priority; false when none is logged.
bool eventLogLine(SLHandle* indication, EventRecord* record, char (&line)[200], int* priority);

// What each would do for the event, for an explanation; nothing is done.
void describeConsoleMessage(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeBeepSpeaker(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeLogEvent(SLHandle* indication, EventRecord* record, const Explanation* explain);
void describeBroadcastMessage(SLHandle* indication, EventRecord* record, const Explanation* explain);
