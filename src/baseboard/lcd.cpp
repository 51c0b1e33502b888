/*
 * Finds the baseboard's status-display group once and keeps its group id and contents attribute in
 * globals. WriteLCD, ReadLCD and describeWriteToLCD do nothing while LcdGroupId is 0, so
 * LcdInitialize must succeed first. Each write or read takes its own handle, looks up the group's
 * keys and sets or gets the single 32-character line. The LCD action shows "Check: " and the
 * event's group name.
 */
#include "baseboard/lcd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "baseboard/sysctrl.h"
#include "event/eventtext.h"
#include "event/explanation.h"
#include "mif/format.h"
#include "mif/mif.h"
#include "sl/sl.h"
#include "sl/slaccess.h"
#include "sl/slhandle.h"

uint32_t LcdGroupId = 0;
uint32_t LcdContentsAttrId = 0;

const char Lcd1ClassString[] = "Zorek|Status Display|basebrd001";
const int Lcd1ClassLength = 31;
const char Lcd2ClassString[] = "Zorek|Status Display|002";
const int Lcd2ClassLength = 24;
// Checks that each stated length is exactly its string's length.
static_assert(sizeof Lcd1ClassString - 1 == 31 && sizeof Lcd2ClassString - 1 == 24);

namespace {

constexpr unsigned searchConfirmSize = 4096;
// Contents attribute of each display form.
constexpr uint32_t lcd1ContentsAttribute = 7;
constexpr uint32_t lcd2ContentsAttribute = 8;

} // namespace

// Returns at once once the group is known. A failed search leaves LcdGroupId at 0, so a later call
// searches again.
int LcdInitialize(void)
{
    if (LcdGroupId != 0)
        return 0;
    SLHandle* h = SLCreateHandle(searchConfirmSize);
    if (h == nullptr)
        return -1;
    if (SLListComponent(h, nullptr, BaseboardComponentId()) != 0) {
        SLDestroyHandle(h);
        return -1;
    }
    // The first group of either form wins, whichever form it is.
    uint32_t count = std::min(SLComponentGroupCount(h), h->confirmSize / 8);
    for (uint32_t i = 0; i < count; ++i) {
        const DmiString* cls = SLComponentGroupName(h, i);
        if (cls == nullptr)
            continue;
        // Within one group the first form is tried before the second.
        if (groupClassMatches(cls, Lcd1ClassString, Lcd1ClassLength)) {
            LcdContentsAttrId = lcd1ContentsAttribute;
            LcdGroupId = SLComponentGroupId(h, i);
            break;
        }
        if (groupClassMatches(cls, Lcd2ClassString, Lcd2ClassLength)) {
            LcdContentsAttrId = lcd2ContentsAttribute;
            LcdGroupId = SLComponentGroupId(h, i);
            break;
        }
    }
    SLDestroyHandle(h);
    return LcdGroupId != 0 ? 0 : -1;
}

// "Check: Fan" becomes 10 characters and 22 blanks. A 40-character text is cut to its first 32.
void LcdLine(const char* text, char (&line)[LcdWidth + 1])
{
    size_t n = text == nullptr ? 0 : strnlen(text, LcdWidth);
    memcpy(line, text == nullptr ? "" : text, n);
    memset(line + n, ' ', LcdWidth - n);
    line[LcdWidth] = '\0';
}

void WriteLCD(const char* text)
{
    if (LcdGroupId == 0)
        return;
    SLHandle* h = SLCreateHandle(0);
    if (h == nullptr)
        return;
    char line[LcdWidth + 1];
    LcdLine(text, line);
    uint32_t baseboard = BaseboardComponentId();
    // The result of SetPureValue is not checked: a failed write is silent.
    SLKeyList* keys = GroupKeyList(h, baseboard, LcdGroupId);
    SetPureValue(h, baseboard, LcdGroupId, LcdContentsAttrId, keys, line);
    SLDestroyHandle(h);
}

void ClearLCD(void)
{
    WriteLCD("                                ");
}

void ReadLCD(char* buffer)
{
    if (LcdGroupId == 0 || buffer == nullptr)
        return;
    SLHandle* h = SLCreateHandle(0);
    if (h == nullptr)
        return;
    uint32_t baseboard = BaseboardComponentId();
    SLKeyList* keys = GroupKeyList(h, baseboard, LcdGroupId);
    // The caller's buffer holds 33 bytes: room for the whole 32-character
    // line and its terminator.
    GetPureValue(h, baseboard, LcdGroupId, LcdContentsAttrId, keys, buffer, LcdWidth + 1);
    // Terminated here even when the value fills all 32 characters.
    buffer[LcdWidth] = '\0';
    SLDestroyHandle(h);
}

namespace {

void lcdText(EventRecord* record, char (&line)[LcdWidth + 1])
{
    char message[1024];
    snprintf(message, sizeof message, "Check: %s", orUnknown(record->groupName));
    // Control bytes are blanked before the text is cut to the display's width.
    moxBlankControls(message);
    LcdLine(message, line);
}

} // namespace

int writeToLCD(SLHandle*, EventRecord* record)
{
    char line[LcdWidth + 1];
    lcdText(record, line);
    WriteLCD(line);
    return 0;
}

// Builds the same line writeToLCD would show, and reports that nothing is shown when no display is
// known.
void describeWriteToLCD(SLHandle*, EventRecord* record, const Explanation* explain)
{
    if (LcdGroupId == 0) {
        explainLine(explain, "nothing: the baseboard has no status display");
        return;
    }
    char line[LcdWidth + 1];
    lcdText(record, line);
    explainLine(explain, "LCD (group %u, attribute %u of component %u): \"%s\"", LcdGroupId, LcdContentsAttrId,
                BaseboardComponentId(), line);
}
