/*
 * Builds one Alertmanager alert for an event out of its names, its log line and its e-mail body.
 * The alert is then either handed to fleetSubmit or, with an explanation, told line by line.
 * Nothing is built when no peer is configured or the event's names cannot be had.
 */
#include "actions/fleetalert.h"

#include <chrono>

#include "email/email.h"
#include "fleet/fleet.h"
#include "notify/notify.h"
#include "os/uxaction.h"
#include "sl/slhandle.h"
#include "smtp/smtp.h"

namespace {

// An event of this severity marks its alert as ended.
constexpr uint32_t severityOk = 0x04;

} // namespace

void fleetAlertOfEvent(SLHandle* indication, EventRecord* record, const Explanation* explain)
{
    // Without a peer nothing is made: the texts cost DMI commands.
    EventNames names;
    if (moxFleetSettings.alertmanagers.empty() || !eventNames(indication, record, &names))
        return;
    char line[200] = "";
    int priority;
    // A log line that cannot be made leaves the alert's text empty, and the alert is still sent.
    if (!eventLogLine(indication, record, line, &priority))
        line[0] = '\0';
    char host[MOX_HOST_NAME_SIZE] = "";
    moxHostName(host);
    char body[EMAIL_BODY_SIZE] = "";
    // Without a handle the body stays empty.
    if (SLHandle* handle = SLCreateHandle(0)) {
        emailBody(handle, host, record, body);
        SLDestroyHandle(handle);
    }
    bool vendor = record->eventKind == EVENT_VENDOR;
    // A vendor event takes its label from errorValue: 0 gives info, 1 gives warning, 2 or more
    // gives critical.
    const char* severity = !vendor                 ? fleetSeverityLabel(record->severity)
                           : names.errorValue >= 2 ? "critical"
                           : names.errorValue == 1 ? "warning"
                                                   : "info";
    // Start time in milliseconds since the epoch.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    FleetAlert alert{names.state, severity,  host, names.component,
                     names.group, names.row, line, body,
                     now,         vendor ? names.errorValue == 0 : record->severity == severityOk};
    if (explain == nullptr) {
        fleetSubmit(alert);
        return;
    }
    for (const std::string& text : fleetExplainLines(alert))
        explainLine(explain, "%s", text.c_str());
}
