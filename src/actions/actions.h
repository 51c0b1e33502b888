// Action dispatch: which actions exist, in which order they run, and the
// handler and describer of each.
#pragma once

#include <cstdint>

#include "event/eventrecord.h"
#include "event/explanation.h"
#include "sl/sltypes.h"

// Every action handler receives the event's indication and record; results
// are ignored.
typedef int (*ActionHandler)(SLHandle* indication, EventRecord* record);

// Tells what an action would do for the event without doing anything of it:
// each line it gives to `explain` goes out behind the action's name.
typedef void (*ActionDescriber)(SLHandle* indication, EventRecord* record, const Explanation* explain);

struct ActionEntry {
    uint32_t code; // 0 ends the table
    ActionHandler handler;
    ActionDescriber describe = nullptr;
    const char* name = nullptr; // as mox(8) names the action
};

// Action code and the position of its switch in an actions-table row read
// after attribute 6; the table order is the order in which actions run.
struct ActionOrder {
    uint32_t code; // 0 ends the table
    uint32_t position;
};
extern const ActionOrder ActionID[];
extern const ActionEntry lscActions[];

// Runs the handler of `code` when `value` is non-zero.
void DoAction(uint32_t code, uint32_t value, SLHandle* indication, EventRecord* record);
// The same, or with an explanation the description of what the handler would
// do; it then does nothing.
void dispatchAction(uint32_t code, uint32_t value, SLHandle* indication, EventRecord* record,
                    const Explanation* explain);
// The name of action `code` in the handler table, null for none.
const char* actionName(uint32_t code);
// Whether action `code` controls the system (shutdown, power off, reset, NMI).
bool isSystemControlAction(uint32_t code);

// The handler table DoAction consults; tests record the calls with their own.
const ActionEntry* actionsSetHandlers(const ActionEntry* table);
