/*
 * Checks the action dispatcher, the system-control wrappers, event logging and the OS services
 * under controlled hooks. Each test swaps in a handler table or a log, sleep or shutdown hook,
 * records what reaches it in the file-scope containers and counters, and puts the default back
 * before it ends. MoxActionCapabilityWord, bNotificationOnly and bActionLog are globals shared
 * with the code under test, so tests that change them reset them for the tests that follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "actionlog/actionlog.h"
#include "actions/actions.h"
#include "base/log.h"
#include "base/sleep.h"
#include "base/strcase.h"
#include "control/sysaction.h"
#include "notify/notify.h"
#include "os/uxaction.h"
#include "simdriver.h"

namespace {

// Filled by the Dispatch test's handlers with one code and a space per call, so it shows both
// which handlers ran and in what order.
std::string calls;
// Priority and text of each line caught by a log hook; cleared before each capture.
std::vector<std::pair<int, std::string>> lines;
int shutDowns = 0;
std::vector<unsigned> sleeps;

TEST(Dispatch, RunOrderSwitchPositionsAndFirstMatch)
{
    std::string order;
    for (const ActionOrder* e = ActionID; e->code != 0; ++e)
        order += std::to_string(e->code) + "@" + std::to_string(e->position) + " ";
    // Table order is the run order, not position order: 8 comes before 7, and no entry has
    // position 10.
    EXPECT_EQ(order, "8@1 7@0 9@2 10@3 16@9 20@13 19@12 21@14 22@15 11@4 12@5 13@6 14@7 15@8 18@11 ");
    // Two entries share code 8 so the test shows that only the first is taken; each comma
    // expression appends and then returns 0.
    static const ActionEntry table[] = {{8, [](SLHandle*, EventRecord*) { return calls += "8 ", 0; }},
                                        {8, [](SLHandle*, EventRecord*) { return calls += "second ", 0; }},
                                        {20, [](SLHandle*, EventRecord*) { return calls += "20 ", 0; }}, {0, nullptr}};
    // Returns the table it replaces, which is restored once the calls are made.
    const ActionEntry* saved = actionsSetHandlers(table);
    EventRecord record{};
    // Switched off; first match only; any non-zero switch; the alert name is no action.
    for (auto [code, position] : {std::pair{8u, 0u}, {8u, 1u}, {20u, 5u}, {17u, 1u}})
        DoAction(code, position, nullptr, &record);
    actionsSetHandlers(saved);
    // Traced: (8,0) runs nothing, (8,1) runs only the first code-8 entry, (20,5) runs 20, and 17
    // has no entry.
    EXPECT_EQ(calls, "8 20 ");
}

using SystemActions = SimDriverTest;

// Each wrapper asks for its own capability bit, then passes its code and delay
// on; `word` holds that bit and whatever the code needs below.
TEST_F(SystemActions, CapabilityCodeAndDelayOfEachWrapper)
{
    // Expected driver log of the two wrappers that arm the watchdog; only the action name between
    // the two parts differs.
    const std::string armed = "watchdog set: use 0x04 action ", started = " countdown 1; watchdog started: countdown 1; ";
    // effect is the driver log the allowed run must leave, and shutDowns is how many times that
    // run must call the shutdown function.
    struct Row { const char* name; ActionHandler handler; uint32_t bit, word; std::string effect; int shutDowns; } rows[] = {
        {"shutdownOS", shutdownOS, 0x08, 0x08, "", 1},
        {"shutdownAndPowerOff", shutdownAndPowerOff, 0x40, 0xC0, "shutdown code 2 delay 400; ", 1},
        {"shutdownAndresetsystem", shutdownAndresetsystem, 0x10, 0x30, "shutdown code 1 delay 400; ", 1},
        {"powerOff", powerOff, 0x01, 0x01, armed + "power down" + started, 0},
        {"resetSystem", resetSystem, 0x02, 0x02, armed + "hard reset" + started, 0},
        {"issueNMI", issueNMI, 0x04, 0x04, "chassis control: nmi; ", 0}};
    moxSetShutDownFunction([] { return ++shutDowns, -1; }), moxSetSleepHook([](unsigned) {});
    for (const Row& row : rows) {
        for (int run = 0; run < 3; ++run) { // allowed; its bit missing; notifications only
            // The fixture's SetUp is rerun so that actions() reports only this run.
            SetUp(), shutDowns = 0;
            // Run 1 sets every capability but the wrapper's own, e.g. 0x7FE for powerOff; run 2
            // allows everything and relies on bNotificationOnly alone to hold the wrapper back.
            MoxActionCapabilityWord = run == 1 ? 0x7FF & ~row.bit : run == 0 ? row.word : 0x7FF;
            bNotificationOnly = run == 2 ? 1 : 0;
            // Every wrapper returns 0, whether it acts, lacks its bit or is held back by
            // notifications-only mode.
            EXPECT_EQ(row.handler(nullptr, nullptr), 0);
            EXPECT_EQ(actions(), run == 0 ? row.effect : "") << row.name << " " << run;
            EXPECT_EQ(shutDowns, run == 0 ? row.shutDowns : 0) << row.name << " " << run;
        }
    }
    // Put back the default hooks, the full capability word and normal mode for later tests.
    moxSetShutDownFunction(nullptr), moxSetSleepHook(nullptr);
    MoxActionCapabilityWord = 0x7FF, bNotificationOnly = 0;
}

TEST(Notify, LogLinesAndPriorities)
{
    uint32_t key = 42;
    // keys has one key whose value points at 42; valueless has the same key with no value.
    SLKeyList keys{0, 1, {{1, 5, &key}}, nullptr}, valueless{0, 1, {{1, 5, nullptr}}, nullptr};
    const std::string standard = "TYPE:Warm COMPONENT:Unknown GROUP:Fan SEVERITY:Unknown ROW:",
                      rest = " SYSTEM:Unknown SUBSYSTEM:Unknown\n";
    // Severity picks the priority: 1, 2 and 4 give LOG_INFO, 8 gives LOG_WARNING, 16 and 32 give
    // LOG_ERR; an unknown kind logs at LOG_NOTICE.
    struct Row { uint32_t kind, severity; SLKeyList* keys; int priority; std::string line; } rows[] = {
        {EVENT_STANDARD, 1, nullptr, LOG_INFO, standard + "Not Applicable" + rest},
        {EVENT_STANDARD, 2, &keys, LOG_INFO, standard + "42" + rest}, // no row name: the first key
        {EVENT_STANDARD, 2, &valueless, LOG_INFO, ""}, // a key without a value is never read
        {EVENT_STANDARD, 4, nullptr, LOG_INFO, ""}, {EVENT_STANDARD, 8, nullptr, LOG_WARNING, ""},
        {EVENT_STANDARD, 16, nullptr, LOG_ERR, ""}, {EVENT_STANDARD, 32, nullptr, LOG_ERR, ""},
        {EVENT_UNKNOWN, 1, nullptr, LOG_NOTICE, "DMI Unknown Indication Unknown\n"}};
    moxSetLogHook([](int priority, const char* text) { lines.emplace_back(priority, text); });
    for (const Row& row : rows) {
        lines.clear();
        EventRecord record{};
        record.eventKind = row.kind, record.keyList = row.keys, record.severity = row.severity;
        record.groupName = "Fan", record.eventTypeText = "Warm";
        LogEvent(nullptr, &record);
        // An empty expected line stands for the standard line with Not Applicable as the row.
        const std::string line = row.line.empty() ? standard + "Not Applicable" + rest : row.line;
        // Exactly one line per event, at the row's priority.
        EXPECT_EQ(lines, (decltype(lines){{row.priority, line}})) << row.kind << " severity " << row.severity;
    }
    moxSetLogHook(nullptr);
}

TEST(OsServices, CaseInsensitiveComparisons)
{
    // Results are only -1, 0 or 1: a null string sorts below any string, even an empty one, two
    // nulls are equal, n of 0 compares nothing, and the byte 0xE9 sorts below 'a'.
    struct Row { const char *a, *b; int n, expected; } rows[] = { // n -1: stricmp
        {"ZOREK|error", "Zorek|Error", 11, 0}, {"EventGeneration", "EventGeneration|", 16, -1}, {"abc", "abd", 2, 0},
        {"abd", "ABC", 3, 1}, {"abc", "abcdef", -1, -1}, {"Same", "sAME", -1, 0}, {nullptr, "", -1, -1},
        {"", nullptr, -1, 1}, {nullptr, nullptr, -1, 0}, {"x", "y", 0, 0}, {"\xe9", "a", 1, -1}, {"a", "z", 1, -1}};
    for (const Row& r : rows)
        EXPECT_EQ(r.n < 0 ? stricmp(r.a, r.b) : strnicmp(r.a, r.b, r.n), r.expected)
            << (r.a ? r.a : "null") << " / " << (r.b ? r.b : "null") << " n=" << r.n;
}

// The action log's option follows the same rule; neither option switches the other.
TEST(OsServices, NotificationOnlyRule)
{
    // before seeds bNotificationOnly while bActionLog always starts at 0; after and actionLog are
    // the expected flags. A later line overrides an earlier one, and values such as off or no turn
    // an option off.
    struct Row { std::string content; uint32_t before, after, actionLog = 0; } rows[] = {
        {"NotificationOnly = TRUE\n", 0, 1}, {"notificationonly=false\n", 1, 0}, {"other = true\n", 0, 0},
        {"# notificationonly = true\n", 0, 0}, {"   # notificationonly = true\n", 0, 1}, // '#' only in column 1
        {"notificationonly = true\nnotificationonly = false\n", 0, 0}, {"notificationonly = false\nother\n", 1, 0},
        {std::string(490, 'x') + "notificationonly = true\n", 0, 0}, // split over two pieces
        {std::string(600, 'y') + " notificationonly true\n", 0, 1},
        {"notificationonly = true\nActionLog = TRUE\nnotificationonly = off\n", 0, 0, 1},
        {"actionlog = true\nactionlog = no\nnotificationonly = true\n", 0, 1, 0}, {"#actionlog = true\n", 0, 0, 0},
    };
    const std::string path = "/tmp/moxcfg" + std::to_string(getpid());
    for (const Row& row : rows) {
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is read.
        std::ofstream(path) << row.content;
        bNotificationOnly = row.before, bActionLog = 0;
        EXPECT_EQ(processCfgFile(path.c_str()), 1);
        EXPECT_EQ(std::make_pair(bNotificationOnly, bActionLog), std::make_pair(row.after, row.actionLog))
            << row.content;
    }
    unlink(path.c_str());
    // A missing file returns 0 instead of 1.
    EXPECT_EQ(processCfgFile(path.c_str()), 0);
    bNotificationOnly = bActionLog = 0;
}

TEST(OsServices, DelaySleepsWholeSecondsAtLeastOne)
{
    moxSetSleepHook([](unsigned ms) { sleeps.push_back(ms); });
    for (int32_t ms : {3000, 2999, 999, 0, -5, 40000})
        MoxDelay(ms);
    moxSetSleepHook(nullptr);
    // Rounded down to whole seconds with a floor of one: 2999 gives 2000, while 999, 0 and -5 each
    // give 1000.
    EXPECT_EQ(sleeps, (std::vector<unsigned>{3000, 2000, 1000, 1000, 1000, 40000}));
    const auto start = std::chrono::steady_clock::now(); // a real sleep keeps its sub-second part
    moxSleepMs(50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(OsServices, ShutdownExecutesInitZeroWithNoBlockedSignals)
{
    // /bin/sh started as "init" "0" runs the script "0" of its working directory,
    // which records its command line and blocked signals with builtins only.
    char pattern[] = "/tmp/moxinitXXXXXX";
    const std::string dir = mkdtemp(pattern);
    // The script reads SigBlk from its own status file, writes its argv with NULs turned into
    // spaces, then appends the mask after a slash.
    std::ofstream(dir + "/0") << "while read key value; do case $key in SigBlk:) b=$value;; esac; done < /proc/$$/status\n"
                                 "tr '\\000' ' ' < /proc/$$/cmdline > record\necho \"/$b\" >> record\n";
    sigset_t all;
    sigfillset(&all);
    // The child blocks every signal first, so an all-zero mask in the record shows the mask is
    // cleared before exec; if any call returns, the child exits at once.
    if (fork() == 0)
        _exit(pthread_sigmask(SIG_SETMASK, &all, nullptr) + chdir(dir.c_str()) + shutDownOsWith("/bin/sh") + 99);
    int status = 0;
    wait(&status);
    std::ifstream in(dir + "/record");
    // status is printed only to explain a failure.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "init 0 /0000000000000000\n") << status;
    moxSetLogHook([](int priority, const char* t) { lines.emplace_back(priority, t); }), lines.clear();
    // A path that cannot be executed returns -1 and logs one error line naming it, with the
    // system's error text.
    EXPECT_EQ(shutDownOsWith("/nonexistent/init"), -1);
    moxSetLogHook(nullptr);
    EXPECT_EQ(lines, (decltype(lines){{LOG_ERR, "MOX - cannot execute /nonexistent/init for the OS shutdown: No such "
                                                "file or directory\n"}}));
}

} // namespace
