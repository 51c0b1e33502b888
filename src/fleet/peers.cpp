/*
 * Helpers shared by the sender and the configuration check: one libcurl global start per process,
 * the check of a peer URL, reading the credentials file, building peer URLs, setting up an easy
 * handle with deadlines, TLS and authentication, and turning a finished transfer into an empty
 * string on success or a one-line cause. fleetCheck uses the same helpers with a blocking
 * curl_easy_perform to probe each peer's /-/ready, and reports every finding through its callback
 * with a level of "ok", "warning" or "error".
 */
#include "fleet/peers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "metrics/atomicfile.h"

namespace {

// pthread_once runs curl_global_init once across all threads, and its result is kept.
pthread_once_t curlOnce = PTHREAD_ONCE_INIT;
bool curlInitialised;

// Keeps at most the first 512 bytes of an answer. It returns the full byte count, because libcurl
// treats a shorter return as a failed write and aborts the transfer. A failed append is ignored.
size_t keepAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<std::string*>(user);
    size_t bytes = size * count;
    try {
        if (answer->size() < 512)
            answer->append(data, std::min(bytes, 512 - answer->size()));
    } catch (...) {
    }
    return bytes;
}

// Bytes below 0x20 and DEL count as control bytes. Bytes from 0x80 up pass.
bool hasControl(const std::string& text)
{
    return std::any_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An absent part, or a failed lookup, gives an empty string.
std::string urlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text != nullptr)
        value = text;
    curl_free(text);
    return value;
}

struct Emitter {
    void (*emit)(void*, const char*, const char*);
    void* context;
    void operator()(const char* level, const std::string& text) const { emit(context, level, text.c_str()); }
};

} // namespace

// Every call returns the outcome of the first call. A failed start is never tried again.
bool fleetCurlReady(void)
{
    pthread_once(&curlOnce, [] { curlInitialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return curlInitialised;
}

std::string fleetUrlProblem(const std::string& url)
{
    if (hasControl(url) || url.find(' ') != std::string::npos)
        return "holds a blank or control byte";
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return "no memory";
    std::string problem;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        problem = "not a URL";
    else if (std::string scheme = urlPart(parsed, CURLUPART_SCHEME); scheme != "http" && scheme != "https")
        problem = "not http or https";
    else if (urlPart(parsed, CURLUPART_HOST).empty())
        problem = "no host";
    else if (!urlPart(parsed, CURLUPART_USER).empty() || !urlPart(parsed, CURLUPART_PASSWORD).empty())
        problem = "a user or password in the URL (they belong in the credentials file)";
    else if (!urlPart(parsed, CURLUPART_QUERY).empty() || !urlPart(parsed, CURLUPART_FRAGMENT).empty())
        problem = "a query or fragment in a base URL";
    curl_url_cleanup(parsed);
    return problem;
}

bool fleetReadCredentials(const char* path, FleetCredentials& credentials, std::string& reason)
{
    // Reset first, so any refusal leaves no credentials present.
    credentials = FleetCredentials {};
    std::string text;
    // The file must be the daemon's own, regular, no larger than 4096 bytes, and have no group or
    // other permission bits at all.
    switch (int error = moxReadOwnFile(path, S_IRWXG | S_IRWXO, 4096, text)) {
    case 0: break;
    case EINVAL: reason = "not a regular file (a symbolic link or another kind)"; return false;
    case EPERM: reason = "not owned by the daemon's user (root)"; return false;
    case EACCES: reason = "group or others may read or write it (only root may: chmod 600)"; return false;
    case EFBIG: reason = "larger than 4096 bytes"; return false;
    default: reason = std::string("cannot be read: ") + strerror(error); return false;
    }
    // One trailing newline is dropped. Any other newline refuses the file, and a carriage return
    // is refused later as a control byte.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The split is at the first colon, so the password may hold colons. "u:" gives an empty
    // password, while ":p" is refused.
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.find('\n') != std::string::npos) {
        reason = "not one line USER:PASSWORD";
        return false;
    }
    credentials.user = text.substr(0, colon);
    credentials.password = text.substr(colon + 1);
    if (hasControl(credentials.user) || hasControl(credentials.password)) {
        credentials = FleetCredentials {};
        reason = "holds a control byte";
        return false;
    }
    // present is set only after every check has passed.
    credentials.present = true;
    return true;
}

std::string fleetPeerUrl(const std::string& base, const char* path)
{
    size_t end = base.find_last_not_of('/');
    return base.substr(0, end == std::string::npos ? 0 : end + 1) + path;
}

void fleetPrepare(CURL* easy, const std::string& url, const FleetCredentials& credentials,
    const FleetDeadlines& deadlines, std::string* answer, char* error)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Only http and https, and no redirects. NOSIGNAL keeps libcurl from using signals for its
    // timeouts, since it runs on a thread.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, deadlines.connectMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, deadlines.totalMs);
    // TLS: libcurl verifies the peer and its name against the system's CA store.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (credentials.present) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERNAME, credentials.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, credentials.password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer);
    // The error buffer is the caller's and must outlive every transfer on this handle.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    error[0] = '\0';
}

// On a transport failure the status stays 0 and the cause is libcurl's message. A 2xx gives an
// empty string. Any other status gives "HTTP n", followed by up to 200 bytes of the answer with
// bytes below 0x20 turned to blanks and trailing blanks trimmed. Example: 422 with "bad\n" gives
// "HTTP 422: bad".
std::string fleetOutcome(CURL* easy, CURLcode result, const std::string& answer, const char* error, long* status)
{
    *status = 0;
    if (result != CURLE_OK)
        return error[0] != '\0' ? error : curl_easy_strerror(result);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
    if (*status >= 200 && *status < 300)
        return std::string();
    std::string cause = "HTTP " + std::to_string(*status);
    std::string text = answer.substr(0, 200);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? cause : cause + ": " + text.substr(0, end + 1);
}

// The function try block ends the report silently on any exception. Findings come in this order:
// refused settings, credentials, each peer, the overall verdict, then the metrics file.
void fleetCheck(const MoxFleetSettings& settings, void (*emit)(void* context, const char* level, const char* text),
    void* context) noexcept
try {
    Emitter say { emit, context };
    for (const std::string& refused : settings.refused)
        say("error", refused);
    FleetCredentials credentials;
    if (!settings.credentialsFile.empty()) {
        std::string reason;
        if (fleetReadCredentials(settings.credentialsFile.c_str(), credentials, reason))
            say("ok",
                "credentials file " + settings.credentialsFile + ": user " + credentials.user
                    + ", owned by root and readable by root only");
        else
            say("error",
                "credentials file " + settings.credentialsFile + " refused: " + reason
                    + "; alerts would go without authentication");
    }
    if (settings.alertmanagers.empty())
        say("ok", "no alertmanager= line in mox.cfg: no alerts are sent");
    unsigned ready = 0, usable = 0;
    for (const std::string& url : settings.alertmanagers) {
        std::string problem = fleetUrlProblem(url);
        if (!problem.empty()) {
            say("error", "alertmanager=" + url + " refused: " + problem);
            continue;
        }
        ++usable;
        // A URL starting "http:" would carry the Basic credentials unencrypted.
        if (credentials.present && url.compare(0, 5, "http:") == 0)
            say("warning", "alertmanager=" + url + ": the credentials would go unencrypted (http, not https)");
        CURL* easy = fleetCurlReady() ? curl_easy_init() : nullptr;
        if (easy == nullptr) {
            say("error", "alertmanager=" + url + ": no HTTP client (libcurl could not start)");
            continue;
        }
        std::string answer, probe = fleetPeerUrl(url, "/-/ready");
        char error[CURL_ERROR_SIZE];
        // Each probe blocks in curl_easy_perform, so peers are checked one after another.
        fleetPrepare(easy, probe, credentials, FleetDeadlines {}, &answer, error);
        long status;
        std::string cause = fleetOutcome(easy, curl_easy_perform(easy), answer, error, &status);
        curl_easy_cleanup(easy);
        if (cause.empty())
            ++ready, say("ok", "Alertmanager " + url + " answers " + probe + ": ready");
        else
            say("warning", "Alertmanager " + url + " not ready (" + probe + "): " + cause);
    }
    // An error only when some URL is usable and none of them answered ready.
    if (usable > 0 && ready == 0)
        say("error", "no Alertmanager peer is ready: alerts wait and are retried");
    if (settings.metricsFile.empty()) {
        say("ok", "no metrics_file= line in mox.cfg: no metrics file is written");
    } else {
        const char* step = "";
        int error = moxCanReplace(settings.metricsFile.c_str(), &step);
        if (error != 0)
            say("error",
                "metrics file " + settings.metricsFile + " cannot be written: " + step + ": " + strerror(error));
        else
            say("ok", "metrics file " + settings.metricsFile + ": its directory takes the file");
        const std::string& f = settings.metricsFile;
        // A name shorter than five characters, or one not ending in ".prom", draws the warning.
        if (f.size() < 5 || f.compare(f.size() - 5, 5, ".prom") != 0)
            say("warning",
                "metrics file " + f + ": the node exporter's textfile collector reads only names ending in .prom");
    }
} catch (...) {
}
