/*
 * Builds the texts that name an event. createEventMessage formats a one-line message in an SL
 * string, with wording chosen by event kind, and rowLabel names the event's row from the baseboard
 * row name or the first key's value. Absent catalogue texts read as "Unknown".
 */
#include "event/eventtext.h"

#include <cstdio>
#include <cstring>

#include "mif/basebrd.h"
#include "sl/slstring.h"

const char* orUnknown(const char* text)
{
    return text != nullptr ? text : "Unknown";
}

char* createEventMessage(EventRecord* record)
{
    auto* message = static_cast<char*>(SLCreateString(1024));
    if (message == nullptr)
        return nullptr;
    // Every kind other than EVENT_STANDARD, EVENT_UNKNOWN included, gets the attribute wording.
    if (record->eventKind == EVENT_STANDARD)
        snprintf(message, 1024, "Event type \"%s\" reported for \"%s\" group.", orUnknown(record->eventTypeText),
                 orUnknown(record->groupName));
    else
        snprintf(message, 1024, "Event reported for %s attribute in the %s group.", orUnknown(record->attributeName),
                 orUnknown(record->groupName));
    return message;
}

void rowLabel(SLHandle* handle, EventRecord* record, char* out, unsigned size)
{
    SLKeyList* keys = record->keyList;
    if (keys == nullptr) {
        snprintf(out, size, "Not Applicable");
        return;
    }
    char name[64];
    BaseboardRowName(handle, record->componentId, record->groupId, keys, name);
    // A name of exactly eight blanks counts as no name; any other text is used as it is.
    if (strcmp(name, "        ") != 0) {
        snprintf(out, size, "%s", name);
        return;
    }
    // No name: the first key's value, when the key carries one.
    if (keys->count == 0 || keys->keys[0].value == nullptr)
        snprintf(out, size, "Not Applicable");
    else
        snprintf(out, size, "%d", static_cast<int32_t>(loadWord(keys->keys[0].value)));
}
