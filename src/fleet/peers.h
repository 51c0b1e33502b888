// Alertmanager peers: their URLs, the credentials for them, one request to
// one of them, and the checks of the fleet settings for mox --check.
#pragma once

#include <curl/curl.h>
#include <string>

#include "os/uxaction.h"

// The basic-authentication user for every peer. Its file holds one line,
// "USER:PASSWORD" (the user without ":", the password the rest of the line; a
// final line feed is allowed), and like a private key of ssh it is refused
// unless it is a regular file owned by root (the daemon's user) that neither
// group nor others may read or write.
struct FleetCredentials {
    bool present = false;
    std::string user, password;
};

// The deadlines of one request to a peer, in milliseconds.
struct FleetDeadlines {
    long connectMs = 2000;
    long totalMs = 5000;
};

// Empty when `url` is a usable base URL (http or https, a host, no user or
// password in it, no query or fragment); else what is wrong with it.
std::string fleetUrlProblem(const std::string& url);
// Reads the credentials file; false with the reason when it is refused.
bool fleetReadCredentials(const char* path, FleetCredentials& credentials, std::string& reason);
// The URL of `path` below a peer's base URL ("/api/v2/alerts").
std::string fleetPeerUrl(const std::string& base, const char* path);
// Prepares `easy` for one request to `url`: only http and https, no
// redirection, no signals, the deadlines, the credentials, the system's CA
// store, and the first 512 bytes of the answer kept in `answer`; `error`
// (CURL_ERROR_SIZE bytes) receives libcurl's text for a failure. The
// strings given must outlive the request.
void fleetPrepare(CURL* easy, const std::string& url, const FleetCredentials& credentials,
    const FleetDeadlines& deadlines, std::string* answer, char* error);
// What a finished request came to: "" for an answer 2xx, else the cause
// ("HTTP 503: ...", or libcurl's text).
std::string fleetOutcome(CURL* easy, CURLcode result, const std::string& answer, const char* error, long* status);
// libcurl's global initialisation, once per process (thread-safe).
bool fleetCurlReady(void);

// The lines mox --check prints for the fleet settings, each given to `emit`
// with its level ("ok", "warning", "error"): the refused setting lines, each
// peer's URL and whether it answers /-/ready, the credentials file's owner
// and mode, and whether the metrics file's directory takes the file.
void fleetCheck(const MoxFleetSettings& settings, void (*emit)(void* context, const char* level, const char* text),
    void* context) noexcept;
