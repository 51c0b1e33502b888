/*
 * Formats explanation lines. explainLine prints into a 2048-byte buffer, blanks control bytes and
 * passes the line to the Explanation's callback with its context; a null Explanation makes it do
 * nothing. explainKeys renders a key list as space-separated attribute=value pairs, and
 * explainRecord describes a record in one line, with standard or vendor wording chosen by
 * eventKind.
 */
#include "event/explanation.h"

#include <cstdarg>
#include <cstdio>

#include "base/text.h"
#include "event/eventtext.h"

void explainLine(const Explanation* explain, const char* format, ...)
{
    if (explain == nullptr)
        return;
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    // Longer output is cut to 2047 bytes.
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    moxBlankControls(line);
    explain->line(explain->context, line);
}

void explainKeys(const SLKeyList* keys, char* out, unsigned size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    // A null list counts as no keys, and the count is capped at SL_MAX_KEYS.
    uint32_t count = keys == nullptr ? 0 : keys->count < SL_MAX_KEYS ? keys->count : SL_MAX_KEYS;
    // snprintf returns the full length it wanted, so `used` can reach `size` and end the loop; the
    // text is still terminated because snprintf truncates. For keys 1 with value 5 and 2 with text
    // "abc", the result is 1=5 2="abc" (11 characters).
    for (uint32_t i = 0; i < count && used < size; ++i) {
        const SLKeyEntry& key = keys->keys[i];
        const char* separator = i == 0 ? "" : " ";
        int n;
        if (key.value == nullptr)
            n = snprintf(out + used, size - used, "%s%u=(none)", separator, key.attributeId);
        else if (key.type == DMI_OCTETSTRING || key.type == DMI_DISPLAYSTRING)
            n = snprintf(out + used, size - used, "%s%u=\"%.*s\"", separator, key.attributeId,
                         static_cast<int>(dmiStringLength(static_cast<const DmiString*>(key.value))),
                         dmiStringText(static_cast<const DmiString*>(key.value)));
        else
            n = snprintf(out + used, size - used, "%s%u=%d", separator, key.attributeId,
                         static_cast<int32_t>(loadWord(key.value)));
        // A negative snprintf result adds nothing.
        used += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Replaces the empty text when there are no keys.
    if (count == 0)
        snprintf(out, size, "(none)");
}

void explainRecord(const Explanation* explain, const EventRecord* record)
{
    if (explain == nullptr)
        return;
    // The instance is the first key's value read as a signed 32-bit number, which always fits in
    // 24 bytes, or "none".
    char instance[24] = "none";
    if (record->keyList != nullptr && record->keyList->count != 0 && record->keyList->keys[0].value != nullptr)
        snprintf(instance, sizeof instance, "%d", static_cast<int32_t>(loadWord(record->keyList->keys[0].value)));
    // Every kind other than EVENT_STANDARD, EVENT_UNKNOWN included, gets the vendor wording.
    if (record->eventKind == EVENT_STANDARD)
        explainLine(explain,
                    "standard event of component %u (%s): event group %u, type %u (%s), severity %u (%s), "
                    "system %u (%s), subsystem %u (%s), group %u (%s), instance %s",
                    record->componentId, orUnknown(record->componentName), record->eventGroupId, record->eventType,
                    orUnknown(record->eventTypeText), record->severity, orUnknown(record->severityText),
                    record->eventSystem, orUnknown(record->systemText), record->eventSubsystem,
                    orUnknown(record->subsystemText), record->groupId, orUnknown(record->groupName), instance);
    else
        explainLine(explain,
                    "vendor event of component %u (%s): error state %u, group %u (%s), attribute %u (%s), "
                    "value %u, instance %s",
                    record->componentId, orUnknown(record->componentName), record->errorState, record->groupId,
                    orUnknown(record->groupName), record->attributeId, orUnknown(record->attributeName),
                    record->attributeValue, instance);
}
