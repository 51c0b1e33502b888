/*
 * Logs action outcomes at LOG_NOTICE when bActionLog is set, and surveys actions tables to check
 * them at start-up. surveyActionsTable switches the global moxActionTableGroup to the group being
 * read, runs ReadMOXActionsTable, then restores it. It then folds each row into an
 * ActionsTableSurvey through surveyRow. actionLogStartupCheck runs that survey for groups 10 and
 * 4, but only when emailServerSet reports no server. It then warns with the number of enabled rows
 * that ask for e-mail. E-mail sending goes through smtpSendObserved, with recordFailure capturing
 * the last failing step.
 */
#include "actions/actionlog.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <syslog.h>

#include "actions/actions.h"
#include "base/log.h"
#include "email/email.h"
#include "event/explanation.h"
#include "mif/format.h"
#include "mif/mif.h"
#include "os/uxaction.h"
#include "sl/sl.h"
#include "sl/slhandle.h"
#include "sl/slkey.h"

namespace {

// Attribute ids matched against a row's pairs in surveyRow; a nonzero value counts as on.
constexpr uint32_t emailSwitch = 20;
constexpr uint32_t enableFlag = 30;
constexpr uint32_t logSwitch = 9;

} // namespace

const char* systemControlName(uint32_t code)
{
    switch (code) {
    case 1:
        return "reset";
    case 2:
        return "power off";
    case 3:
        return "operating-system shutdown";
    case 6:
        return "shutdown and reset";
    case 7:
        return "shutdown and power off";
    case 8:
        return "NMI";
    default:
        return "system-control action";
    }
}

namespace {

struct EmailOutcome {
    bool failed = false;
    SmtpStep step{};
    char message[256] = {};
};

// Ignores steps with errorClass 0. Otherwise it keeps the latest failing step and points its
// message at a sanitized copy, at most 255 characters, held in the outcome.
void recordFailure(void* context, const SmtpStep& step)
{
    auto* outcome = static_cast<EmailOutcome*>(context);
    if (step.errorClass == 0)
        return;
    outcome->failed = true;
    outcome->step = step;
    smtpCopySanitized(outcome->message, sizeof outcome->message, step.message, sizeof outcome->message - 1);
    outcome->step.message = outcome->message;
}

// A row without an enable pair counts as enabled. When enable appears twice, the last pair wins;
// for e-mail and log, any pair that is on is enough. Up to six system-control ids are kept. A
// disabled row changes nothing here. Example: an enabled row with two system-control ids on adds 1
// to enabled and control. Raising conflicting from 0 to 1, it writes "<keys>: <first>, <second>".
void surveyRow(const ActionRow& row, ActionsTableSurvey* survey)
{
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
    // Names are appended after the key text; snprintf truncates once the buffer is full, and later
    // names then add nothing.
    explainKeys(row.keyList, survey->conflict, sizeof survey->conflict);
    for (unsigned c = 0; c < control; ++c) {
        size_t used = strlen(survey->conflict);
        snprintf(survey->conflict + used, sizeof survey->conflict - used, "%s%s", c == 0 ? ": " : ", ",
                 actionName(controls[c]));
    }
}

} // namespace

// Clears the survey first, so it reads as empty whenever false is returned. False means the own
// component id is 0 or SLListGroup fails. DeleteActionTable is called even when no row was
// allocated.
bool surveyActionsTable(SLHandle* h, int group, ActionsTableSurvey* survey)
{
    *survey = ActionsTableSurvey{};
    uint32_t own = MyComponentId();
    if (own == 0 || SLListGroup(h, own, static_cast<uint32_t>(group)) != 0)
        return false;
    int savedGroup = moxActionTableGroup;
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

void actionLogEventName(const EventRecord* record, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    const char* group = record != nullptr && record->groupName != nullptr ? record->groupName : "Unknown Group";
    const char* component =
        record != nullptr && record->componentName != nullptr ? record->componentName : "Unknown Component";
    snprintf(out, size, "event %s of %s", group, component);
    smtpSanitize(out);
}

void actionLogSystemControl(uint32_t controlCode, const EventRecord* record, bool skipped)
{
    if (bActionLog == 0)
        return;
    char event[400];
    actionLogEventName(record, event, sizeof event);
    if (skipped)
        moxLog(LOG_NOTICE, "mox action: %s skipped for %s: notifications only\n", systemControlName(controlCode), event);
    else
        moxLog(LOG_NOTICE, "mox action: %s ordered for %s\n", systemControlName(controlCode), event);
}

// Builds the event name from the record itself and sanitizes the server name before logging. It
// returns the send result unchanged.
int actionLogSendEmail(EmailConfig* config, const EventRecord* record)
{
    if (bActionLog == 0)
        return _MoxSendEmail(config);
    EmailOutcome outcome;
    int result = smtpSendObserved(config, recordFailure, &outcome);
    char event[400];
    actionLogEventName(record, event, sizeof event);
    char server[EMAIL_SERVER_SIZE];
    smtpCopySanitized(server, sizeof server, config != nullptr ? config->server : nullptr, EMAIL_SERVER_SIZE - 1);
    if (result == 1)
        moxLog(LOG_NOTICE, "mox action: e-mail alert for %s delivered to server[%s]\n", event, server);
    else if (outcome.failed)
        moxLog(LOG_NOTICE, "mox action: e-mail alert for %s failed in step %d (%s): %s\n", event, outcome.step.step,
               outcome.step.name, outcome.message);
    else
        moxLog(LOG_NOTICE, "mox action: e-mail alert for %s failed\n", event);
    return result;
}

void actionLogNoServer(const EventRecord* record)
{
    if (bActionLog == 0)
        return;
    char event[400];
    actionLogEventName(record, event, sizeof event);
    moxLog(LOG_NOTICE, "mox action: e-mail alert for %s not sent: no SMTP server is set\n", event);
}

void actionLogStartupCheck(void)
{
    if (bActionLog == 0)
        return;
    // Without a handle the check is skipped silently.
    SLHandle* h = SLCreateHandle(0);
    if (h == nullptr)
        return;
    char server[EMAIL_SERVER_SIZE] = {};
    unsigned rows = 0;
    // With a server set, rows stays 0 and nothing is logged.
    if (!emailServerSet(h, server, sizeof server)) {
        ActionsTableSurvey survey;
        // One survey object is reused, because surveyActionsTable resets it. A group that fails
        // adds 0; for example, 2 e-mail rows in group 10 and a failed group 4 give 2.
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
