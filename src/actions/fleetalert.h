// The Alertmanager alert of an event whose actions-table row matched and is
// enabled, made of the texts the event is told by elsewhere: its log line's
// names and text, and the e-mail's body.
#pragma once

#include "event/eventrecord.h"
#include "event/explanation.h"
#include "sl/sltypes.h"

// Hands the event's alert to the fleet's sender, or with an explanation
// tells it and sends nothing. Nothing when no Alertmanager peer is set.
// Labels: alertname (the event type's text, for a vendor event its error
// state's name), severity (critical for Critical and Non-Recoverable, warning
// for Non-Critical, info otherwise; a vendor event's error state 1 is a
// warning, 2 and above critical), instance (the host name), component, group
// and row as the log line names them. An event of severity OK, or a vendor
// event in error state 0, ends the alerts of its component, group and row.
void fleetAlertOfEvent(SLHandle* indication, EventRecord* record, const Explanation* explain);
