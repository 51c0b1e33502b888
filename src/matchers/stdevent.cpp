/*
 * Handles standard DMI event indications. stdEventActions uses readEventRow to read the
 * event-generation row of class 0 into an EventRecord. When that row's instance-data attribute is
 * set, it also reads the group and key list of the class 1 row. matchStdEvents then takes the key
 * layout from the first row of the standard actions table, fills it with modifyKey and looks the
 * row up, and runRowActions runs that row. An EventCount counts each event when stdEventActions
 * returns, unless an explanation is given.
 */
#include "matchers/stdevent.h"

#include <initializer_list>

#include "actions/actions.h"
#include "actions/fleetalert.h"
#include "matchers/alert.h"
#include "mif/mif.h"
#include "sl/sl.h"
#include "sl/slaccess.h"
#include "sl/slhandle.h"
#include "sl/slkey.h"
#include "sl/slmap.h"
#include "sl/slstring.h"

namespace {

// Group 10 of this program's own component holds the standard actions table; its first row also
// supplies the key list that every lookup rewrites.
constexpr uint32_t standardActionsGroup = 10;
constexpr uint32_t firstActionAttribute = 6; // rows are read from the attribute after it

// Walks the event-generation row (class 0, row 0, selected) into the record;
// returns the instance-data flag.
uint32_t readEventRow(SLHandle* indication, SLHandle* lookup, EventRecord* record)
{
    uint32_t component = record->componentId;
    // Enumeration texts are looked up in the event-generation group itself, while attribute 5
    // names the group the event is about.
    uint32_t group = record->eventGroupId;
    uint32_t instanceData = 0;
    // Attributes are visited by position and chosen by id; ids other than 1, 2, 5, 6, 7, 8 and 9
    // are ignored, and a later repeat of an id overwrites the earlier one.
    uint32_t count = slRowAttributesPresent(indication);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = SLRowAttributeId(indication, i);
        uint32_t value = SLRowUnsignedValue(indication, i);
        switch (id) {
        case 1:
            record->eventType = value;
            record->eventTypeText = AttributeEnumerationString(lookup, component, group, 1, value);
            break;
        case 2:
            record->severity = value;
            record->severityText = AttributeEnumerationString(lookup, component, group, 2, value);
            break;
        case 5: {
            char* className = NewCString(SLRowStringPtr(indication, i));
            if (className != nullptr) {
                record->groupId = SLMapClassNameToId(component, className);
                record->groupName = GroupName(lookup, component, record->groupId);
                SLDeleteString(className);
            }
            break;
        }
        case 6:
            record->eventSystem = value;
            record->systemText = AttributeEnumerationString(lookup, component, group, 6, value);
            break;
        case 7:
            record->eventSubsystem = value;
            record->subsystemText = AttributeEnumerationString(lookup, component, group, 7, value);
            break;
        case 8:
            record->attribute8Text = AttributeEnumerationString(lookup, component, group, 8, value);
            break;
        case 9:
            instanceData = value;
            break;
        default:
            break;
        }
    }
    return instanceData;
}

} // namespace

void explainTry(const Explanation* explain, int attempt, const SLKeyList* keys, bool found)
{
    if (explain == nullptr)
        return;
    char text[400];
    explainKeys(keys, text, sizeof text);
    explainLine(explain, "try %d: keys %s: %s", attempt, text, found ? "row found" : "no row");
}

// A null list, an empty one or a first key without a value all give 0, the instance that the
// matchers try last.
uint32_t firstKeyValue(const SLKeyList* keys)
{
    if (keys == nullptr || keys->count == 0 || keys->keys[0].value == nullptr)
        return 0;
    return loadWord(keys->keys[0].value);
}

// Keys are found by attribute id, not position, and at most SL_MAX_KEYS are visited. Example: ids
// 1, 2, 3, 4, 6 for MIF id 2, group 9, type 3, instance 4 and severity 5 receive 2, 9, 3, 4, 5,
// and a key with id 5 always gets 0. Returning -1 leaves the keys before the failing one already
// written.
int modifyKey(SLKeyList* keys, uint32_t mifId, uint32_t eventGroupId, uint32_t eventType, uint32_t instance,
              uint32_t severity, uint32_t eventSystem, uint32_t eventSubsystem)
{
    for (uint32_t i = 0; i < keys->count && i < SL_MAX_KEYS; ++i) {
        uint32_t value;
        switch (keys->keys[i].attributeId) {
        case 1: value = mifId; break;
        case 2: value = eventGroupId; break;
        case 3: value = eventType; break;
        case 4: value = instance; break;
        case 5: value = 0; break;
        case 6: value = severity; break;
        case 31: value = eventSystem; break;
        case 32: value = eventSubsystem; break;
        default: continue; // keeps the first row's value
        }
        if (keys->keys[i].value == nullptr)
            return -1;
        storeWord(keys->keys[i].value, value);
    }
    return 0;
}

// The alert name is the first attribute 17 that is a display string. An attribute 30 with value 0
// disables the row wherever it stands, and the function returns before the alert, the fleet alert
// or any action runs.
void runRowActions(SLHandle* row, SLHandle* indication, EventRecord* record, const Explanation* explain)
{
    uint32_t count = slRowAttributesPresent(row);
    char* alert = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = SLRowAttributeId(row, i);
        if (id == 17 && SLRowAttributeType(row, i) == DMI_DISPLAYSTRING && alert == nullptr) {
            alert = NewCString(SLRowStringPtr(row, i));
        } else if (id == 30 && SLRowUnsignedValue(row, i) == 0) {
            explainLine(explain, "row disabled (attribute 30 is 0), alert name \"%s\": nothing runs",
                        alert != nullptr ? alert : "");
            SLDeleteString(alert); // the row is disabled
            return;
        }
    }
    explainLine(explain, "row enabled, alert name \"%s\"", alert != nullptr ? alert : "");
    if (alert != nullptr) {
        // Only a run without an explanation issues the alert; an explanation just names it.
        if (explain == nullptr)
            IssueOrRegisterAlert(alert, record, 0);
        SLDeleteString(alert);
    }
    // Before the actions: a reset must not be the reason an alert is late.
    fleetAlertOfEvent(indication, record, explain);
    bool any = false;
    // ActionID is walked up to its entry with code 0, and over no more entries than the row has
    // attributes; an action whose position lies past the row gets 0. Every action is dispatched,
    // switched on or not.
    for (uint32_t i = 0; ActionID[i].code != 0 && i < count; ++i) {
        uint32_t position = ActionID[i].position;
        uint32_t value = position < count ? SLRowUnsignedValue(row, position) : 0;
        any |= value != 0;
        dispatchAction(ActionID[i].code, value, indication, record, explain);
    }
    if (!any)
        explainLine(explain, "no action is switched on in the row");
}

void matchStdEvents(SLHandle* indication, EventRecord* record, const Explanation* explain)
{
    uint32_t mifId = GetMifId(record->componentId);
    if (mifId == 0) {
        explainLine(explain, "component %u is not a supported component: nothing runs", record->componentId);
        return;
    }
    // The baseboard's rows carry severity 0 and serve every severity.
    uint32_t severity = mifId == 1 ? 0 : record->severity;
    // The event's first key value, or 0 when the class 1 row was not read.
    uint32_t instance = firstKeyValue(record->keyList);

    SLHandle* handle = SLCreateHandle(0);
    if (handle == nullptr)
        return;
    uint32_t own = MyComponentId();
    explainLine(explain, "actions table: group %u of component %u", standardActionsGroup, own);
    SLKeyList* keys = nullptr;
    // The first table row's key list is the template whose values modifyKey overwrites; an empty
    // table or a key list that cannot be created leaves found false.
    if (SLGetFirstRow(handle, own, standardActionsGroup, 0, nullptr) == 0)
        keys = SLCreateKeyList(handle);
    bool found = false;
    if (keys != nullptr) {
        // The exact instance first, then the row that serves every instance.
        int attempt = 0;
        // Example: instance 3 tries 3, then 0; an event whose instance is already 0 runs the same
        // lookup twice.
        for (uint32_t tryInstance : {instance, 0u}) {
            if (modifyKey(keys, mifId, record->eventGroupId, record->eventType, tryInstance, severity,
                          record->eventSystem, record->eventSubsystem) != 0)
                break;
            found = SLGetRow(handle, own, standardActionsGroup, firstActionAttribute, keys) == 0;
            explainTry(explain, ++attempt, keys, found);
            if (found)
                break;
        }
        SLDeleteKeyList(keys);
    }
    if (found)
        runRowActions(handle, indication, record, explain);
    else
        explainLine(explain, "no row matched: nothing runs");
    SLDestroyHandle(handle);
}

void StdEventActions(SLHandle* indication)
{
    stdEventActions(indication, nullptr);
}

void stdEventActions(SLHandle* indication, const Explanation* explain)
{
    // Its destructor counts the event on every return below, the early ones included; the severity
    // stays METRIC_NONE unless matching is reached.
    EventCount count{METRIC_STANDARD, explain};
    EventRecord record{};
    record.eventKind = EVENT_STANDARD;
    SLHandle* lookup = SLCreateHandle(0);
    if (lookup == nullptr)
        return;
    if (SLEventClassCount(indication) == 0) {
        SLDestroyHandle(lookup);
        return;
    }
    record.componentId = SLEventComponentId(indication, 0);
    record.componentName = ComponentName(record.componentId);
    if (GetMifId(record.componentId) == 0 || SLEventRowCount(indication, 0) == 0) {
        explainLine(explain, "component %u is not a supported component: nothing runs", record.componentId);
        SLDestroyHandle(lookup);
        return;
    }
    SLEventSelectRowCnf(indication, 0, 0);
    record.eventGroupId = SLRowGroupId(indication);
    if (SLRowAttributeCount(indication) <= 6) {
        explainLine(explain, "the event-generation row has 6 attributes or fewer: nothing runs");
        SLDestroyHandle(lookup);
        return;
    }
    uint32_t instanceData = readEventRow(indication, lookup, &record);
    // The class 1 row is read only when the instance-data attribute is nonzero and a second class
    // exists; its group id replaces the one named by attribute 5, and a key list that cannot be
    // created ends the event.
    if (instanceData != 0 && SLEventClassCount(indication) >= 2) {
        bool readable = SLEventRowCount(indication, 1) != 0;
        if (readable) {
            SLEventSelectRowCnf(indication, 1, 0);
            record.groupId = SLRowGroupId(indication);
            if (SLKeyCount(indication) > 0) {
                record.keyList = SLCreateKeyList(indication);
                readable = record.keyList != nullptr;
            }
        }
        if (!readable) {
            explainLine(explain, "the instance row cannot be read: nothing runs");
            SLDestroyHandle(lookup);
            return;
        }
    }
    explainRecord(explain, &record);
    // The metrics class follows the event's severity attribute, or 0 when the row had no attribute
    // 2.
    count.severity = moxSeverityClass(record.severity);
    matchStdEvents(indication, &record, explain);
    SLDeleteKeyList(record.keyList);
    SLDestroyHandle(lookup);
}
