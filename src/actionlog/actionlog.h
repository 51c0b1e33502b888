// The action log: with "actionlog = true" in the configuration file, one
// system-log line at LOG_NOTICE for every system-control action an event
// ordered or that notifications-only skipped, for every e-mail outcome, and
// once at start-up a warning when actions rows ask for e-mail but no SMTP
// server is set. Off by default: then none of these lines is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/eventrecord.h"
#include "smtp/smtp.h"

// A system-control action (the management controller's action code) that an
// event ordered, or that notifications-only skipped.
void actionLogSystemControl(uint32_t controlCode, const EventRecord* record, bool skipped);
// Sends an alert composed for the event named `eventName` (as
// actionLogEventName names it) and logs its outcome. The same as
// _MoxSendEmail when the action log is off.
int actionLogSendEmail(EmailConfig* config, const char* eventName);
// An alert not sent because no SMTP server is set.
void actionLogNoServer(const EventRecord* record);

// The lines above without their line end, for an explanation of what would
// be logged: a system-control action, an alert delivered, no server set.
void actionLogSystemControlLine(uint32_t controlCode, const EventRecord* record, bool skipped, char* out,
                                size_t size);
void actionLogDeliveredLine(const char* eventName, const char* server, char* out, size_t size);
void actionLogNoServerLine(const EventRecord* record, char* out, size_t size);

// The name of a system-control action code.
const char* systemControlName(uint32_t code);

// "event <group> of <component>", control bytes as blanks, cut to fit out.
void actionLogEventName(const EventRecord* record, char* out, size_t size);
