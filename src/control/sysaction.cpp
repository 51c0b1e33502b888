#include "control/sysaction.h"

#include <atomic>
#include <syslog.h>

#include "actionlog/actionlog.h"
#include "base/log.h"
#include "email/sender.h"
#include "event/explanation.h"
#include "obx/obxapi.h"
#include "os/uxaction.h"
#include "smtp/smtp.h"

uint32_t MoxActionCapabilityWord = 0x7FF;

namespace {

std::atomic<MoxShutDownFunction> shutDownFunction{nullptr};

int shutDownOs(void)
{
    MoxShutDownFunction function = shutDownFunction.load();
    return function != nullptr ? function() : MoxShutDownOs();
}

// Capability bits.
constexpr uint32_t capPowerOff = 0x01;
constexpr uint32_t capHardReset = 0x02;
constexpr uint32_t capShutDownReset = 0x10;
constexpr uint32_t capShutDownDelayedReset = 0x20;
constexpr uint32_t capShutDownPowerOff = 0x40;
constexpr uint32_t capShutDownDelayedPowerOff = 0x80;

// One step of the watchdog's countdown, in milliseconds.
constexpr int32_t watchdogStepMs = 100;

// Watchdog timer actions of Set Watchdog Timer.
constexpr uint8_t timerNoAction = 0x00;
constexpr uint8_t timerHardReset = 0x01;
constexpr uint8_t timerPowerDown = 0x02;

// After-shutdown codes of the driver.
constexpr uint32_t afterShutDownReset = 1;
constexpr uint32_t afterShutDownPowerOff = 2;

// Sends one request to the controller (address 0x20, LUN 0, bus 0, time-out
// 300); 0 only when the driver carried it and the completion code is 0.
int sendToController(uint8_t netFunction, uint8_t command, const uint8_t* data, int32_t length)
{
    const ObxpRequest request = {command, 0x20, 0, netFunction, 0, data, length};
    uint8_t response[obxTimedBufferSize];
    uint32_t responseLength = 0;
    uint8_t completionCode = 0;
    int result = SendTimedObxpRequest(&request, 300, response, &responseLength, &completionCode);
    return result == ObxResultOk && completionCode == 0 ? ObxResultOk : ObxResultError;
}

// Set Watchdog Timer: timer use 0x04 (OS use; this command stops the timer;
// expiry logged), the timer action, no pre-timeout, no flags to clear, then
// the countdown in 100 ms steps, low byte first.
int setWatchdog(uint8_t timerAction, int32_t steps)
{
    const uint8_t data[6] = {0x04,
                             timerAction,
                             0x00,
                             0x00,
                             static_cast<uint8_t>(steps & 0xFF),
                             static_cast<uint8_t>((steps >> 8) & 0xFF)};
    return sendToController(0x06, 0x24, data, sizeof data);
}

int resetWatchdog(void)
{
    return sendToController(0x06, 0x22, nullptr, 0);
}

} // namespace

void moxSetShutDownFunction(MoxShutDownFunction function)
{
    shutDownFunction.store(function);
}

int _MoxGetSystemControlInfo(SystemControlInfo* info)
{
    if (info == nullptr)
        return ObxResultError;
    info->capabilities = MoxActionCapabilityWord;
    info->minimumDelay = 100;
    info->maximumDelay = 6553600;
    return ObxResultOk;
}

int _MoxSetWatchDogTimeoutValue(uint32_t timeoutAction, int32_t timeoutMs)
{
    uint8_t timerAction;
    if (timeoutAction == 1)
        timerAction = timerHardReset;
    else if (timeoutAction == 2)
        timerAction = timerPowerDown;
    else
        return ObxResultError;
    return setWatchdog(timerAction, timeoutMs / watchdogStepMs);
}

int _MoxResetWatchDogTimer(uint32_t mode)
{
    if (mode != 1 && mode != 2)
        return ObxResultUnsupported;
    // Mode 1 first replaces the armed action by none, so the timer runs out
    // harmlessly once restarted.
    if (mode == 1 && setWatchdog(timerNoAction, 1) != ObxResultOk)
        return ObxResultError;
    return resetWatchdog();
}

int MoxGenerateNmi(void)
{
    // Chassis Control: pulse diagnostic interrupt. The completion code is not examined.
    const uint8_t data[1] = {0x04};
    const ObxpRequest request = {0x02, 0x20, 0, 0x00, 0, data, 1};
    uint8_t response[obxTimedBufferSize];
    uint32_t responseLength = 0;
    uint8_t completionCode = 0;
    return SendTimedObxpRequest(&request, 300, response, &responseLength, &completionCode);
}

int MoxDelayAfterShutDown(uint32_t delayTenths, uint32_t code)
{
    return SetShutDownCode(delayTenths, code);
}

int _MoxInitiateSystemControlAction(uint32_t action, int32_t delayMs)
{
    if (action > MoxActionNmi || action == MoxActionNone)
        return ObxResultUnsupported;
    static const uint32_t requiredCapability[9] = {
        0, capHardReset, capPowerOff, 0, capShutDownReset, capShutDownPowerOff, capShutDownDelayedReset,
        capShutDownDelayedPowerOff, 0,
    };
    const uint32_t required = requiredCapability[action];
    if (required != 0 && (MoxActionCapabilityWord & required) == 0)
        return ObxResultUnsupported;

    switch (action) {
    case MoxActionHardReset:
    case MoxActionPowerOff:
        // Arm a one-step countdown, give the caller's other work three seconds,
        // then start it: the controller acts about 100 ms later.
        if (_MoxSetWatchDogTimeoutValue(action == MoxActionHardReset ? 1 : 2, watchdogStepMs) != ObxResultOk)
            return ObxResultError;
        MoxDelay(3000);
        return _MoxResetWatchDogTimer(2) == ObxResultOk ? ObxResultOk : ObxResultError;
    case MoxActionShutDownOs:
        shutDownOs();
        return ObxResultOk;
    case MoxActionShutDownReset:
        MoxDelayAfterShutDown(1, afterShutDownReset);
        shutDownOs();
        return ObxResultOk;
    case MoxActionShutDownPowerOff:
        MoxDelayAfterShutDown(1, afterShutDownPowerOff);
        shutDownOs();
        return ObxResultOk;
    case MoxActionShutDownDelayedReset:
    case MoxActionShutDownDelayedPowerOff:
        // The shutdown goes ahead even when the driver refuses the code.
        MoxDelayAfterShutDown(static_cast<uint32_t>(delayMs / 100),
                              action == MoxActionShutDownDelayedReset ? afterShutDownReset : afterShutDownPowerOff);
        shutDownOs();
        return ObxResultOk;
    default: // MoxActionNmi
        MoxGenerateNmi();
        return ObxResultOk;
    }
}

int MoxGetSystemControlInfo(SystemControlInfo* info)
{
    MoxSemaphoreWait();
    int result = _MoxGetSystemControlInfo(info);
    MoxSemaphoreRelease();
    return result;
}

int MoxInitiateSystemControlAction(uint32_t action, int32_t delayMs)
{
    MoxSemaphoreWait();
    int result = _MoxInitiateSystemControlAction(action, delayMs);
    MoxSemaphoreRelease();
    return result;
}

int MoxSetWatchDogTimeoutValue(uint32_t timeoutAction, int32_t timeoutMs)
{
    MoxSemaphoreWait();
    int result = _MoxSetWatchDogTimeoutValue(timeoutAction, timeoutMs);
    MoxSemaphoreRelease();
    return result;
}

int MoxResetWatchDogTimer(uint32_t mode)
{
    MoxSemaphoreWait();
    int result = _MoxResetWatchDogTimer(mode);
    MoxSemaphoreRelease();
    return result;
}

namespace {

// A system-control action: asks for the capability first, honours the
// notifications-only setting, and takes the lock once for each call. With an
// explanation it tells the request it would make, and makes none.
struct Control {
    uint32_t capability;
    uint32_t code; // of MoxInitiateSystemControlAction
    int32_t delay; // milliseconds
};
constexpr Control osShutdown{0x08, 3, 200};
constexpr Control shutdownPowerOff{0x40, 7, 40000};
constexpr Control shutdownReset{0x10, 6, 40000};
constexpr Control hardPowerOff{0x01, 2, 200};
constexpr Control hardReset{0x02, 1, 200};
constexpr Control nmi{0x04, 8, 200};

// The operating-system shutdown replaces the daemon with init: whatever the
// e-mail sender still holds is lost.
bool replacesDaemon(uint32_t code)
{
    return code == MoxActionShutDownOs || code == MoxActionShutDownDelayedReset ||
           code == MoxActionShutDownDelayedPowerOff;
}

// How long a system-control action waits, in all, for the e-mail alerts
// composed before it (its own event's among them): one dialogue with a prompt
// relay, that is the reply limit, which the subject line always waits out,
// and a second for the other replies.
unsigned emailWaitMs()
{
    return smtpLimitMs() + 1000;
}

int systemControl(const Control& control, const EventRecord* record, const Explanation* explain)
{
    SystemControlInfo info;
    int rc = MoxGetSystemControlInfo(&info);
    if (rc != 0)
        return rc;
    if ((info.capabilities & control.capability) == 0) {
        explainLine(explain, "nothing: capability 0x%x is not offered", control.capability);
        return 0;
    }
    if (explain != nullptr) {
        if (bNotificationOnly != 0)
            explainLine(explain, "skipped: notificationonly is set");
        else
            explainLine(explain,
                        "system-control request %u (%s) with delay %d ms, once the e-mail alerts composed before it "
                        "have left (waiting %u ms at most)",
                        control.code, systemControlName(control.code), control.delay, emailWaitMs());
        if (bActionLog != 0) {
            char line[600];
            actionLogSystemControlLine(control.code, record, bNotificationOnly != 0, line, sizeof line);
            explainLine(explain, "action log at notice: %s", line);
        }
        return 0;
    }
    if (bNotificationOnly != 0) {
        actionLogSystemControl(control.code, record, true);
        return 0;
    }
    // The e-mail alerts composed before this action leave first, but a relay
    // that is slow or gone holds it no longer, however many alerts wait.
    if (!emailSenderFlush(emailWaitMs()) && replacesDaemon(control.code))
        moxLog(LOG_WARNING, "MOX - %u e-mail alert(s) not sent before the operating-system shutdown\n",
               emailSenderWaiting());
    actionLogSystemControl(control.code, record, false);
    return MoxInitiateSystemControlAction(control.code, control.delay);
}

} // namespace

bool systemControlRequested(uint32_t actionCode)
{
    static const struct {
        uint32_t actionCode;
        const Control& control;
    } controls[] = {{11, osShutdown}, {12, shutdownPowerOff}, {13, shutdownReset},
                    {14, hardPowerOff}, {15, hardReset},        {18, nmi}};
    SystemControlInfo info;
    for (const auto& c : controls) {
        if (c.actionCode == actionCode)
            return bNotificationOnly == 0 && MoxGetSystemControlInfo(&info) == 0 &&
                   (info.capabilities & c.control.capability) != 0;
    }
    return false;
}

int shutdownOS(SLHandle*, EventRecord* record)
{
    return systemControl(osShutdown, record, nullptr);
}

int shutdownAndPowerOff(SLHandle*, EventRecord* record)
{
    return systemControl(shutdownPowerOff, record, nullptr);
}

int shutdownAndresetsystem(SLHandle*, EventRecord* record)
{
    return systemControl(shutdownReset, record, nullptr);
}

int powerOff(SLHandle*, EventRecord* record)
{
    return systemControl(hardPowerOff, record, nullptr);
}

int resetSystem(SLHandle*, EventRecord* record)
{
    return systemControl(hardReset, record, nullptr);
}

int issueNMI(SLHandle*, EventRecord* record)
{
    return systemControl(nmi, record, nullptr);
}

void describeShutdownOS(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(osShutdown, record, explain);
}

void describeShutdownAndPowerOff(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(shutdownPowerOff, record, explain);
}

void describeShutdownAndresetsystem(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(shutdownReset, record, explain);
}

void describePowerOff(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(hardPowerOff, record, explain);
}

void describeResetSystem(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(hardReset, record, explain);
}

void describeIssueNMI(SLHandle*, EventRecord* record, const Explanation* explain)
{
    systemControl(nmi, record, explain);
}
