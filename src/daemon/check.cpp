/*
 * Checks the daemon's setup and prints one line per finding to a stream, each headed by its level:
 * ok, warning or error. moxCheck registers with the DMI service provider and then runs three
 * checks in order. checkOwnMif reports the installed own MIF and tells whether a start would
 * replace it. checkTables surveys actions table groups 10 and 4 and sums their enabled rows into a
 * Tables value. checkFiles uses those sums to judge the configuration file, the marker, the
 * control device and the alarm peer. All findings pass through say, which keeps the error count
 * held in Report.
 */
#include "daemon/check.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <sys/stat.h>
#include <unistd.h>

#include "actionlog/actionlog.h"
#include "actions/survey.h"
#include "alarm/dmi2kob.h"
#include "base/files.h"
#include "base/text.h"
#include "daemon/startup.h"
#include "email/email.h"
#include "fleet/peers.h"
#include "mif/mif.h"
#include "obx/obxapi.h"
#include "os/uxaction.h"
#include "sl/sl.h"
#include "sl/slaccess.h"
#include "sl/slhandle.h"
#include "sl/slmap.h"
#include "sl/slstring.h"
#include "smtp/smtp.h"

namespace {

// The sink every check writes to; errors alone decides whether moxCheck returns 1 or 0.
struct Report {
    FILE* out;
    unsigned errors;
};

void say(Report& report, const char* level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The text is formatted into a 1024-byte line, so vsnprintf cuts off anything longer. Only levels
// beginning with 'e' are counted: "error" adds one, while "ok" and "warning" add nothing.
void say(Report& report, const char* level, const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    moxBlankControls(line);
    fprintf(report.out, "%s %s\n", level, line);
    report.errors += level[0] == 'e' ? 1 : 0;
}

// Picks the verb by count: 1 gives "row asks", while 0 or 3 give "rows ask".
const char* rowsAsk(unsigned count)
{
    return count == 1 ? "row asks" : "rows ask";
}

const char* onOff(uint32_t flag)
{
    return flag != 0 ? "on" : "off";
}

// The own components installed, their versions and what a start makes of
// them; true when a start replaces an installed one.
bool checkOwnMif(SLHandle* h, Report& report)
{
    char path[PATH_MAX];
    // The file is opened only to learn whether it can be read and is closed at once; when
    // slMifPath fails, file stays null and the file counts as unreadable.
    FILE* file = slMifPath("mox.mif", path, sizeof path) ? moxOpenRegular(path) : nullptr;
    bool fileReadable = file != nullptr;
    if (file != nullptr)
        fclose(file);
    OwnMifs own;
    listOwnMifs(h, &own);
    if (own.count == 0) {
        if (fileReadable)
            say(report, "ok", "own MIF not installed yet: a start installs %s with its default rows", path);
        else
            say(report, "error", "own MIF not installed and %s cannot be read: the daemon cannot start", path);
        return false;
    }
    // The component that is read is the older one whenever listOwnMifs found one (index 0 or
    // above); otherwise it is the current one.
    const int used = own.older >= 0 ? own.older : own.current;
    for (unsigned i = 0; i < own.count; ++i) {
        if (static_cast<int>(i) == used)
            continue;
        CarryOverBand band;
        // Another component counts as left by an interrupted carry-over only when an older one
        // exists, its own version was read, and moxCarryOverBand rejects that version.
        bool copy = own.older >= 0 && own.versionRead[i] && !moxCarryOverBand(own.versions[i], &band);
        say(report, "warning", "own MIF component %u (version %g) beside component %u: %s", own.ids[i],
            own.versionRead[i] ? own.versions[i] : 0.0f, own.ids[used],
            copy ? "left by an interrupted carry-over; a start removes it" : "not used, and a start leaves it");
    }
    uint32_t id = own.ids[used];
    float version = own.versions[used];
    // With no older component a start carries nothing over, so this branch returns false whatever
    // it reports.
    if (own.older < 0) {
        if (!own.versionRead[used])
            say(report, "warning", "own MIF component %u: its version cannot be read; a start carries nothing over",
                id);
        else
            say(report, "ok", "own MIF installed: component %u, version %g; a start carries nothing over", id,
                version);
        return false;
    }
    CarryOverBand band;
    // Only band's group numbers are used below; the result of the call is not examined here.
    moxCarryOverBand(version, &band);
    // What a start that cannot carry over does: it keeps the old MIF, and
    // serves from its tables only if it has both.
    const char* missing = actionsTablesMissing(h, id);
    char failing[160];
    if (missing == nullptr)
        snprintf(failing, sizeof failing, "the daemon serves events from its tables and tries again at its next "
                 "start");
    else
        snprintf(failing, sizeof failing, "the start fails, since version %g has no actions table for %s events",
                 version, missing);
    // An unreadable mox.mif is an error only when an actions table is missing. In every case the
    // function returns true only when the file was readable, that is, when a start would replace
    // the MIF.
    if (!fileReadable)
        say(report, missing == nullptr ? "warning" : "error",
            "own MIF installed: component %u, version %g; %s cannot be read, so a start cannot carry it over: %s",
            id, version, path, failing);
    else
        say(report, "warning",
            "own MIF installed: component %u, version %g; a start installs the new mox.mif and carries actions "
            "table group %d over into group %d (should that fail, %s)",
            id, version, band.groupRead, band.groupWritten, failing);
    return fileReadable;
}

// What the enabled rows of both actions tables ask for, summed.
struct Tables {
    // Enabled rows that ask for e-mail, the alarm record and system control; checkFiles and the
    // server check read these totals.
    unsigned email = 0, alarm = 0, control = 0;
};

void checkTables(SLHandle* h, Report& report, Tables& tables, bool replaced)
{
    // Group 10 holds standard events and group 4 vendor events. An unreadable group is only a
    // warning when the MIF is about to be replaced, and it adds nothing to the totals.
    for (int group : {10, 4}) {
        ActionsTableSurvey survey;
        if (!surveyActionsTable(h, group, &survey)) {
            say(report, replaced ? "warning" : "error", "actions table group %d cannot be read%s", group,
                replaced ? " in the MIF a start replaces" : "");
            continue;
        }
        say(report, "ok", "actions table group %d (%s events): %u rows, %u enabled", group,
            group == 10 ? "standard" : "vendor", survey.rows, survey.enabled);
        if (survey.conflicting != 0)
            say(report, "warning",
                "actions table group %d: %u enabled %s for more than one system-control action, of which only "
                "the first in run order can happen (first: keys %s)",
                group, survey.conflicting, rowsAsk(survey.conflicting), survey.conflict);
        tables.email += survey.email;
        tables.alarm += survey.alarm;
        tables.control += survey.control;
    }
    char server[EMAIL_SERVER_SIZE] = {};
    bool serverSet = emailServerSet(h, server, sizeof server);
    // The missing-server warning is given only when some enabled row asks for e-mail; with no
    // e-mail rows, nothing about the server is said.
    if (tables.email != 0 && !serverSet)
        say(report, "warning",
            "%u enabled %s for e-mail but no SMTP server is set (baseboard group 1012, attribute 1)", tables.email,
            rowsAsk(tables.email));
    else if (tables.email != 0)
        say(report, "ok", "%u enabled %s for e-mail, sent through server %s", tables.email, rowsAsk(tables.email),
            server);
}

void checkFiles(Report& report, const Tables& tables)
{
    struct stat status;
    // Any stat failure other than ENOENT, such as a denied permission, still counts as present.
    // Such a file is then reported as present but unreadable when ProcessCfgOption fails.
    bool present = stat(MoxConfigFile, &status) == 0 || errno != ENOENT;
    // ProcessCfgOption runs before say's arguments are evaluated, so the notificationonly and
    // actionlog values printed are the ones after this read.
    bool read = ProcessCfgOption() != 0;
    say(report, present && !read ? "warning" : "ok", "%s %s: notificationonly %s, actionlog %s", MoxConfigFile,
        !present ? "absent" : read ? "read" : "present but not readable as a regular file",
        onOff(bNotificationOnly), onOff(bActionLog));
    // The fleet's settings, where there are any.
    const MoxFleetSettings& fleet = moxFleetSettings;
    // fleetCheck runs only when some fleet setting is non-empty. Its callback turns the context
    // pointer back into this Report, so fleet errors count toward the exit status.
    if (!fleet.alertmanagers.empty() || !fleet.metricsFile.empty() || !fleet.credentialsFile.empty() ||
        !fleet.refused.empty())
        fleetCheck(
            fleet,
            [](void* context, const char* level, const char* text) {
                say(*static_cast<Report*>(context), level, "%s", text);
            },
            &report);

    char directory[PATH_MAX];
    // If getcwd fails, the message names "." instead.
    if (getcwd(directory, sizeof directory) == nullptr)
        snprintf(directory, sizeof directory, ".");
    const char* marker = localMarker(defaultMarkerCheck());
    if (marker != nullptr)
        say(report, "error", "%s in the working directory %s disables the daemon", marker, directory);
    else
        say(report, "ok", "no marker file in the working directory %s (the floppy is not looked at)", directory);

    // notificationonly is tested first, so a missing device is not an error when requests would be
    // skipped anyway.
    if (tables.control != 0 && bNotificationOnly != 0)
        say(report, "ok", "%u enabled %s for system control, skipped under notificationonly", tables.control,
            rowsAsk(tables.control));
    else if (tables.control != 0 && stat(obxDevicePath, &status) == 0 && S_ISCHR(status.st_mode))
        say(report, "ok", "%s present: %u enabled %s for system control", obxDevicePath, tables.control,
            rowsAsk(tables.control));
    else if (tables.control != 0)
        say(report, "error", "%u enabled %s for system control but %s is not present as a device", tables.control,
            rowsAsk(tables.control), obxDevicePath);
    else
        say(report, "ok", "no enabled row asks for system control");

    // With no alarm rows the peer and its FIFO are not looked at.
    if (tables.alarm == 0) {
        say(report, "ok", "no enabled row asks for the alarm record");
        return;
    }
    KobPaths paths = defaultKobPaths();
    char pid[20] = {};
    KobPeer peer = kobPeerAt(paths, pid);
    // A running kobd with a FIFO is ok and a running kobd without one is an error; no peer, a
    // stale entry or an ended process only give warnings.
    bool fifo = stat(paths.fifo, &status) == 0 && S_ISFIFO(status.st_mode);
    if (peer == KobPeer::Running && fifo)
        say(report, "ok", "alarm peer kobd runs (process %s) and %s is a FIFO", pid, paths.fifo);
    else if (peer == KobPeer::Running)
        say(report, "error", "kobd runs (process %s) but %s is no FIFO: it gets no alarm record", pid, paths.fifo);
    else if (peer == KobPeer::None)
        say(report, "warning", "%u enabled %s for the alarm record, but no alarm peer runs (no %s)", tables.alarm,
            rowsAsk(tables.alarm), paths.lockFile);
    else
        say(report, "warning", "%u enabled %s for the alarm record, but %s names %s", tables.alarm,
            rowsAsk(tables.alarm), paths.lockFile, peer == KobPeer::Stale ? "no running kobd" : "a process that has ended");
}

} // namespace

// Returns 2 when the provider cannot be reached, 1 when any error line was written, and 0
// otherwise.
int moxCheck(FILE* out)
{
    Report report{out, 0};
    SLInitialize();
    SLHandle* h = SLCreateHandle(0);
    // Failing to reach the provider ends the check before anything else is looked at.
    if (h == nullptr || SLDmiRegisterMgmt(h, nullptr) != 0) {
        say(report, "error", "the DMI service provider cannot be reached");
        return 2;
    }
    // Each copied string is freed once it has been printed; a null copy is replaced by an
    // "unknown" text.
    char* level = NewCString(SLDmiSpecificationLevel(h));
    char* implementation = NewCString(SLImplementationDescription(h));
    say(report, "ok", "the DMI service provider answers (%s, %s)", level != nullptr ? level : "level unknown",
        implementation != nullptr ? implementation : "implementation unknown");
    SLDeleteString(level);
    SLDeleteString(implementation);
    bool replaced = checkOwnMif(h, report);
    Tables tables;
    // The tables are surveyed only when catalogueInstalledMifs returns 0; otherwise tables keeps
    // its zero totals, and checkFiles reports that no row asks for anything.
    if (catalogueInstalledMifs(h) == 0)
        checkTables(h, report, tables, replaced);
    checkFiles(report, tables);
    SLDmiUnregisterMgmt(h);
    SLDestroyHandle(h);
    return report.errors != 0 ? 1 : 0;
}
