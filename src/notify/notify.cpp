/*
 * Builds and sends the local notifications for an event record: a line on standard error, the bell
 * on standard output, a system-log line chosen by the event's kind, and a broadcast logged at
 * emergency priority. Each action has a describe twin that builds the same text and reports it
 * through explainLine without sending anything. Provider texts are read through SL handles that
 * are created with SLCreateHandle(0) and destroyed in the function that created them. eventNames
 * gathers the state, component, group and row names the log lines use, and LogEvent hands the
 * record to the alarm daemon before it logs.
 */
#include "notify/notify.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "alarm/dmi2kob.h"
#include "base/log.h"
#include "base/text.h"
#include "event/eventtext.h"
#include "mif/mif.h"
#include "sl/sl.h"
#include "sl/slaccess.h"
#include "sl/slhandle.h"
#include "sl/slstring.h"

namespace {

// Turns a syslog priority into its name for an explanation; any priority other than the four
// listed, LOG_INFO included, reads as "info".
const char* priorityName(int priority)
{
    switch (priority) {
    case LOG_EMERG:
        return "emerg";
    case LOG_ERR:
        return "err";
    case LOG_WARNING:
        return "warning";
    case LOG_NOTICE:
        return "notice";
    default:
        return "info";
    }
}

// Severity 1, 2 or 4 logs at info and 8 at warning; any other value, 0 and 16 included, logs at
// error.
int severityPriority(uint32_t severity)
{
    switch (severity) {
    case 1:
    case 2:
    case 4:
        return LOG_INFO;
    case 8:
        return LOG_WARNING;
    default:
        return LOG_ERR;
    }
}

// The text of the first enumeration entry with `value`, or `fallback`.
const char* enumText(SLHandle* handle, uint32_t component, uint32_t group, uint32_t attribute, uint32_t value,
                     const char* fallback)
{
    // Values are compared as unsigned, so a negative entry matches the same bit pattern, e.g. -1
    // matches 0xFFFFFFFF. The first match wins, and the catalogue lists entries in reverse order,
    // so among duplicates the entry listed last wins.
    for (EnumList* e = AttributeEnumList(handle, component, group, attribute); e != nullptr; e = e->next) {
        if (static_cast<uint32_t>(e->value) == value)
            return e->name != nullptr ? e->name : fallback;
    }
    return fallback;
}

// The component's name as the provider lists it now (caller deletes it).
char* listedComponentName(SLHandle* handle, uint32_t component)
{
    if (SLListComponent(handle, nullptr, component) != 0)
        return nullptr;
    return NewCString(SLComponentName(handle));
}

// The event's system-log line and its priority, chosen by the record's kind;
// false when no line is logged.
bool standardLogLine(EventRecord* record, char (&line)[200], int* priority)
{
    EventNames names;
    // Called only for standard events, so eventNames takes the record's own texts and needs no
    // indication.
    if (!eventNames(nullptr, record, &names))
        return false;
    // The line is cut at its size, as it always was.
    if (snprintf(line, sizeof line, "TYPE:%s COMPONENT:%s GROUP:%s SEVERITY:%s ROW:%s SYSTEM:%s SUBSYSTEM:%s",
                 orUnknown(record->eventTypeText), names.component, names.group, orUnknown(record->severityText),
                 names.row, orUnknown(record->systemText), orUnknown(record->subsystemText)) < 0)
        return false;
    *priority = severityPriority(record->severity);
    return true;
}

bool baseboardLogLine(SLHandle* indication, EventRecord* record, char (&line)[200], int* priority)
{
    EventNames names;
    // The handle is created only once the names were gathered, so a vendor event whose indication
    // has no readable row builds no line.
    SLHandle* handle = eventNames(indication, record, &names) ? SLCreateHandle(0) : nullptr;
    if (handle == nullptr)
        return false;
    uint32_t component = record->componentId;
    const char* value =
        enumText(handle, component, record->groupId, record->attributeId, record->attributeValue, "N/A");
    *priority = names.errorValue == 0 ? LOG_INFO : names.errorValue == 1 ? LOG_WARNING : LOG_ERR;
    int n = snprintf(line, sizeof line, "NAME:%s COMPONENT:%s GROUP:%s ROW:%s ATTRIBUTE:%s %s", names.state,
                     names.component, names.group, names.row,
                     orUnknown(AttributeName(handle, component, record->groupId, record->attributeId)), value);
    SLDestroyHandle(handle);
    // snprintf fails only on an encoding error, so a truncated line still counts as built.
    return n >= 0;
}

bool unknownLogLine(EventRecord* record, char (&line)[200], int* priority)
{
    SLHandle* handle = SLCreateHandle(0);
    if (handle == nullptr)
        return false;
    char* name = listedComponentName(handle, record->componentId);
    // The unknown-event line is built in 124 bytes.
    snprintf(line, 124, "DMI Unknown Indication %s", orUnknown(name));
    *priority = LOG_NOTICE;
    // The listed name came from NewCString and is freed here.
    SLDeleteString(name);
    SLDestroyHandle(handle);
    return true;
}


// The console line without its line end; false when there is none.
bool consoleLine(EventRecord* record, char* out, size_t size)
{
    char* message = createEventMessage(record);
    if (message == nullptr)
        return false;
    // Control bytes are blanked before the "MOX: " prefix is added, and the result is cut to
    // `size`.
    moxBlankControls(message);
    snprintf(out, size, "MOX: %s", message);
    // The message from createEventMessage is freed once it has been copied into `out`.
    SLDeleteString(message);
    return true;
}

// The broadcast text without its line end; false when the group cannot be listed.
bool broadcastText(EventRecord* record, char* out, size_t size)
{
    SLHandle* handle = SLCreateHandle(0);
    if (handle == nullptr)
        return false;
    char* name = nullptr;
    // Only a successful listing (0) yields a name, and it is taken from index 0.
    if (SLListGroup(handle, record->componentId, record->groupId) == 0)
        name = NewCString(SLGroupName(handle, 0));
    // The handle is released before the name check, so both paths free it.
    SLDestroyHandle(handle);
    if (name == nullptr)
        return false;
    // The name is cleaned, not the message: its line ends are the daemon's.
    moxBlankControls(name);
    snprintf(out, size, "Please check group %s on this machine", name);
    SLDeleteString(name);
    return true;
}

void describeAlarm(EventRecord* record, const Explanation* explain)
{
    // Builds the alarm record the hand-off would send and reports what would happen to it, judged
    // by the peer named in the lock file; nothing is sent or removed.
    AlarmRecord alarm = makeAlarmRecord(record);
    char record28[128];
    snprintf(record28, sizeof record28,
             "alarm record component %u group %u event group %u severity %u instance %u power %u",
             alarm.componentId, alarm.groupId, alarm.eventGroupId, alarm.severity, alarm.instance, alarm.powerFlag);
    KobPaths paths = defaultKobPaths();
    // Zero-filled, so pid reads as an empty string when kobPeerAt stores nothing.
    char pid[20] = {};
    switch (kobPeerAt(paths, pid)) {
    case KobPeer::Running:
        explainLine(explain, "%s to %s (kobd runs, process %s)", record28, paths.fifo, pid);
        break;
    case KobPeer::Stale:
        explainLine(explain, "%s not sent: %s names no running kobd; it and %s would be removed", record28,
                    paths.lockFile, paths.fifo);
        break;
    case KobPeer::Gone:
        explainLine(explain, "%s not sent: the process %s names (%s) has ended", record28, paths.lockFile, pid);
        break;
    case KobPeer::None:
        explainLine(explain, "%s not sent: no alarm peer (no %s)", record28, paths.lockFile);
        break;
    }
}

} // namespace

bool eventNames(SLHandle* indication, EventRecord* record, EventNames* names)
{
    SLHandle* handle = SLCreateHandle(0);
    if (handle == nullptr)
        return false;
    bool named = true;
    if (record->eventKind == EVENT_VENDOR) {
        // A vendor event is named only when the indication has at least one event row and that row
        // has at least one attribute.
        named = indication != nullptr && SLEventRowCount(indication, 0) != 0;
        if (named) {
            SLEventSelectRowCnf(indication, 0, 0);
            named = SLRowAttributeCount(indication) != 0;
        }
        if (named) {
            // The first attribute of event row 0 supplies the error group, the attribute and the
            // unsigned error state; the state's enumeration text becomes names->state, or
            // "Unknown" when no entry matches.
            uint32_t errorGroup = SLRowGroupId(indication);
            uint32_t errorAttribute = SLRowAttributeId(indication, 0);
            names->errorValue = SLRowUnsignedValue(indication, 0);
            uint32_t component = record->componentId;
            char* listed = listedComponentName(handle, component);
            snprintf(names->component, sizeof names->component, "%s", orUnknown(listed));
            SLDeleteString(listed);
            snprintf(names->state, sizeof names->state, "%s",
                     enumText(handle, component, errorGroup, errorAttribute, names->errorValue, "Unknown"));
            snprintf(names->group, sizeof names->group, "%s",
                     orUnknown(GroupName(handle, component, record->groupId)));
        }
    } else {
        // Any other kind takes its texts straight from the record and has error state 0.
        names->errorValue = 0;
        snprintf(names->state, sizeof names->state, "%s", orUnknown(record->eventTypeText));
        snprintf(names->component, sizeof names->component, "%s", orUnknown(record->componentName));
        snprintf(names->group, sizeof names->group, "%s", orUnknown(record->groupName));
    }
    // When naming fails, no row label is made and the fields stay as they were.
    if (named)
        rowLabel(handle, record, names->row, sizeof names->row);
    SLDestroyHandle(handle);
    return named;
}

bool eventLogLine(SLHandle* indication, EventRecord* record, char (&line)[200], int* priority)
{
    bool built;
    // Standard events get the standard line and vendor events the baseboard line; any other kind
    // gets the unknown-indication line.
    switch (record->eventKind) {
    case EVENT_STANDARD:
        built = standardLogLine(record, line, priority);
        break;
    case EVENT_VENDOR:
        built = baseboardLogLine(indication, record, line, priority);
        break;
    default:
        built = unknownLogLine(record, line, priority);
        break;
    }
    // Every text in the line comes from the provider; the line end is ours.
    if (built)
        moxBlankControls(line);
    return built;
}

// ---------------------------------------------------------------------------
// What each action would do, for an explanation.

void describeConsoleMessage(SLHandle*, EventRecord* record, const Explanation* explain)
{
    // Holds the "MOX: " prefix and the message up to 1100 bytes; longer text is cut.
    char line[1100];
    if (consoleLine(record, line, sizeof line))
        explainLine(explain, "standard error: %s", line);
    else
        explainLine(explain, "nothing: no message can be made");
}

void describeBeepSpeaker(SLHandle*, EventRecord*, const Explanation* explain)
{
    explainLine(explain, "the bell (byte 0x07) on standard output");
}

void describeLogEvent(SLHandle* indication, EventRecord* record, const Explanation* explain)
{
    // Follows the same order as LogEvent, which makes the alarm hand-off before the log line.
    describeAlarm(record, explain);
    char line[200];
    int priority;
    if (eventLogLine(indication, record, line, &priority))
        explainLine(explain, "system log at %s: %s", priorityName(priority), line);
    else
        explainLine(explain, "no system-log line: the event's row cannot be read");
}

void describeBroadcastMessage(SLHandle*, EventRecord* record, const Explanation* explain)
{
    char message[1024];
    if (broadcastText(record, message, sizeof message))
        explainLine(explain, "system log at emerg (every logged-in user): %s", message);
    else
        explainLine(explain, "nothing: group %u of component %u cannot be listed", record->groupId,
                    record->componentId);
}

int ConsoleMessage(SLHandle*, EventRecord* record)
{
    char line[1100];
    if (consoleLine(record, line, sizeof line))
        fprintf(stderr, "%s\n", line);
    return 0;
}

int BeepSpeaker(SLHandle*, EventRecord*)
{
    const char bell = 0x07;
    // The byte is written straight to descriptor 1, which bypasses stdio buffering; the result is
    // ignored and the function returns 0 either way.
    if (write(1, &bell, 1) != 1) {
        // A bell that cannot be rung is not worth a message.
    }
    return 0;
}

int LogEvent(SLHandle* indication, EventRecord* record)
{
    // The alarm hand-off happens even when no log line is built afterwards.
    KOBProcessAlarm(record);
    char line[200];
    int priority;
    if (eventLogLine(indication, record, line, &priority))
        moxLog(priority, "%s\n", line);
    return 0;
}

int BroadcastMessage(SLHandle*, EventRecord* record)
{
    char message[1024];
    if (broadcastText(record, message, sizeof message))
        moxLog(LOG_EMERG, "%s\n\n", message);
    return 0;
}
