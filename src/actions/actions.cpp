/*
 * Runs or describes the action an actions-table row asks for by looking its code up in a handler
 * table. The lookup uses lscActions unless actionsSetHandlers has swapped in another table.
 * Without an explanation the handler runs and its result goes to the metrics. With one, the
 * describer tells what the handler would do. The explanation's controlRuns field carries the first
 * system-control action described from one call to the next, so that any later one is reported as
 * not reached.
 */
#include "actions/actions.h"

#include "baseboard/lcd.h"
#include "baseboard/sysctrl.h"
#include "control/sysaction.h"
#include "email/email.h"
#include "metrics/metrics.h"
#include "notify/notify.h"

// Pairs of action code and switch position, in run order. For example, ConsoleMessage (8, position
// 1) runs first. The system-control codes 11 to 15 and 18 all come after every other action, so
// the notifications are done before any of them.
const ActionOrder ActionID[] = {
    {8, 1},  {7, 0},  {9, 2},  {10, 3}, {16, 9}, {20, 13}, {19, 12}, {21, 14},
    {22, 15}, {11, 4}, {12, 5}, {13, 6}, {14, 7}, {15, 8},  {18, 11}, {0, 0},
};

namespace {

// The table dispatchAction searches. It starts as lscActions and is replaced only through
// actionsSetHandlers.
const ActionEntry* handlers = lscActions;

// Prefixes each line of a describer with the action's code and name.
struct ActionLines {
    const Explanation* outer;
    const ActionEntry* entry;
};

// Adapter handed to a describer as its explanation. A line "halt" from shutdownOS goes out as
// "action 11 shutdownOS: halt".
void actionLine(void* context, const char* text)
{
    auto* lines = static_cast<ActionLines*>(context);
    const char* name = lines->entry->name != nullptr ? lines->entry->name : "(unnamed)";
    explainLine(lines->outer, "action %u %s: %s", lines->entry->code, name, text);
}

} // namespace

// Code 17 has no entry, so dispatching it does nothing. actionName always reads this table,
// whichever table is installed.
const ActionEntry lscActions[] = {
    {7, BeepSpeaker, describeBeepSpeaker, "BeepSpeaker"},
    {8, ConsoleMessage, describeConsoleMessage, "ConsoleMessage"},
    {9, LogEvent, describeLogEvent, "LogEvent"},
    {10, writeToLCD, describeWriteToLCD, "writeToLCD"},
    {11, shutdownOS, describeShutdownOS, "shutdownOS"},
    {12, shutdownAndPowerOff, describeShutdownAndPowerOff, "shutdownAndPowerOff"},
    {13, shutdownAndresetsystem, describeShutdownAndresetsystem, "shutdownAndresetsystem"},
    {14, powerOff, describePowerOff, "powerOff"},
    {15, resetSystem, describeResetSystem, "resetSystem"},
    {16, BroadcastMessage, describeBroadcastMessage, "BroadcastMessage"},
    {18, issueNMI, describeIssueNMI, "issueNMI"},
    {19, issuePage, describeIssuePage, "issuePage"},
    {20, MoxSendEmail, describeMoxSendEmail, "MoxSendEmail"},
    {21, MoxIdLedOff, describeMoxIdLedOff, "MoxIdLedOff"},
    {22, MoxIdLedBlink, describeMoxIdLedBlink, "MoxIdLedBlink"},
    {0, nullptr},
};

// Returns the table that was in use, so a test can put it back. A null argument restores
// lscActions.
const ActionEntry* actionsSetHandlers(const ActionEntry* table)
{
    const ActionEntry* previous = handlers;
    handlers = table != nullptr ? table : lscActions;
    return previous;
}

void DoAction(uint32_t code, uint32_t value, SLHandle* indication, EventRecord* record)
{
    dispatchAction(code, value, indication, record, nullptr);
}

// A zero value and an unknown code both do nothing. Only the first entry with a matching code is
// used.
void dispatchAction(uint32_t code, uint32_t value, SLHandle* indication, EventRecord* record,
                    const Explanation* explain)
{
    if (value == 0)
        return;
    for (const ActionEntry* entry = handlers; entry->code != 0; ++entry) {
        if (entry->code != code)
            continue;
        if (explain == nullptr) {
            // The metric records whether the handler returned non-zero.
            moxMetricAction(code, entry->handler(indication, record) != 0);
        } else if (entry->describe != nullptr) {
            ActionLines lines{explain, entry};
            Explanation prefixed{actionLine, &lines};
            bool control = isSystemControlAction(code);
            // Once a system-control action has been recorded, every later one gets only this line.
            // Other actions are still described.
            if (control && explain->controlRuns != 0) {
                // The first one ends the run: the shutdown replaces the
                // daemon, a reset or power off ends the machine's run.
                explainLine(&prefixed, "not reached: %s runs first", actionName(explain->controlRuns));
                return;
            }
            entry->describe(indication, record, &prefixed);
            // Recorded only when systemControlRequested accepts the code, so a control action that
            // would not be requested does not block later ones.
            if (control && systemControlRequested(code))
                explain->controlRuns = code;
        } else {
            explainLine(explain, "action %u: its handler cannot describe itself", code);
        }
        return;
    }
}

// Returns null for a code with no entry, such as 17.
const char* actionName(uint32_t code)
{
    for (const ActionEntry* entry = lscActions; entry->code != 0; ++entry) {
        if (entry->code == code)
            return entry->name;
    }
    return nullptr;
}

bool isSystemControlAction(uint32_t code)
{
    return (code >= 11 && code <= 15) || code == 18;
}
