// Alerts into Alertmanager: the sender that the event worker hands its alerts
// to, and that keeps them open, re-sends, ends and stores them.
//
// The sender is a thread of its own with a bounded queue: fleetSubmit copies
// the alert and returns at once. Every peer is sent to concurrently (libcurl's
// multi interface), each request with a connect and a total deadline; a peer
// that is down or hung is retried with back-off while its alerts are open and
// holds no other peer. An alert stays open until an event of severity OK of
// the same component, group and row ends it, or until the hold after its
// last occurrence; open alerts are re-sent every minute, and kept across a
// restart in the state file.
#pragma once

#include <cstdint>

#include "fleet/alert.h"
#include "os/uxaction.h"

// "/var/lib/mox/alerts.json": the alerts open, or ended but not yet taken by
// every peer. The daemon's own state, apart from the provider's database.
extern const char* const FleetStateFile;

struct FleetTiming {
    unsigned resendMs = 60000; // an open alert is sent again this often
    unsigned connectMs = 2000; // deadlines of one request
    unsigned totalMs = 5000;
    unsigned firstRetryMs = 1000; // back-off of a peer that failed, doubled
    unsigned lastRetryMs = 30000; // up to this
};

// Starts the sender for the peers of `settings` (alertmanagers,
// alertHoldSeconds, credentialsFile), with the alerts of the state file sent
// again. A peer whose URL is not usable and a credentials file that is
// refused are logged and left out. 0 when the sender runs or no peer is set;
// EINVAL when no peer is usable; else the error of starting it.
int fleetStart(const MoxFleetSettings& settings);
int fleetStartWith(const MoxFleetSettings& settings, const char* statePath, const FleetTiming& timing);
// Hands one event's alert to the sender; never waits (a full queue drops its
// oldest alert, counted as dropped alerts). Nothing when the sender does not run.
void fleetSubmit(const FleetAlert& alert) noexcept;
// Stops the sender and writes the state file (tests and an orderly end).
void fleetStop(void);
