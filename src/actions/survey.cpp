/*
 * Counts, for each enabled row of an actions table read through the carry-over's reader, what that
 * row asks for. It also keeps the keys and actions of the first row that asks for more than one
 * system-control action. The start-up check uses only the e-mail counts of groups 10 and 4, and
 * only when no SMTP server is set.
 */
#include "actions/survey.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <syslog.h>

#include "actions/actions.h"
#include "base/log.h"
#include "email/email.h"
#include "event/explanation.h"
#include "mif/mif.h"
#include "os/uxaction.h"
#include "sl/sl.h"
#include "sl/slhandle.h"

namespace {

// Row attribute ids equal action codes: 20 is MoxSendEmail, 9 is LogEvent. 30 is the enable
// switch.
constexpr uint32_t emailSwitch = 20;
constexpr uint32_t enableFlag = 30;
constexpr uint32_t logSwitch = 9;

void surveyRow(const ActionRow& row, ActionsTableSurvey* survey)
{
    // A row without attribute 30 counts as enabled. If the attribute appears more than once, its
    // last value decides.
    bool enabled = true;
    uint32_t controls[6];
    unsigned control = 0;
    bool email = false, alarm = false;
    for (int i = 0; i < row.count; ++i) {
        uint32_t id = row.pairs[i].attributeId;
        bool on = row.pairs[i].value != 0;
        if (id == enableFlag)
            enabled = on;
        email |= id == emailSwitch && on;
        alarm |= id == logSwitch && on;
        // Six slots, one for each code isSystemControlAction accepts.
        if (on && isSystemControlAction(id) && control < 6)
            controls[control++] = id;
    }
    if (!enabled)
        return;
    ++survey->enabled;
    survey->email += email ? 1 : 0;
    survey->alarm += alarm ? 1 : 0;
    survey->control += control != 0 ? 1 : 0;
    if (control < 2)
        return;
    // Each of them ends the machine's or the daemon's run: only the first in
    // run order can happen.
    if (survey->conflicting++ != 0)
        return;
    // For example, the keys followed by ": shutdownOS, powerOff". snprintf cuts the text at 200
    // bytes.
    explainKeys(row.keyList, survey->conflict, sizeof survey->conflict);
    for (unsigned c = 0; c < control; ++c) {
        size_t used = strlen(survey->conflict);
        snprintf(survey->conflict + used, sizeof survey->conflict - used, "%s%s", c == 0 ? ": " : ", ",
                 actionName(controls[c]));
    }
}

} // namespace

bool surveyActionsTable(SLHandle* h, int group, ActionsTableSurvey* survey)
{
    *survey = ActionsTableSurvey{};
    uint32_t own = MyComponentId();
    if (own == 0 || SLListGroup(h, own, static_cast<uint32_t>(group)) != 0)
        return false;
    int savedGroup = moxActionTableGroup;
    // The global is set to `group` only for the read, and restored so the carry-over's own setting
    // is unchanged.
    moxActionTableGroup = group;
    ActionRow* first = GetNewActionRow();
    if (first != nullptr)
        ReadMOXActionsTable(h, first);
    moxActionTableGroup = savedGroup;
    // A first row that cannot be read leaves the first record without keys.
    for (ActionRow* row = first; row != nullptr && row->keyList != nullptr; row = row->next) {
        ++survey->rows;
        surveyRow(*row, survey);
    }
    DeleteActionTable(first);
    return true;
}

void actionLogStartupCheck(void)
{
    if (bActionLog == 0)
        return;
    SLHandle* h = SLCreateHandle(0);
    if (h == nullptr)
        return;
    // The rows are surveyed only when no server is set. A group that cannot be listed adds 0, and
    // each survey starts from zero.
    char server[EMAIL_SERVER_SIZE] = {};
    unsigned rows = 0;
    if (!emailServerSet(h, server, sizeof server)) {
        ActionsTableSurvey survey;
        for (int group : {10, 4})
            rows += surveyActionsTable(h, group, &survey) ? survey.email : 0;
    }
    SLDestroyHandle(h);
    if (rows != 0)
        moxLog(LOG_NOTICE,
               "mox action: warning: %u actions-table rows ask for e-mail but no SMTP server is set "
               "(baseboard group 1012, attribute 1)\n",
               rows);
}
