/*
 * Builds an e-mail alert from an event record. The server, sender and recipients come from
 * baseboard group 1012. The subject carries the host name, and the body is made of event lines
 * with control bytes blanked. MoxSendEmail allocates pEmailConfig and its five text slots on the
 * heap, composes into them and passes them to emailSenderQueue, which then owns them; on every
 * earlier exit, releaseConfig frees them. describeMoxSendEmail composes the same alert into
 * zero-filled stack buffers and only reports it.
 */
#include "email/email.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "actionlog/actionlog.h"
#include "base/log.h"
#include "email/sender.h"
#include "event/eventtext.h"
#include "event/explanation.h"
#include "mif/format.h"
#include "mif/mif.h"
#include "os/uxaction.h"
#include "sl/slhandle.h"

EmailConfig* pEmailConfig = nullptr;

namespace {

constexpr uint32_t emailGroup = 1012;
// Sizes of the five slots in the order slot() returns them (server, sender, recipients, subject,
// body); slot i is allocated with slotSizes[i] bytes.
constexpr size_t slotSizes[] = {EMAIL_SERVER_SIZE, EMAIL_SENDER_SIZE, EMAIL_RECIPIENTS_SIZE, EMAIL_SUBJECT_SIZE,
                                EMAIL_BODY_SIZE};

// Maps an index from 0 to 4 to the address of one of the record's text pointers, so allocating and
// freeing can loop over them.
char** slot(EmailConfig* config, int i)
{
    char** slots[] = {&config->server, &config->sender, &config->recipients, &config->subject, &config->body};
    return slots[i];
}

// Copies at most size - 1 bytes and terminates.
void copyCut(char* to, size_t size, const char* from)
{
    // With no room even for the terminator, `to` is left untouched.
    if (size == 0)
        return;
    // strnlen bounds the scan of the source. For example, with size 4 and "abcdef", "abc" and a
    // terminator are written.
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

// A DMI-sourced text for the subject or body: absent texts read as
// `fallback`, control bytes (a line feed among them) as blanks.
void safeText(const char* text, const char* fallback, char* out, size_t size)
{
    copyCut(out, size, text != nullptr ? text : fallback);
    smtpSanitize(out);
}

// The value and the formatted line are each cut to 511 bytes. The line is appended within what is
// left of the EMAIL_BODY_SIZE buffer, so once the body is full, later lines are cut or add
// nothing. `body` must already be terminated.
void appendLine(char* body, const char* format, const char* text, const char* fallback)
{
    char value[512];
    safeText(text, fallback, value, sizeof value);
    char line[512];
    snprintf(line, sizeof line, format, value);
    size_t used = strlen(body);
    copyCut(body + used, EMAIL_BODY_SIZE - used, line);
}

// Slots not yet allocated are still zero from calloc, so freeing all five is fine after a partial
// allocation. Called with a null handle when SLCreateHandle has not run yet.
void releaseConfig(SLHandle* handle)
{
    for (int i = 0; i < 5; ++i)
        free(*slot(pEmailConfig, i));
    free(pEmailConfig);
    pEmailConfig = nullptr;
    SLDestroyHandle(handle);
}

} // namespace

int emailReadSettings(SLHandle* handle, const char* hostName, EmailConfig* config)
{
    uint32_t baseboard = BaseboardComponentId();
    char value[1024];
    // Without attribute 1 the sender and recipients are not read. A server text that reads back
    // empty still counts here, unlike in emailServerSet.
    if (getStringValue(handle, baseboard, emailGroup, 1, nullptr, value, sizeof value) == 0)
        return 0;
    copyCut(config->server, EMAIL_SERVER_SIZE, value);
    char defaultAddress[EMAIL_SENDER_SIZE];
    // One default address, made from the host name, serves for a missing sender, a missing
    // recipient list, or both.
    moxDefaultAddress(hostName, defaultAddress, sizeof defaultAddress);
    if (getStringValue(handle, baseboard, emailGroup, 2, nullptr, value, sizeof value) != 0)
        copyCut(config->sender, EMAIL_SENDER_SIZE, value);
    else
        copyCut(config->sender, EMAIL_SENDER_SIZE, defaultAddress);
    if (getStringValue(handle, baseboard, emailGroup, 3, nullptr, value, sizeof value) != 0)
        copyCut(config->recipients, EMAIL_RECIPIENTS_SIZE, value);
    else
        copyCut(config->recipients, EMAIL_RECIPIENTS_SIZE, defaultAddress);
    return 1;
}

int emailCompose(SLHandle* handle, const char* hostName, EventRecord* record, EmailConfig* config)
{
    if (emailReadSettings(handle, hostName, config) == 0)
        return 0;
    // For host "srv1" the subject is "Zorek Server Management Alert:srv1", cut to
    // EMAIL_SUBJECT_SIZE.
    snprintf(config->subject, EMAIL_SUBJECT_SIZE, "%s:%s", "Zorek Server Management Alert", hostName);
    emailBody(handle, hostName, record, config->body);
    return 1;
}

void emailBody(SLHandle* handle, const char* hostName, EventRecord* record, char* body)
{
    char group[512];
    safeText(record->groupName, "Unknown", group, sizeof group);
    // Starts the body string, which appendLine then extends. For group "Fans" on host "srv1" the
    // line is "Check Fans at server srv1\n".
    snprintf(body, EMAIL_BODY_SIZE, "Check %s at server %s\n", group, hostName);
    appendLine(body, "Event Type:%s\n", record->eventTypeText, "Unknown");
    appendLine(body, "Event Severity:%s\n", record->severityText, "Unknown");
    appendLine(body, "Component:%s\n", record->componentName, "Unknown");
    appendLine(body, "Group:%s\n", record->groupName, "Unknown");
    // Without a key list the instance line reads "Unknown", not rowLabel's "Not Applicable".
    if (record->keyList != nullptr) {
        char label[64];
        rowLabel(handle, record, label, sizeof label);
        appendLine(body, "Instance:%s\n", label, "Unknown");
    } else {
        appendLine(body, "Instance:%s\n", nullptr, "Unknown");
    }
}

int MoxSendEmail(SLHandle*, EventRecord* record)
{
    // The global points at the record only while it is being built; calloc's zero fill is what
    // releaseConfig relies on.
    pEmailConfig = static_cast<EmailConfig*>(calloc(1, sizeof(EmailConfig)));
    if (pEmailConfig == nullptr) {
        moxLog(LOG_INFO, "%s", "Unable to allocate space for email config strucuture...exiting");
        return 0;
    }
    SLHandle* handle = nullptr;
    for (int i = 0; i < 5; ++i) {
        *slot(pEmailConfig, i) = static_cast<char*>(calloc(1, slotSizes[i]));
        if (*slot(pEmailConfig, i) == nullptr) {
            moxLog(LOG_INFO, "Unable to allocate memory for email configuration structure(%d)", i + 1);
            releaseConfig(handle);
            return 0;
        }
    }
    char hostName[MOX_HOST_NAME_SIZE];
    if (moxHostName(hostName) != 0) {
        moxLog(LOG_INFO, "%s", "gethostname failed...exiting\n");
        releaseConfig(handle);
        return 0;
    }
    handle = SLCreateHandle(0);
    if (handle == nullptr) {
        moxLog(LOG_INFO, "%s", "Unable to create SL handle...exiting\n");
        releaseConfig(handle);
        return 0;
    }
    // emailCompose returns 0 only when no server is set.
    if (emailCompose(handle, hostName, record, pEmailConfig) == 0) {
        actionLogNoServer(record); // no server configured: no e-mail
        releaseConfig(handle);
        return 0;
    }
    // The sender delivers it and frees it; the worker goes on at once.
    char eventName[400];
    actionLogEventName(record, eventName, sizeof eventName);
    // From here the sender owns the record. Clearing the global keeps it from pointing at memory
    // the sender frees. The result is 0 on this path as on the failing ones.
    emailSenderQueue(pEmailConfig, eventName);
    pEmailConfig = nullptr;
    SLDestroyHandle(handle);
    return 0;
}

bool emailServerSet(SLHandle* h, char* server, size_t size)
{
    // Both a successful read and a non-empty text are needed; `size` is narrowed to int for
    // getStringValue.
    return getStringValue(h, BaseboardComponentId(), emailGroup, 1, nullptr, server, static_cast<int>(size)) != 0 &&
           server[0] != '\0';
}

void describeMoxSendEmail(SLHandle*, EventRecord* record, const Explanation* explain)
{
    char hostName[MOX_HOST_NAME_SIZE];
    SLHandle* handle = moxHostName(hostName) == 0 ? SLCreateHandle(0) : nullptr;
    if (handle == nullptr) {
        explainLine(explain, "no e-mail: the host name or a working handle cannot be had");
        return;
    }
    // Zero-filled as emailCompose expects, with the same sizes as slotSizes, so the copyCut limits
    // match.
    char server[EMAIL_SERVER_SIZE] = {}, sender[EMAIL_SENDER_SIZE] = {}, recipients[EMAIL_RECIPIENTS_SIZE] = {};
    char subject[EMAIL_SUBJECT_SIZE] = {}, body[EMAIL_BODY_SIZE] = {};
    EmailConfig config{server, sender, recipients, subject, body};
    char line[700] = "";
    if (emailCompose(handle, hostName, record, &config) == 0) {
        explainLine(explain, "no e-mail: no SMTP server is set (baseboard group 1012, attribute 1)");
        actionLogNoServerLine(record, line, sizeof line);
    } else {
        explainLine(explain, "e-mail through server %s port 25 from %s to %s, subject \"%s\", handed to the e-mail "
                    "sender", server, sender, recipients, subject);
        char eventName[400];
        actionLogEventName(record, eventName, sizeof eventName);
        actionLogDeliveredLine(eventName, server, line, sizeof line);
        // Appends within the space left after the delivered line.
        snprintf(line + strlen(line), sizeof line - strlen(line), " (or the step that failed)");
    }
    // The action-log line is explained only when action logging is on.
    if (bActionLog != 0)
        explainLine(explain, "action log at notice: %s", line);
    SLDestroyHandle(handle);
}
