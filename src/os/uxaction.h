// Operating-system services and the configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 1: notifications only, no system-control action is carried out.
extern uint32_t bNotificationOnly;
// 1: the action log is on (see the action log).
extern uint32_t bActionLog;

int MoxOsSpecificInit(void);
int MoxSemaphoreWait(void);
int MoxSemaphoreRelease(void);
// Sleeps whole seconds: milliseconds / 1000, at least 1.
void MoxDelay(int32_t milliseconds);
// Replaces the process with "/sbin/init 0"; returns only on failure.
int MoxShutDownOs(void);
int GetOSType(void);
// "/usr/local/ubo/bin/mox.cfg", the configuration file.
extern const char* const MoxConfigFile;
// Reads "/usr/local/ubo/bin/mox.cfg"; 1 when read, 0 when it cannot be opened.
int ProcessCfgOption(void);

// The fleet settings of mox.cfg. A setting line begins, in its first column,
// with one of the keys below (any letter case), then "=" (blanks may stand
// around it) and the value, taken as written up to the line's end, trailing
// blanks dropped:
//   alertmanager=URL             an Alertmanager peer's base URL (a line per peer)
//   alertmanager_hold=SECONDS    how long an alert stays open after its last event
//   alertmanager_credentials=PATH  the file with the peers' basic-authentication user
//   metrics_file=PATH            the node exporter's textfile to write
// The option rule above never reads a setting line, and a setting line that is
// longer than 498 bytes, or holds a NUL or control byte or a bad value, is
// ignored as a whole, with its reason in `refused`.
constexpr unsigned MoxMaxAlertmanagers = 8;
constexpr uint32_t MoxMaxAlertHoldSeconds = 30 * 24 * 3600;
struct MoxFleetSettings {
    std::vector<std::string> alertmanagers; // in the file's order
    uint32_t alertHoldSeconds = 3600;
    std::string credentialsFile; // empty: none
    std::string metricsFile;     // empty: no metrics file
    std::vector<std::string> refused; // one text per setting line ignored
};
// Set by ProcessCfgOption (the defaults when the file cannot be opened).
extern MoxFleetSettings moxFleetSettings;

// The same work on files of the caller's choosing.
int processCfgFile(const char* path);
int shutDownOsWith(const char* program);
