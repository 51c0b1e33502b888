/*
 * Sends one test e-mail alert from the command line and reports each SMTP step on `out`.
 * moxTestEmail reaches the DMI service provider, checks that the mox and baseboard components are
 * catalogued, and reads the e-mail settings into local buffers. It then overwrites the subject and
 * body with test text and sends the alert through smtpSendObserved, which calls showStep for each
 * step. printable flattens the server replies and the addresses so that each fits on one output
 * line.
 */
#include "daemon/emailcheck.h"

#include <cstring>

#include "email/email.h"
#include "mif/mif.h"
#include "sl/sl.h"
#include "sl/slhandle.h"

namespace {

// The reply as one line: line ends and other control bytes as blanks,
// trailing blanks dropped.
void printable(const char* reply, char* out, size_t size)
{
    size_t n = smtpCopySanitized(out, size, reply, size - 1);
    while (n > 0 && out[n - 1] == ' ')
        out[--n] = '\0';
}

void showStep(void* context, const SmtpStep& step)
{
    auto* out = static_cast<FILE*>(context);
    char reply[EMAIL_BODY_SIZE];
    printable(step.reply, reply, sizeof reply);
    // An errorClass of 0 is a step that succeeded; an empty reply there is printed as expected
    // rather than as a failure.
    if (step.errorClass == 0)
        fprintf(out, "%s: %s\n", step.name, reply[0] != '\0' ? reply : "(no reply, as expected)");
    else
        fprintf(out, "%s: failed in step %d: %s%s%s\n", step.name, step.step, step.message,
                reply[0] != '\0' ? " - reply: " : "", reply);
    fflush(out);
}

struct Slots {
    char server[EMAIL_SERVER_SIZE] = {};
    char sender[EMAIL_SENDER_SIZE] = {};
    char recipients[EMAIL_RECIPIENTS_SIZE] = {};
    char subject[EMAIL_SUBJECT_SIZE] = {};
    char body[EMAIL_BODY_SIZE] = {};
};

} // namespace

int moxTestEmail(FILE* out)
{
    SLInitialize();
    SLHandle* h = SLCreateHandle(0);
    if (h == nullptr) {
        fprintf(out, "mox: out of memory\n");
        return 1;
    }
    if (SLDmiRegisterMgmt(h, nullptr) != 0) {
        fprintf(out, "mox: the DMI service provider cannot be reached\n");
        return 1;
    }
    // MyComponentId being 0 tells a missing mox MIF apart from a missing baseboard component in
    // the message.
    if (catalogueInstalledMifs(h) != 0 || BaseboardComponentId() == 0) {
        fprintf(out, "mox: the DMI service provider holds no %s\n",
                MyComponentId() == 0 ? "mox MIF (start the daemon once)" : "supported baseboard component");
        SLDmiUnregisterMgmt(h);
        return 1;
    }
    char hostName[MOX_HOST_NAME_SIZE];
    if (moxHostName(hostName) != 0)
        strcpy(hostName, "unknown");
    Slots slots;
    EmailConfig config{slots.server, slots.sender, slots.recipients, slots.subject, slots.body};
    int settings = emailReadSettings(h, hostName, &config);
    // The DMI registration is dropped right after the settings are read, so it is not held during
    // the SMTP session.
    SLDmiUnregisterMgmt(h);
    if (settings == 0) {
        fprintf(out, "mox: no SMTP server is set (baseboard group 1012, attribute 1): no test alert sent\n");
        return 1;
    }
    // This replaces whatever subject and body emailReadSettings stored, so only the test text is
    // sent.
    snprintf(slots.subject, sizeof slots.subject, "Zorek Server Management Alert:%s (test)", hostName);
    snprintf(slots.body, sizeof slots.body,
             "This is a test alert from mox at server %s.\n"
             "No event has occurred; it was sent by mox --test-email to check the e-mail settings.\n",
             hostName);
    // All three buffers are EMAIL_SERVER_SIZE bytes, so printable cuts a longer sender or
    // recipient list to that size for display.
    char shown[3][EMAIL_SERVER_SIZE];
    printable(slots.server, shown[0], sizeof shown[0]);
    printable(slots.sender, shown[1], sizeof shown[1]);
    printable(slots.recipients, shown[2], sizeof shown[2]);
    fprintf(out, "Sending a test alert through %s from %s to %s\n", shown[0], shown[1], shown[2]);
    fflush(out);
    // Only a result of 1 counts as delivered.
    if (smtpSendObserved(&config, showStep, out) != 1) {
        fprintf(out, "mox: the test alert was not sent\n");
        return 1;
    }
    fprintf(out, "mox: the test alert was delivered to %s\n", shown[0]);
    return 0;
}
