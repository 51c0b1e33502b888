// The fleet's bytes: the settings rule of mox.cfg, an alert's JSON, the alert
// state file, the credentials file and peer URLs, the atomic file replacement
// against a hostile directory, and the metrics file as written.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>

#include "base/log.h"
#include "fleet/alert.h"
#include "fleet/peers.h"
#include "metrics/atomicfile.h"
#include "metrics/metrics.h"
#include "os/uxaction.h"

namespace {

// A scratch directory, removed when the program ends.
std::string tempDir()
{
    // The function-local static's destructor runs at program exit and removes every directory
    // handed out, so tests need not clean up.
    static struct Scratch {
        std::vector<std::string> dirs;
        ~Scratch() { std::for_each(dirs.begin(), dirs.end(), [](auto& d) { std::filesystem::remove_all(d); }); }
    } scratch;
    char pattern[] = "/tmp/moxfleet.XXXXXX";
    // mkdtemp fills in the XXXXXX of the local array in place, and the returned name is stored
    // before the array goes out of scope.
    return scratch.dirs.emplace_back(mkdtemp(pattern));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    // The temporary stream is flushed and closed at the end of this statement, so the chmod
    // applies to the finished file.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which lets the polling in the metrics
    // test retry until the file appears.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Settings, OldRuleHoldsAndSettingLinesStandApart)
{
    const std::string dir = tempDir(), path = dir + "/mox.cfg", x498(498, 'x'), url = "alertmanager=http://h/";
    std::string nine;
    for (int i = 1; i <= 9; ++i)
        nine += "alertmanager=http://p" + std::to_string(i) + "\n";
    // Each row pairs a file's text with a compact summary: the two flags, each URL as am=, the
    // hold, credentials and metrics file when they are set, then each refusal as !line reason.
    const std::pair<std::string, std::string> rows[] = {
        {"notificationonly = true\nactionlog = yes\n", "n1 a0"},
        {"#notificationonly = true\n #ActionLog untrue\n", "n0 a1"},
        {"NOTIFICATIONONLY=TRUE\nnotificationonly=false\n", "n0 a0"},
        // The pieces of a long line are lines of their own, also behind a "#".
        {x498 + "x" + "notificationonly true\n", "n1 a0"},
        {"#" + x498 + "actionlog true\n", "n0 a1"},
        // Settings: the text kept as written; nothing in it moves a flag.
        {"alertmanager=http://H:9093/ActionLog/True\nAlertManager = https://b.example/am/ \r\n",
         "n0 a0 am=http://H:9093/ActionLog/True am=https://b.example/am/"},
        {"metrics_file=/m/mox.prom notificationonly true\nalertmanager_hold=120\nalertmanager_credentials=/etc/am",
         "n0 a0 hold=120 cred=/etc/am metrics=/m/mox.prom notificationonly true"},
        {url + std::string(476, 'a') + "\n", "n0 a0 am=http://h/" + std::string(476, 'a')},
        // Too long, a NUL or a control byte: the whole line refused, and the
        // next line read as ever.
        {url + std::string(477, 'a') + "\nnotificationonly true\n", "n1 a0 !1 alertmanager longer than 498 bytes"},
        {url + std::string(600, 'a') + " actionlog true\n", "n0 a0 !1 alertmanager longer than 498 bytes"},
        {std::string("alertmanager=http://a\0 actionlog true\nnotificationonly true\n", 61),
         "n1 a0 !1 alertmanager holds a NUL byte"},
        {"alertmanager=http://a\x01\nalertmanager= \nalertmanager_hold=0\nalertmanager_hold=9x\nmetrics_file=m.prom\n",
         "n0 a0 !1 alertmanager holds a control byte !2 alertmanager no URL !3 alertmanager_hold not a number of "
         "seconds from 1 to 2592000 !4 alertmanager_hold not a number of seconds from 1 to 2592000 !5 metrics_file "
         "not an absolute path"},
        // Not settings: a blank before the key, an unknown key.
        {" alertmanager=http://a actionlog true\nalertmanagers=http://b\n", "n0 a1"},
        {nine, "n0 a0 am=http://p1 am=http://p2 am=http://p3 am=http://p4 am=http://p5 am=http://p6 am=http://p7 "
               "am=http://p8 !9 alertmanager more peers than 8"}};
    for (const auto& [text, expected] : rows) {
        writeFile(path, text);
        // The flags are globals that persist between calls, and a file may leave them untouched,
        // so each row starts them at zero.
        bNotificationOnly = bActionLog = 0;
        ASSERT_EQ(processCfgFile(path.c_str()), 1);
        const MoxFleetSettings& s = moxFleetSettings;
        std::string got = "n" + std::to_string(bNotificationOnly) + " a" + std::to_string(bActionLog);
        for (const std::string& u : s.alertmanagers)
            got += " am=" + u;
        // The hold is printed only when it differs from 3600, so rows that never set it stay
        // short.
        got += s.alertHoldSeconds != 3600 ? " hold=" + std::to_string(s.alertHoldSeconds) : "";
        got += s.credentialsFile.empty() ? "" : " cred=" + s.credentialsFile;
        got += s.metricsFile.empty() ? "" : " metrics=" + s.metricsFile;
        for (const std::string& r : s.refused)
            got += " !" + std::regex_replace(r, std::regex("^/usr/local/ubo/bin/mox.cfg line (\\d+): (.*): line ignored$"), "$1 $2");
        EXPECT_EQ(got, expected) << text.substr(0, 80);
    }
    // A missing file returns 0, and the check after it shows the earlier peer list is not kept.
    EXPECT_EQ(processCfgFile((dir + "/none").c_str()), 0);
    EXPECT_TRUE(moxFleetSettings.alertmanagers.empty());
}

// A full alert with a millisecond start time and resolved false. The JSON tests below check how
// that time is rendered as UTC with milliseconds.
const FleetAlert critical{"Temperature Critical", "critical", "vm", "Zorek Tessarin Baseboard", "Temperature Probe",
                          "CPU 1", "TYPE:Temperature Critical", "Check Temperature Probe at server vm\nEvent Type:x\n",
                          1796632067637, false};

TEST(Alert, JsonBytesWhateverTheTextsHold)
{
    const std::string labels = R"("labels":{"alertname":"Temperature Critical","component":"Zorek Tessarin Baseboard",)"
                               R"("group":"Temperature Probe","instance":"vm","job":"mox","row":"CPU 1","severity":"critical"})";
    // Null and empty fields are expected as the label "Unknown". Quote, backslash, tab and a
    // control byte must come out JSON-escaped. Bytes that are not valid UTF-8, or a multi-byte
    // sequence cut short, are replaced, while valid multi-byte text passes through unchanged.
    FleetEntry hostile = fleetEntryOf({"Fan\xff\xfe", nullptr, "vm", "A\"B\\C\t\x01", "", nullptr, "caf\xc3\xa9",
                                       "cut \xc3", 1709251199999, false});
    // Setting endsMs adds an endsAt field. The first row has no end and therefore no endsAt, and
    // in both rows the keys appear in sorted order.
    hostile.endsMs = 4102444800000;
    const std::pair<FleetEntry, std::string> rows[] = {
        {fleetEntryOf(critical), R"([{"annotations":{"description":"Check Temperature Probe at server vm\nEvent Type:x\n",)"
                                 R"("summary":"TYPE:Temperature Critical"},)" + labels + R"(,"startsAt":"2026-12-07T08:27:47.637Z"}])"},
        {hostile, "[{\"annotations\":{\"description\":\"cut \xef\xbf\xbd\",\"summary\":\"caf\xc3\xa9\"},"
                  "\"endsAt\":\"2100-01-01T00:00:00.000Z\",\"labels\":{\"alertname\":\"Fan\xef\xbf\xbd\xef\xbf\xbd\","
                  "\"component\":\"A\\\"B\\\\C\\t\\u0001\",\"group\":\"Unknown\",\"instance\":\"vm\",\"job\":\"mox\","
                  "\"row\":\"Unknown\",\"severity\":\"Unknown\"},\"startsAt\":\"2024-02-29T23:59:59.999Z\"}]"}};
    for (const auto& [entry, expected] : rows) {
        std::string body = fleetAlertsJson({&entry});
        EXPECT_EQ(body, expected);
        // With exceptions off, parse returns a discarded value instead of throwing, so invalid
        // output fails this check rather than aborting the test.
        EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded()) << "valid JSON and UTF-8";
    }
    EXPECT_EQ(fleetTimeText(0), "1970-01-01T00:00:00.000Z");
    FleetAlert ok = critical;
    ok.resolved = true;
    EXPECT_EQ(fleetExplainLines(critical),
              (std::vector<std::string>{"alert labels: alertname=\"Temperature Critical\" component=\"Zorek Tessarin "
                                        "Baseboard\" group=\"Temperature Probe\" instance=\"vm\" job=\"mox\" row=\"CPU "
                                        "1\" severity=\"critical\"",
                                        "alert annotation summary: \"TYPE:Temperature Critical\"",
                                        "alert annotation description: \"Check Temperature Probe at server vm\\nEvent "
                                        "Type:x\\n\"",
                                        "alert startsAt 2026-12-07T08:27:47.637Z"}));
    // A resolved alert is explained by one line that names its component, group and row. Its start
    // time is printed as endsAt.
    EXPECT_EQ(fleetExplainLines(ok), std::vector<std::string>{"alert: ends the open alerts of component \"Zorek "
                                                              "Tessarin Baseboard\" group \"Temperature Probe\" row "
                                                              "\"CPU 1\", endsAt 2026-12-07T08:27:47.637Z"});
}

TEST(Alert, StateFileRoundTripTornAndHostile)
{
    std::vector<FleetEntry> saved = {fleetEntryOf(critical), fleetEntryOf({"Fan\xff", "warning", "vm", "c", "g", "r",
                                                                           "", "d\x01", 5, false})};
    // lastSeenMs is moved off the start time and the second entry gets an end, so the round trip
    // must keep fields that differ from their defaults.
    saved[0].lastSeenMs += 1000, saved[1].endsMs = 7;
    const std::string text = fleetStateJson(saved);
    std::vector<FleetEntry> read;
    std::string reason;
    ASSERT_TRUE(fleetStateRead(text, read, reason)) << reason;
    ASSERT_EQ(read.size(), 2u);
    // Writing the read entries again must reproduce the text byte for byte.
    EXPECT_EQ(fleetStateJson(read), text);
    EXPECT_TRUE(fleetSameAlert(read[1], saved[1]) && read[1].endsMs == 7 && read[0].lastSeenMs == saved[0].lastSeenMs);
    // Each edit makes a single change that must refuse the whole file. The changes are a wrong
    // version or job, a negative or string-typed endsMs, an end or last-seen time (4) below the
    // second entry's start (5), an empty row, and an unknown key.
    const std::pair<std::string, std::string> edits[] = {
        {"\"version\":1", "\"version\":2"}, {"\"job\":\"mox\"", "\"job\":\"other\""}, {"\"endsMs\":7", "\"endsMs\":-7"},
        {"\"endsMs\":7", "\"endsMs\":4"}, {"\"endsMs\":7", "\"endsMs\":\"7\""}, {"\"row\":\"r\"", "\"row\":\"\""},
        {"\"summary\":\"\"", "\"summary\":\"\",\"x\":1"}, {"\"lastSeenMs\":5", "\"lastSeenMs\":4"}};
    for (const auto& [from, to] : edits) {
        std::string edited = text;
        // Asserting that the search text exists keeps a change in the format from turning an edit
        // into a silent no-op.
        ASSERT_NE(edited.find(from), std::string::npos) << from;
        edited.replace(edited.find(from), from.size(), to);
        EXPECT_FALSE(fleetStateRead(edited, read, reason)) << to;
        // read still holds two entries from the successful read above, so a refused file must also
        // clear it.
        EXPECT_TRUE(read.empty()) << to;
    }
    // Truncations at 0, 1, half and two bytes short of the end must all fail as a torn write
    // would.
    for (size_t cut : {size_t(0), size_t(1), text.size() / 2, text.size() - 2}) {
        EXPECT_FALSE(fleetStateRead(text.substr(0, cut), read, reason)) << cut;
        EXPECT_TRUE(read.empty());
    }
}

TEST(Peers, UrlsAndCredentialsFile)
{
    const std::pair<std::string, std::string> urls[] = {
        {"http://127.0.0.1:9093", ""}, {"https://am.example.net/alertmanager/", ""}, {"ftp://h", "not http or https"},
        {"http://u:pw@h", "a user or password in the URL (they belong in the credentials file)"},
        {"http://h/?a=1", "a query or fragment in a base URL"}, {"http://h/#f", "a query or fragment in a base URL"},
        {"http://h /", "holds a blank or control byte"}, {"http://", "not a URL"}, {"am:9093", "not a URL"}};
    for (const auto& [url, problem] : urls)
        EXPECT_EQ(fleetUrlProblem(url), problem) << url;
    // Trailing slashes of the base are collapsed before the path is appended, so "x//" plus
    // "/api/v2/alerts" yields one slash.
    EXPECT_EQ(fleetPeerUrl("https://am.example.net/x//", "/api/v2/alerts"), "https://am.example.net/x/api/v2/alerts");

    const std::string dir = tempDir(), path = dir + "/am.pw";
    // The password is everything after the first colon, so it may hold colons or be empty. Any
    // group or other permission bit (0640, 0604) is refused, while 0400 passes.
    struct Row { std::string text; mode_t mode; std::string result; } rows[] = {
        {"alice:s3cr:et\n", 0600, "alice s3cr:et"}, {"alice:\n", 0400, "alice "},
        {"alice:pw\n", 0640, "group or others may read or write it (only root may: chmod 600)"},
        {"alice:pw\n", 0604, "group or others may read or write it (only root may: chmod 600)"},
        {":pw\n", 0600, "not one line USER:PASSWORD"}, {"a:b\nc:d\n", 0600, "not one line USER:PASSWORD"},
        {"alice\n", 0600, "not one line USER:PASSWORD"}, {"alice:p\tw", 0600, "holds a control byte"}};
    for (const Row& row : rows) {
        writeFile(path, row.text, row.mode);
        FleetCredentials c;
        std::string reason;
        bool read = fleetReadCredentials(path.c_str(), c, reason);
        EXPECT_EQ(read ? c.user + " " + c.password : reason, row.result) << row.text;
        // present must be set exactly when the read succeeded.
        EXPECT_EQ(c.present, read);
    }
    FleetCredentials c;
    std::string reason;
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
    // The link points at the regular credentials file, and it is still refused because the path
    // itself is a link.
    EXPECT_FALSE(fleetReadCredentials((dir + "/link").c_str(), c, reason));
    EXPECT_EQ(reason, "not a regular file (a symbolic link or another kind)");
    // Only root can give the file to uid 1, so this check runs only under root.
    if (geteuid() == 0 && chown(path.c_str(), 1, 1) == 0) {
        EXPECT_FALSE(fleetReadCredentials(path.c_str(), c, reason));
        EXPECT_EQ(reason, "not owned by the daemon's user (root)");
    }
}

// A global, because the log hook below is a captureless lambda that can only reach state outside
// itself.
std::vector<std::pair<int, std::string>> logged;

TEST(AtomicFile, HostileDirectory)
{
    const std::string dir = tempDir(), path = dir + "/mox.prom", victim = dir + "/victim";
    writeFile(victim, "keep");
    // A symlink to another file sits at the temporary name the replacement uses, and the
    // replacement must not write through it.
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/.mox.prom.tmp").c_str()), 0);
    const char* step = "";
    ASSERT_EQ(moxReplaceFile(path.c_str(), "new\n", 4, 0644, &step), 0) << step;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The new file holds "new\n" with mode 0644, which is 420 in decimal, and the victim still
    // holds "keep".
    EXPECT_EQ(readFile(path) + readFile(victim) + std::to_string(status.st_mode & 07777), "new\nkeep420");
    EXPECT_NE(lstat((dir + "/.mox.prom.tmp").c_str(), &status), 0) << "no temporary file left";
    // A write that fails (a file size limit stands in for a full disk): the
    // old file stays whole and no temporary file is left.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = {2, saved.rlim_max};
    // SIGXFSZ is ignored so that exceeding the 2-byte limit makes write fail with EFBIG instead of
    // killing the test process.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_EQ(moxReplaceFile(path.c_str(), "longer\n", 7, 0644, &step), EFBIG);
    // The limit is restored before any assertion, so that gtest's own output and later files are
    // not cut short.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_STREQ(step, "write");
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_NE(lstat((dir + "/.mox.prom.tmp").c_str(), &status), 0);
    mkdir((dir + "/sub").c_str(), 0700);
    EXPECT_EQ(moxReplaceFile((dir + "/sub").c_str(), "x", 1, 0644, &step), EISDIR);
    // A missing parent fails at the directory step, before any temporary file is made.
    EXPECT_EQ(moxReplaceFile((dir + "/gone/mox.prom").c_str(), "x", 1, 0644, &step), ENOENT);
    EXPECT_STREQ(step, "open the directory");
    EXPECT_EQ(moxCanReplace(path.c_str(), &step), 0);
    // Reading back: only a regular file of our own that others cannot write.
    mkfifo((dir + "/fifo").c_str(), 0600);
    // Group write permission makes the file fail the S_IWGRP|S_IWOTH mask passed below, giving
    // EACCES. The victim file, still 0600, passes.
    chmod(path.c_str(), 0620);
    std::string text;
    const std::pair<std::string, int> reads[] = {{victim, 0}, {path, EACCES}, {dir + "/fifo", EINVAL},
                                                 {dir + "/link", EINVAL}, {dir + "/none", ENOENT}};
    symlink(victim.c_str(), (dir + "/link").c_str());
    for (const auto& [file, error] : reads)
        EXPECT_EQ(moxReadOwnFile(file.c_str(), S_IWGRP | S_IWOTH, 100, text), error) << file;
    // A limit of 3 bytes is below the 4 bytes of "keep", so the read gives EFBIG.
    EXPECT_EQ(moxReadOwnFile(victim.c_str(), 0, 3, text), EFBIG);
}

TEST(Metrics, FileAsWrittenOnceASecondAndFailuresLoggedOnce)
{
    moxMetricsReset();
    moxMetricEvent(METRIC_STANDARD, moxSeverityClass(0x10));
    moxMetricEvent(METRIC_STANDARD, moxSeverityClass(0x20));
    moxMetricEvent(METRIC_VENDOR, METRIC_NONE);
    moxMetricEvent(METRIC_UNKNOWN, moxSeverityClass(0x04));
    moxMetricAction(15, false), moxMetricAction(20, true), moxMetricAction(17, true), moxMetricAction(23, false);
    moxMetricEmail(true), moxMetricEmail(false), moxMetricEmail(false);
    moxMetricDrop(DROPPED_REPEATED_EVENTS), moxMetricDrop(DROPPED_ALERTS);
    moxMetricEventQueue(3), moxMetricEmailQueue(1);
    // The second peer URL holds a quote, a backslash and a newline, so the expected file checks
    // how they are escaped in a label.
    int a = moxMetricPeer("http://a:9093"), b = moxMetricPeer("https://b/\"x\\\n");
    moxMetricAlerts(a, 5, 1), moxMetricAlertsWaiting(b, 2);
    const std::string dir = tempDir(), path = dir + "/mox.prom";
    moxSetLogHook([](int priority, const char* text) { logged.emplace_back(priority, text); });
    ASSERT_EQ(moxMetricsStart(path.c_str()), 0);
    // The lambda polls up to 300 times at 10 ms each, about 3 s, for the text to appear, then
    // returns what the file holds.
    auto written = [&](const std::string& needle) {
        for (int i = 0; i < 300 && readFile(path).find(needle) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(path);
    };
    // Timestamp values vary from run to run, so any value of two or more digits after a
    // _time_seconds name is replaced by T before the comparison with the expected file.
    std::string text = std::regex_replace(written("mox_email_queue_length"), std::regex("(_time_seconds) [1-9]\\d+\n"), "$1 T\n");
    EXPECT_EQ(text, std::regex_replace(readFile(MOX_METRICS_EXPECTED), std::regex("@VERSION@"), MOX_VERSION));
    // Changes as fast as they come: the file follows at most once a second.
    struct stat status;
    // A replacement shows up as a new inode or a new mtime, so each distinct pair counts as one
    // write of the file.
    std::set<std::pair<ino_t, long>> files;
    auto began = std::chrono::steady_clock::now();
    // About 2.5 s of changes, 10 ms apart, with the value toggling so each iteration is a real
    // change.
    for (int i = 0; i < 250; ++i) {
        moxMetricEventQueue(i % 2);
        if (stat(path.c_str(), &status) == 0)
            files.insert({status.st_ino, status.st_mtim.tv_nsec});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(files.size(), 2u);
    EXPECT_LE(files.size(), static_cast<size_t>(seconds) + 2) << "in " << seconds << " s"; // a load slows the loop
    // The directory goes: one warning however many changes; back: one notice.
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    for (int i = 0; i < 250; ++i)
        moxMetricEventQueue(i), std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Recreating the directory and making one change must bring the next write, which logs the
    // notice.
    mkdir(dir.c_str(), 0700);
    moxMetricEmailQueue(7);
    written("mox_email_queue_length 7");
    moxMetricsStop();
    moxSetLogHook(nullptr);
    // Exactly two lines, one warning for all the failed writes and one notice on recovery, show
    // that failures are not logged per change.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], std::make_pair(LOG_WARNING, "cannot write the metrics file " + path +
                                                         ": open the directory: No such file or directory; tried "
                                                         "again after every change\n"));
    EXPECT_EQ(logged[1], std::make_pair(LOG_NOTICE, "metrics file " + path + " written again\n"));
}

} // namespace
