// Start-up registration against provider databases of 1, 20 and 100
// components: wall time of RegisterWithSL and the DMI commands it issued.
// Plain timed driver; prints one table. It registers as the daemon does.
//   registration_bench [largest database (100 components)] [repeats (5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/registration.h"
#include "dmisp/dmisp.h"
#include "mif/mif.h"
#include "sl/sl.h"

namespace {

// A small component with an event-generation group and a three-row table.
std::string componentText(int i)
{
    std::string n = std::to_string(i);
    return "start component\n    name = \"Bench Component " + n +
           "\"\n    description = \"bench\"\n"
           "    start group\n        name = \"Events\"\n        class = \"EventGeneration|Bench|001\"\n"
           "        id = 2\n        start attribute\n            name = \"Event Type\"\n            id = 1\n"
           "            type = integer\n            access = read-only\n            value = 1\n"
           "        end attribute\n    end group\n"
           "    start group\n        name = \"Probes\"\n        class = \"Bench|Probe|001\"\n        id = 3\n"
           "        key = 1\n        start attribute\n            name = \"Index\"\n            id = 1\n"
           "            type = integer\n            access = read-only\n            value = 0\n"
           "        end attribute\n    end group\n"
           "    start table\n        name = \"Probes\"\n        class = \"Bench|Probe|001\"\n        id = 3\n"
           "        { 1 }\n        { 2 }\n        { 3 }\n    end table\nend component\n";
}

// Times one RegisterWithSL call in milliseconds and reports through `commands` how many provider
// commands it issued. A failed registration ends the program with status 1.
double registerOnce(uint64_t* commands)
{
    // The count is the difference of the provider's running total, e.g. 1040 before and 1100 after
    // gives 60.
    uint64_t before = dmisp::commandsReceived();
    auto start = std::chrono::steady_clock::now();
    int rc = RegisterWithSL();
    // The end time is taken before unregistering, so only registration is timed.
    auto end = std::chrono::steady_clock::now();
    *commands = dmisp::commandsReceived() - before;
    if (rc != 0) {
        fprintf(stderr, "RegisterWithSL failed with %d\n", rc);
        exit(1);
    }
    // Unregistering lets every later call register afresh against the same database.
    UnregisterWithSL();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::atoi(argv[1]) : 100;
    // At least one repeat, so times[0] and times[repeats / 2] always exist.
    const int repeats = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    SLInitialize();
    setenv("UXDMIPATH", MOX_SOURCE_DIR "/mifs", 1);
    char pattern[] = "/tmp/moxbenchXXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::string dir = pattern;
    printf("%-11s %-26s %12s %12s %10s\n", "components", "start", "median ms", "min ms", "commands");
    // Size 1 always runs; larger sizes stop at the first above `largest`, e.g. largest 20 runs 1
    // and 20 and skips 100.
    for (int count : {1, 20, 100}) {
        if (count > largest && count != 1)
            break;
        // Each size gets a database of its own under the scratch directory.
        std::string db = dir + "/db" + std::to_string(count);
        std::string error;
        if (dmisp::reset(db, false, &error) != 0) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // The baseboard (supported) and count - 1 other components.
        if (dmisp::install(MOX_SOURCE_DIR "/mifs/baseboard.mif", &error) == 0) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        for (int i = 1; i < count; ++i)
            dmisp::installText(componentText(i), "bench.mif");

        // The first registration is reported apart, its single time filling both the median and
        // min columns.
        uint64_t firstCommands = 0;
        double first = registerOnce(&firstCommands);
        printf("%-11d %-26s %12.2f %12.2f %10llu\n", count, "first (installs mox.mif)", first, first,
               static_cast<unsigned long long>(firstCommands));

        std::vector<double> times(static_cast<size_t>(repeats));
        uint64_t commands = 0;
        // `commands` is overwritten on each repeat, so the row shows the last repeat's count.
        for (double& t : times)
            t = registerOnce(&commands);
        std::sort(times.begin(), times.end());
        // Median is the sorted time at index repeats / 2: the third of 5, the upper middle (index
        // 2) of 4.
        printf("%-11d %-26s %12.2f %12.2f %10llu\n", count, "later (own MIF current)", times[repeats / 2], times[0],
               static_cast<unsigned long long>(commands));
    }
    dmisp::shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
