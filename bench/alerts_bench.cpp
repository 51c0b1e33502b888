// Alert latency at idle: from a critical temperature raised at the provider
// to its alert being visible on both peers of a real Alertmanager cluster
// (two prometheus-alertmanager processes this program starts on free ports
// of 127.0.0.1), through the registered daemon's worker, matcher and the
// fleet's sender, in process with the substitute provider and the shipped
// MIFs. Between two alerts the temperature returns to normal, which ends the
// alert. Prints one table:
//   alert visible on both peers, median / p99 / max (ms), over N events GAP ms apart
//   one poll of both peers, median (ms): the resolution of the figures above
// Usage: alerts_bench [events (200)] [gap ms (200)]
// Exits 1 when Alertmanager is not installed or does not start, or an alert
// is not visible on both peers within 5 s; the test command runs it tiny
// (label bench). No timing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/events.h"
#include "daemon/registration.h"
#include "dmisp/dmisp.h"
#include "fleet/fleet.h"
#include "mif/mif.h"
#include "sl/sl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int freePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    return ntohs(a.sin_port);
}

size_t keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A GET on a handle that keeps its connection; the body, or "" on failure.
std::string get(CURL* easy, const std::string& url)
{
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2000L);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
        return std::string();
    return body;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    int alerts = argc > 1 ? atoi(argv[1]) : 200, gapMs = argc > 2 ? atoi(argv[2]) : 200;
    const char* program = "prometheus-alertmanager";
    if (system("command -v prometheus-alertmanager >/dev/null") != 0) {
        fprintf(stderr, "alerts_bench: FAILED: %s is not installed (scripts/setup.sh installs it)\n", program);
        return 1;
    }
    char pattern[] = "/tmp/moxalertsbench.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/am.yml") << "route:\n  receiver: \"null\"\nreceivers:\n  - name: \"null\"\n";
    const int ports[] = {freePort(), freePort(), freePort(), freePort()}; // web and cluster of each peer
    std::vector<pid_t> peers;
    std::vector<std::string> urls;
    for (int i = 0; i < 2; ++i) {
        std::string web = "127.0.0.1:" + std::to_string(ports[2 * i]), own = "127.0.0.1:" + std::to_string(ports[2 * i + 1]);
        std::string other = "127.0.0.1:" + std::to_string(ports[3 - 2 * i]);
        std::vector<std::string> args = {program, "--config.file=" + dir + "/am.yml",
                                         "--storage.path=" + dir + "/am" + std::to_string(i), "--web.listen-address=" + web,
                                         "--cluster.listen-address=" + own, "--cluster.advertise-address=" + own,
                                         "--cluster.peer=" + other, "--log.level=warn"};
        std::vector<char*> argvs;
        for (std::string& a : args)
            argvs.push_back(a.data());
        argvs.push_back(nullptr);
        // The peers' own lines go to a file of theirs in the scratch directory.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, (dir + "/am" + std::to_string(i) + ".log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        pid_t pid;
        if (posix_spawnp(&pid, program, &files, nullptr, argvs.data(), environ) == 0)
            peers.push_back(pid);
        posix_spawn_file_actions_destroy(&files);
        urls.push_back("http://" + web);
    }
    CURL* pollers[2] = {curl_easy_init(), curl_easy_init()};
    auto cleanUp = [&](int status) {
        fleetStop();
        for (pid_t pid : peers)
            kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
        for (CURL* c : pollers)
            curl_easy_cleanup(c);
        std::filesystem::remove_all(dir);
        return status;
    };
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 2; ++i)
        while (get(pollers[i], urls[i] + "/-/ready").empty())
            if (peers.size() < 2 || Clock::now() > deadline)
                return fprintf(stderr, "alerts_bench: FAILED: Alertmanager %s did not start\n", urls[i].c_str()),
                       cleanUp(1);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The daemon: registered with the substitute provider holding the shipped
    // baseboard, its own MIF installed at registration, the peers set.
    std::string error;
    uint32_t board = 0;
    if (dmisp::reset(dir + "/db", false, &error) != 0 ||
        (board = dmisp::install(MOX_SOURCE_DIR "/mifs/baseboard.mif", &error)) == 0)
        return fprintf(stderr, "alerts_bench: FAILED: %s\n", error.c_str()), cleanUp(1);
    setenv("UXDMIPATH", MOX_SOURCE_DIR "/mifs", 1);
    moxFleetSettings.alertmanagers = urls;
    SLInitialize();
    if (fleetStartWith(moxFleetSettings, (dir + "/alerts.json").c_str(), FleetTiming{}) != 0 ||
        RegisterWithSL() != 0 || CreateEventHandler() != 0)
        return fprintf(stderr, "alerts_bench: FAILED: the daemon did not start\n"), cleanUp(1);
    // The temperature of probe 1: critical (type 3, severity 16), or back to normal (type 1, severity OK).
    auto temperature = [board](const char* type, const char* severity) {
        dmisp::setValue(board, 20, 1, {}, type), dmisp::setValue(board, 20, 2, {}, severity);
        return dmisp::raiseEvent(board, {20, {}}, {2, {"1"}}) == 0;
    };
    const std::string filter = "/api/v2/alerts?filter=alertname%3D%22Temperature%20Critical%22";
    // Polls both peers until each shows `count` such alerts; false after 5 s.
    auto until = [&](size_t count, Clock::time_point start, std::vector<double>* polls) {
        bool seen[2] = {false, false};
        while (!(seen[0] && seen[1]) && Clock::now() - start < std::chrono::seconds(5)) {
            auto poll = Clock::now();
            for (int i = 0; i < 2; ++i)
                if (!seen[i]) {
                    nlohmann::json answer = nlohmann::json::parse(get(pollers[i], urls[i] + filter), nullptr, false);
                    seen[i] = answer.is_array() && answer.size() == count;
                }
            if (polls != nullptr)
                polls->push_back(std::chrono::duration<double, std::milli>(Clock::now() - poll).count());
        }
        return seen[0] && seen[1];
    };
    std::vector<double> latencies, polls;
    for (int n = 0; n < alerts; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        auto start = Clock::now();
        if (!temperature("3", "16") || !until(1, start, &polls))
            return fprintf(stderr, "alerts_bench: FAILED: alert %d not on both peers within 5 s\n", n), cleanUp(1);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!temperature("1", "4") || !until(0, Clock::now(), nullptr))
            return fprintf(stderr, "alerts_bench: FAILED: alert %d not ended within 5 s\n", n), cleanUp(1);
    }
    if (latencies.empty())
        return fprintf(stderr, "alerts_bench: FAILED: nothing measured\n"), cleanUp(1);
    printf("%-64s %10s  %s\n", "measure", "value", "unit");
    char label[128];
    snprintf(label, sizeof label, "alert visible on both peers, median (%zu events %d ms apart)", latencies.size(),
             gapMs);
    printf("%-64s %10.1f  ms\n", label, percentile(latencies, 0.5));
    printf("%-64s %10.1f  ms\n", "alert visible on both peers, p99", percentile(latencies, 0.99));
    printf("%-64s %10.1f  ms\n", "alert visible on both peers, max", percentile(latencies, 1.0));
    printf("%-64s %10.1f  ms\n", "one poll of both peers, median", percentile(polls, 0.5));
    DestroyEventHandler();
    UnregisterWithSL();
    SLCleanup();
    dmisp::shutdown();
    return cleanUp(0);
}
