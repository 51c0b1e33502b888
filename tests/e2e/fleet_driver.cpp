// Drives the fleet sender and the metrics writer for the real-engine tests.
//   fleet_driver STATE HOLD_S RESEND_MS METRICS|- URL...
// Reads commands from standard input, one a line, fields separated by "|":
//   a|ALERTNAME|SEVERITY|COMPONENT|GROUP|ROW   an alert (instance "testhost")
//   o|COMPONENT|GROUP|ROW                      an event of severity OK
//   e                                          a critical standard event counted
//   q                                          stop (the state file is written)
//   fleet_driver --check METRICS CREDENTIALS|- URL...   prints the lines of fleetCheck
// Prints "started RC", "submitted MICROSECONDS" (the time fleetSubmit took)
// and "log PRIORITY TEXT" for every line the modules log.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "fleet/fleet.h"
#include "fleet/peers.h"
#include "metrics/metrics.h"

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    moxSetLogHook([](int priority, const char* text) { printf("log %d %s", priority, text), fflush(stdout); });
    MoxFleetSettings settings;
    if (std::string(argv[1]) == "--check") {
        settings.metricsFile = argv[2];
        settings.credentialsFile = std::string(argv[3]) == "-" ? "" : argv[3];
        settings.alertmanagers.assign(argv + 4, argv + argc);
        fleetCheck(settings, [](void*, const char* level, const char* text) { printf("%s %s\n", level, text); }, nullptr);
        return 0;
    }
    settings.alertHoldSeconds = static_cast<uint32_t>(atoi(argv[2]));
    settings.alertmanagers.assign(argv + 5, argv + argc);
    FleetTiming timing;
    timing.resendMs = static_cast<unsigned>(atoi(argv[3]));
    if (std::string(argv[4]) != "-")
        moxMetricsStart(argv[4]);
    printf("started %d\n", fleetStartWith(settings, argv[1], timing)), fflush(stdout);
    for (std::string line; std::getline(std::cin, line) && line != "q";) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            f.push_back(field);
        f.resize(6);
        std::string summary = "TYPE:" + f[1] + " ROW:" + f[5], description = "Check " + f[4] + "\nEvent Type:" + f[1];
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        FleetAlert alert{f[1].c_str(), f[2].c_str(), "testhost", f[3].c_str(), f[4].c_str(), f[5].c_str(),
                         summary.c_str(), description.c_str(), now, false};
        if (f[0] == "o")
            alert = FleetAlert{"", "", "testhost", f[1].c_str(), f[2].c_str(), f[3].c_str(), "", "", now, true};
        if (f[0] == "e") {
            moxMetricEvent(METRIC_STANDARD, METRIC_CRITICAL);
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        fleetSubmit(alert);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        printf("submitted %lld\n", static_cast<long long>(took.count())), fflush(stdout);
    }
    fleetStop();
    moxMetricsStop();
    printf("stopped\n");
    return 0;
}
