// An alert as Alertmanager takes it, and the texts made of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the event worker hands over for one event. The texts are the caller's
// (any bytes, null for none) and are copied; nothing is kept after the call.
struct FleetAlert {
    // Labels; job is always "mox". A null or empty text becomes "Unknown".
    const char* alertname; // the event type's text, or the vendor state's name
    const char* severity; // "critical", "warning" or "info" (fleetSeverityLabel)
    const char* instance; // the host name
    const char* component;
    const char* group;
    const char* row;
    // Annotations.
    const char* summary; // the system-log line
    const char* description; // the e-mail's body text
    int64_t handledMs; // when the worker handled the event, ms since the Unix epoch
    // An event of severity OK: it ends every open alert of the same component,
    // group and row, and is not an alert itself.
    bool resolved;
};

// The severity label of a DMI severity: critical (Critical, Non-Recoverable),
// warning (Non-Critical), info otherwise.
const char* fleetSeverityLabel(uint32_t dmiSeverity);

// What the alert of an event is, as text lines for mox --explain: its labels,
// annotations and times, or for an event of severity OK what it ends.
// Empty only when memory ran out.
std::vector<std::string> fleetExplainLines(const FleetAlert& alert) noexcept;

// What follows serves the sender and its tests; it may throw std::bad_alloc,
// which the sender catches.

// An alert as the sender keeps it: every text valid UTF-8.
struct FleetEntry {
    std::string alertname, severity, instance, component, group, row;
    std::string summary, description;
    int64_t startsMs = 0, lastSeenMs = 0;
    int64_t endsMs = 0; // 0 while open
};

// The entry of an alert: texts made valid UTF-8 (a byte that is no part of a
// UTF-8 character becomes U+FFFD), "Unknown" for a missing label.
FleetEntry fleetEntryOf(const FleetAlert& alert);
// Whether two entries name the same alert (the same labels).
bool fleetSameAlert(const FleetEntry& a, const FleetEntry& b);
// "2026-12-07T08:27:47.637Z"
std::string fleetTimeText(int64_t ms);
// The body of POST /api/v2/alerts: a JSON array of the entries, with endsAt
// for an ended one.
std::string fleetAlertsJson(const std::vector<const FleetEntry*>& entries);
// The alert state file: its text, and the entries read back from one. A text
// that is not exactly what fleetStateJson writes (torn, edited, hostile)
// gives false with the reason, and no entry.
std::string fleetStateJson(const std::vector<FleetEntry>& entries);
bool fleetStateRead(const std::string& text, std::vector<FleetEntry>& entries, std::string& reason);
