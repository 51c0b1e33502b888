// An explanation: what the matchers, the dispatcher and the action handlers
// would do for an event, told line by line instead of done.
#pragma once

#include "event/eventrecord.h"
#include "sl/sltypes.h"

// They take one where they act; null means carry the actions out.
struct Explanation {
    void (*line)(void* context, const char* text); // one line, without its line end
    void* context;
    // The first system-control action that makes its request: the others in
    // the row are not reached. 0 until one does.
    mutable uint32_t controlRuns = 0;
};
// One formatted line, control bytes as blanks; nothing when `explain` is null.
void explainLine(const Explanation* explain, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The keys of a key list as "id=value ...", for an explanation.
void explainKeys(const SLKeyList* keys, char* out, unsigned size);
// The event record's kind, component and values, as one explanation line.
void explainRecord(const Explanation* explain, const EventRecord* record);
