/*
 * Opens an SL handle, registers EventHandler for management, finds the own MIF and the supported
 * components, then initialises the baseboard groups. The global handle and the registered flag let
 * UnregisterWithSL undo the parts that succeeded.
 */
#include "daemon/registration.h"

#include "baseboard/lcd.h"
#include "baseboard/sysctrl.h"
#include "daemon/events.h"
#include "mif/mif.h"
#include "sl/sl.h"
#include "sl/slhandle.h"

SLHandle* myHandle = nullptr;
int registered = 0;

void findBaseboardGroups()
{
    SysCtrlInitialize();
    LcdInitialize();
}

int RegisterWithSL(void)
{
    myHandle = SLCreateHandle(0);
    if (myHandle == nullptr)
        return 1;
    if (SLDmiRegisterMgmt(myHandle, EventHandler) != 0)
        return 2;
    if (findMOXmif(myHandle) != 0)
        return 3;
    findSupportedMifs(myHandle);
    findBaseboardGroups();
    // Set only once every step has succeeded; UnregisterWithSL calls SLDmiUnregisterMgmt only when
    // it is set.
    registered = 1;
    return 0;
}

void UnregisterWithSL(void)
{
    deleteComponentList(componentList);
    componentList = nullptr;
    if (registered) {
        SLDmiUnregisterMgmt(myHandle);
        registered = 0;
    }
    if (myHandle != nullptr) {
        SLDestroyHandle(myHandle);
        myHandle = nullptr;
    }
}
