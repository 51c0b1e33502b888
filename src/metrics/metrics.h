// The daemon's counters and gauges, and the file that hands them to the node
// exporter's textfile collector.
//
// Any thread of any layer bumps them: every bump is a few atomic operations
// and never takes a lock or makes a system call other than waking the writer.
// The writer, a thread of its own, rewrites the file atomically at its start
// and at most once a second after a change.
#pragma once

#include <cstdint>
#include <string>

enum MetricKind : unsigned { METRIC_STANDARD, METRIC_VENDOR, METRIC_UNKNOWN, METRIC_KINDS };
// An event's severity class: critical (DMI Critical 0x10, Non-Recoverable
// 0x20), warning (Non-Critical 0x08), ok (OK 0x04, a return to normal), info
// (any other severity), none (an event that carries no severity).
enum MetricSeverity : unsigned {
    METRIC_CRITICAL,
    METRIC_WARNING,
    METRIC_OK,
    METRIC_INFO,
    METRIC_NONE,
    METRIC_SEVERITIES
};
// Work given up under a flood.
enum MetricDropped : unsigned {
    DROPPED_REPEATED_EVENTS,
    DROPPED_EVENTS,
    DROPPED_EMAILS,
    DROPPED_ALERTS,
    METRIC_DROPPED
};
// Alertmanager peers counted apart.
constexpr unsigned METRIC_PEERS = 8;

MetricSeverity moxSeverityClass(uint32_t dmiSeverity);

// One event handled by the worker; also sets the time of the last event.
void moxMetricEvent(MetricKind kind, MetricSeverity severity);
// One action of the dispatcher run (`code` 7 to 22, the action's code), and
// whether it failed; other codes are not counted.
void moxMetricAction(uint32_t code, bool failed);
void moxMetricEmail(bool sent);
void moxMetricDrop(MetricDropped what);
void moxMetricEventQueue(uint32_t length);
void moxMetricEmailQueue(uint32_t length);
// The slot of an Alertmanager peer, labelled with its URL (registered once
// per peer before alerts flow); -1 when all slots are taken.
int moxMetricPeer(const char* url);
void moxMetricAlerts(int peer, uint32_t sent, uint32_t failed);
void moxMetricAlertsWaiting(int peer, uint32_t waiting);

// Starts the writer of `path` (the start time is taken now); 0 on success,
// else the thread-creation error. A failing write is logged once, and its
// recovery once.
int moxMetricsStart(const char* path);
// Stops the writer after a last write (tests and an orderly end).
void moxMetricsStop(void);
// The file's text as the writer would write it now.
std::string moxMetricsText(void);
// Zeroes every counter and forgets the peers (tests).
void moxMetricsReset(void);
