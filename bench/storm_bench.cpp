// The protective duty on a bad day: the registered daemon's worker, matchers,
// actions and e-mail sender in process with the substitute provider, the
// shipped MIFs and the simulated management controller, while the SMTP relay
// is dead (its accept queue is full, as when the network to it is down).
// Prints one table:
//   reset delay behind N queued e-mail events: from the raise of a critical
//     temperature (its row asks for e-mail and a reset) to the reset's first
//     request at the controller, behind N fan failures raised just before it
//     (their row asks for e-mail)
//   resident memory and heap in use while a flood of fan failures is
//     delivered faster than the worker handles it, after 10,000 and after the
//     whole flood, and the reset delay of a critical temperature raised
//     halfway through it; what the daemon gave up, as it logged it
//   (under qemu's user-mode emulator the resident figure grows with every
//   thread ever started, as the SL library starts one per indication,
//   whatever the program frees: the heap figure is the daemon's own)
// Usage: storm_bench [N,N,... (10,100,1000)] [flood (100000)] [SMTP limit ms (8000)]
// It exits 1 when a reset never reached the controller or nothing was
// measured; the test command runs it with tiny sizes (label bench).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/sleep.h"
#include "daemon/events.h"
#include "daemon/registration.h"
#include "dmisp/dmisp.h"
#include "mif/mif.h"
#include "obx/obxapi.h"
#include "obxdrv/obxsim.h"
#include "sl/sl.h"
#include "smtp/smtp.h"

namespace {

using Clock = std::chrono::steady_clock;

const ObxOs simOs = {obxsimOpen, obxsimIoctl,
                     [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
                         return obxsimMmap(address, length, protection, flags, fd, static_cast<int64_t>(offset));
                     },
                     obxsimMunmap, obxsimClose};

std::mutex logMutex;
std::vector<std::string> dropLines;

void keepDropLines(int, const char* text)
{
    if (std::strstr(text, "dropped under a flood") != nullptr) {
        std::lock_guard<std::mutex> guard(logMutex);
        dropLines.emplace_back(text);
    }
}

long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A listener on 127.0.0.1 whose accept queue is full: a connection to it
// waits out the connect limit. Its port.
uint16_t deadRelay()
{
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t length = sizeof address;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 0) != 0)
        return 0;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&address), length);
    }
    return ntohs(address.sin_port);
}

uint32_t board = 0;

void raise(uint32_t group, const char* instanceGroup)
{
    if (dmisp::raiseEvent(board, {group, {}}, {static_cast<uint32_t>(std::atoi(instanceGroup)), {"1"}}) != 0) {
        std::fprintf(stderr, "raiseEvent failed\n");
        std::exit(1);
    }
}

unsigned resetsSeen()
{
    unsigned n = 0;
    for (const std::string& line : obxsimLog())
        n += line.rfind("watchdog set:", 0) == 0 ? 1 : 0;
    return n;
}

// Raises the critical temperature and returns the seconds until its reset's
// first request reaches the controller (watched from a thread of its own
// while `meanwhile` runs); -1 after two minutes without it.
double criticalResetDelay(const std::function<void()>& meanwhile = {})
{
    unsigned before = resetsSeen();
    auto started = Clock::now();
    std::atomic<double> delay{-1};
    std::thread watch([&] {
        while (resetsSeen() == before) {
            if (Clock::now() - started > std::chrono::minutes(2))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        delay = std::chrono::duration<double>(Clock::now() - started).count();
    });
    raise(20, "2");
    if (meanwhile)
        meanwhile();
    watch.join();
    return delay;
}

void waitIdle()
{
    while (eventsQueued() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<unsigned> sizes;
    std::stringstream list(argc > 1 ? argv[1] : "10,100,1000");
    for (std::string n; std::getline(list, n, ',');)
        sizes.push_back(static_cast<unsigned>(std::atoi(n.c_str())));
    unsigned flood = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 100000;
    unsigned limitMs = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 8000;

    char pattern[] = "/tmp/moxstormbenchXXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::string dir = pattern, error;
    if (dmisp::reset(dir + "/db", false, &error) != 0 ||
        (board = dmisp::install(MOX_SOURCE_DIR "/mifs/baseboard.mif", &error)) == 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    setenv("UXDMIPATH", MOX_SOURCE_DIR "/mifs", 1);
    uint16_t relay = deadRelay();
    // The baseboard's e-mail settings, a critical temperature whose row asks
    // for a reset too, and failed fans.
    dmisp::setValue(board, 1012, 1, {}, "127.0.0.1"), dmisp::setValue(board, 1012, 3, {}, "ops@example.org");
    dmisp::setValue(board, 20, 1, {}, "3"), dmisp::setValue(board, 20, 2, {}, "16");
    dmisp::setValue(board, 22, 1, {}, "3");
    smtpSetPort(relay), smtpSetLimitMs(limitMs);
    obxsimReset(), obxSetOs(&simOs);
    moxSetSleepHook([](unsigned) {}); // the reset's own 3 s wait: not what is measured here
    moxSetLogHook(keepDropLines);
    int savedErr = dup(2);
    if (FILE* quiet = std::freopen("/dev/null", "w", stderr)) // console lines and SMTP failures
        (void)quiet;
    SLInitialize();
    if (relay == 0 || RegisterWithSL() != 0 || CreateEventHandler() != 0) {
        dup2(savedErr, 2);
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    uint32_t own = MyComponentId();
    dmisp::setValue(own, 10, 15, {"1", "20", "3", "0", "0", "0", "2", "2"}, "1");

    std::vector<double> delays;
    for (unsigned n : sizes) {
        for (unsigned i = 0; i < n; ++i)
            raise(22, "4");
        delays.push_back(criticalResetDelay());
        waitIdle();
    }

    // The flood: fan failures as fast as the provider delivers them; a
    // critical temperature halfway.
    malloc_trim(0);
    long rss10k = 0, rssFlood = 0;
    size_t heap10k = 0, heapFlood = 0, heapBefore = mallinfo2().uordblks;
    auto flooding = [&](unsigned from, unsigned to) {
        for (unsigned i = from; i < to; ++i) {
            raise(22, "4");
            if (i % 1000 == 999)
                dmisp::waitIndicationsDelivered(60000); // the provider's own queue stays short
            if (i + 1 == 10000)
                rss10k = residentKb(), heap10k = mallinfo2().uordblks;
        }
    };
    flooding(0, flood / 2);
    double duringFlood = criticalResetDelay([&] { flooding(flood / 2, flood); });
    dmisp::waitIndicationsDelivered(60000);
    rssFlood = residentKb(), heapFlood = mallinfo2().uordblks;
    unsigned waiting = eventsQueued();
    waitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the worker reports what it gave up

    dup2(savedErr, 2);
    for (size_t i = 0; i < sizes.size(); ++i)
        std::printf("%-60s %10.1f\n", ("reset delay behind " + std::to_string(sizes[i]) + " e-mail events, s").c_str(),
                    delays[i]);
    if (flood >= 10000) {
        std::printf("%-60s %10ld\n", "resident KiB after 10,000 flooding indications", rss10k);
        std::printf("%-60s %10zd\n", "heap bytes in use after 10,000, over the start",
                    static_cast<ssize_t>(heap10k - heapBefore));
    }
    std::printf("%-60s %10ld\n", ("resident KiB after " + std::to_string(flood) + " flooding indications").c_str(),
                rssFlood);
    std::printf("%-60s %10zd\n", ("heap bytes in use after " + std::to_string(flood) + ", over the start").c_str(),
                static_cast<ssize_t>(heapFlood - heapBefore));
    std::printf("%-60s %10u\n", "indications waiting at the flood's end", waiting);
    std::printf("%-60s %10.1f\n", "reset delay of a critical event in the flood, s", duringFlood);
    for (const std::string& line : dropLines)
        std::printf("  %s", line.c_str());

    bool measured = duringFlood > 0 && std::all_of(delays.begin(), delays.end(), [](double d) { return d > 0; });
    if (!measured)
        std::fprintf(stderr, "a reset never reached the controller\n");
    std::fflush(stdout);
    std::_Exit(measured ? 0 : 1); // the sender may be in a dialogue with the dead relay
}
