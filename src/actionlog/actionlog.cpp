/*
 * Writes action-log lines at LOG_NOTICE through moxLog, each only when bActionLog is nonzero:
 * system-control actions ordered or skipped, e-mail alert outcomes, and alerts with no SMTP
 * server. Each *Line function formats the text into a caller's buffer, and the matching logging
 * function calls it and logs the result. For an alert, smtpSendObserved runs with recordFailure as
 * observer, which keeps the failing step in an EmailOutcome on the caller's stack. Event names
 * pass through smtpSanitize, and server names through smtpCopySanitized, before they reach the
 * log.
 */
#include "actionlog/actionlog.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "base/log.h"
#include "os/uxaction.h"

// Codes not listed here get the generic name; for example, code 4 returns "system-control action".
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

// The failing SMTP step, with its message copied into storage this struct owns.
struct EmailOutcome {
    bool failed = false;
    SmtpStep step{};
    char message[256] = {};
};

// Steps with errorClass 0 are ignored. Each failing step overwrites the previous one, so the last
// failure is kept. The copy is cut to 255 characters, which leaves room for the terminator.
// step.message is then pointed at that copy.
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

} // namespace

// A null or zero-size out writes nothing. A null record or null name falls back to the "Unknown"
// texts. snprintf cuts the name to size - 1 characters before it is sanitized.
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

void actionLogSystemControlLine(uint32_t controlCode, const EventRecord* record, bool skipped, char* out,
                                size_t size)
{
    // At 400 bytes, the event name always fits inside the 600-byte line with its prefix.
    char event[400];
    actionLogEventName(record, event, sizeof event);
    if (skipped)
        snprintf(out, size, "mox action: %s skipped for %s: notifications only", systemControlName(controlCode), event);
    else
        snprintf(out, size, "mox action: %s ordered for %s", systemControlName(controlCode), event);
}

void actionLogSystemControl(uint32_t controlCode, const EventRecord* record, bool skipped)
{
    if (bActionLog == 0)
        return;
    char line[600];
    actionLogSystemControlLine(controlCode, record, skipped, line, sizeof line);
    moxLog(LOG_NOTICE, "%s\n", line);
}

void actionLogDeliveredLine(const char* eventName, const char* server, char* out, size_t size)
{
    char clean[EMAIL_SERVER_SIZE];
    // At most EMAIL_SERVER_SIZE - 1 characters are copied, sanitized; a null server is passed
    // through unchanged.
    smtpCopySanitized(clean, sizeof clean, server, EMAIL_SERVER_SIZE - 1);
    snprintf(out, size, "mox action: e-mail alert for %s delivered to server[%s]",
             eventName != nullptr ? eventName : "", clean);
}

void actionLogNoServerLine(const EventRecord* record, char* out, size_t size)
{
    char event[400];
    actionLogEventName(record, event, sizeof event);
    snprintf(out, size, "mox action: e-mail alert for %s not sent: no SMTP server is set", event);
}

int actionLogSendEmail(EmailConfig* config, const char* eventName)
{
    // With the log off, the alert is sent without an observer and nothing is logged.
    if (bActionLog == 0)
        return _MoxSendEmail(config);
    EmailOutcome outcome;
    int result = smtpSendObserved(config, recordFailure, &outcome);
    const char* event = eventName != nullptr ? eventName : "";
    char line[700];
    // The delivered line is built before the result is checked, but it is logged only when result
    // is 1.
    actionLogDeliveredLine(event, config != nullptr ? config->server : nullptr, line, sizeof line);
    // Three cases: delivered, a failure the observer caught with its step, or a failure with no
    // step reported.
    if (result == 1)
        moxLog(LOG_NOTICE, "%s\n", line);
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
    char line[600];
    actionLogNoServerLine(record, line, sizeof line);
    moxLog(LOG_NOTICE, "%s\n", line);
}
