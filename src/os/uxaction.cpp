#include "os/uxaction.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/sleep.h"

uint32_t bNotificationOnly = 0;
uint32_t bActionLog = 0;
const char* const MoxConfigFile = "/usr/local/ubo/bin/mox.cfg";
MoxFleetSettings moxFleetSettings;

namespace {
pthread_mutex_t MoxSyncMutex = PTHREAD_MUTEX_INITIALIZER;
const char* const initProgram = "/sbin/init";

const char* const settingKeys[] = {"alertmanager", "alertmanager_hold", "alertmanager_credentials", "metrics_file"};

// The index of the setting key that begins `line`, followed by blanks and
// "=", with `value` set after the "="; -1 for any other line.
int settingKey(const char* line, const char** value)
{
    size_t length = 0;
    while (isalnum(static_cast<unsigned char>(line[length])) || line[length] == '_')
        ++length;
    const char* c = line + length;
    while (*c == ' ' || *c == '\t')
        ++c;
    if (*c != '=')
        return -1;
    for (int key = 0; key < static_cast<int>(sizeof settingKeys / sizeof *settingKeys); ++key) {
        if (strlen(settingKeys[key]) == length && strncasecmp(line, settingKeys[key], length) == 0) {
            for (*value = c + 1; **value == ' ' || **value == '\t';)
                ++*value;
            return key;
        }
    }
    return -1;
}

// Applies one whole setting line (`length` bytes at `line`, its line feed
// included); the reason when it is refused, else null.
const char* applySetting(int key, const char* value, const char* line, size_t length, MoxFleetSettings& settings)
{
    if (memchr(line, '\0', length) != nullptr)
        return "holds a NUL byte";
    std::string text(value, line + length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "holds a control byte";
    switch (key) {
    case 0:
        if (text.empty())
            return "no URL";
        if (settings.alertmanagers.size() >= MoxMaxAlertmanagers)
            return "more peers than 8";
        settings.alertmanagers.push_back(text);
        return nullptr;
    case 1: {
        char* end = nullptr;
        errno = 0;
        unsigned long seconds = text.empty() || !isdigit(static_cast<unsigned char>(text[0]))
                                    ? 0
                                    : strtoul(text.c_str(), &end, 10);
        if (end == nullptr || *end != '\0' || errno != 0 || seconds == 0 || seconds > MoxMaxAlertHoldSeconds)
            return "not a number of seconds from 1 to 2592000";
        settings.alertHoldSeconds = static_cast<uint32_t>(seconds);
        return nullptr;
    }
    default:
        if (text.empty() || text[0] != '/')
            return "not an absolute path";
        (key == 2 ? settings.credentialsFile : settings.metricsFile) = text;
        return nullptr;
    }
}

// The bytes fgets stored in `line` (NUL bytes of the file included), found
// behind the terminator: the buffer was filled with non-zero bytes before.
size_t pieceLength(const char* line, size_t size)
{
    size_t at = size;
    while (at > 0 && line[at - 1] != '\0')
        --at;
    return at > 0 ? at - 1 : 0;
}
} // namespace

int MoxOsSpecificInit(void)
{
    return pthread_mutex_init(&MoxSyncMutex, nullptr);
}

int MoxSemaphoreWait(void)
{
    return pthread_mutex_lock(&MoxSyncMutex);
}

int MoxSemaphoreRelease(void)
{
    return pthread_mutex_unlock(&MoxSyncMutex);
}

void MoxDelay(int32_t milliseconds)
{
    int32_t seconds = milliseconds / 1000;
    moxSleepMs(seconds > 0 ? static_cast<unsigned>(seconds) * 1000u : 1000u);
}

int shutDownOsWith(const char* program)
{
    // The program must not inherit the blocked signals of the daemon's threads.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execl(program, "init", "0", static_cast<char*>(nullptr));
    int error = errno;
    moxLog(LOG_ERR, "MOX - cannot execute %s for the OS shutdown: %s\n", program, strerror(error));
    return -1;
}

int MoxShutDownOs(void)
{
    return shutDownOsWith(initProgram);
}

int GetOSType(void)
{
    return 6;
}

int processCfgFile(const char* path)
{
    moxFleetSettings = MoxFleetSettings{};
    // A FIFO or device in the file's place would block or never end: only a
    // regular file is read, anything else counts as a file that cannot be opened.
    FILE* file = moxOpenRegular(path);
    if (file == nullptr)
        return 0;
    // A line longer than the buffer arrives in pieces, each taken as a line by
    // the option rule. A setting is recognised only at the start of a line, and
    // every piece of a setting line belongs to it.
    char line[500];
    bool lineStart = true, inSetting = false;
    unsigned number = 0;
    for (;;) {
        memset(line, 0xff, sizeof line);
        if (fgets(line, sizeof line, file) == nullptr)
            break;
        size_t length = pieceLength(line, sizeof line);
        bool ends = length > 0 && line[length - 1] == '\n';
        const char* value = nullptr;
        int key = lineStart ? settingKey(line, &value) : -1;
        if (lineStart) {
            ++number;
            inSetting = key >= 0;
        }
        if (key >= 0) {
            int next = ends ? EOF : getc(file);
            const char* refusal = "longer than 498 bytes";
            try {
                if (next == EOF)
                    refusal = applySetting(key, value, line, length, moxFleetSettings);
                if (refusal != nullptr)
                    moxFleetSettings.refused.push_back(std::string(MoxConfigFile) + " line " + std::to_string(number) +
                                                       ": " + settingKeys[key] + " " + refusal + ": line ignored");
            } catch (...) {
            }
            if (next != EOF)
                ungetc(next, file);
        }
        lineStart = ends;
        if (inSetting)
            continue;
        if (line[0] == '#')
            continue;
        for (char* c = line; *c != '\0'; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        if (strstr(line, "notificationonly") != nullptr)
            bNotificationOnly = strstr(line, "true") != nullptr ? 1 : 0;
        if (strstr(line, "actionlog") != nullptr)
            bActionLog = strstr(line, "true") != nullptr ? 1 : 0;
    }
    fclose(file);
    return 1;
}

int ProcessCfgOption(void)
{
    return processCfgFile(MoxConfigFile);
}
