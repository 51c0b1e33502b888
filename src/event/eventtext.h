// The texts an event is told by, shared by the console line, the log lines
// and the e-mail body.
#pragma once

#include "event/eventrecord.h"
#include "sl/sltypes.h"

// `text`, or "Unknown" for a text the record does not have.
const char* orUnknown(const char* text);
// The event message in a new SL string (caller deletes it with
// SLDeleteString); null when it cannot be created.
char* createEventMessage(EventRecord* record);
// The text naming the row the event concerns: "Not Applicable" without a key
// list, else the row's name, else its first key's value. `handle` is a working
// handle whose confirm buffer is overwritten.
void rowLabel(SLHandle* handle, EventRecord* record, char* out, unsigned size);
