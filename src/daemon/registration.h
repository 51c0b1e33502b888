// Registration with the provider: the management registration with the
// event handler, the own MIF (installed, or carried over from an older one),
// the supported components, and the baseboard groups the actions write.
#pragma once

#include "sl/sltypes.h"

extern SLHandle* myHandle;
extern int registered;

// 0 on success; 1 no SL handle, 2 registration refused, 3 own MIF unavailable.
int RegisterWithSL(void);
void UnregisterWithSL(void);
// Registration ends by finding the baseboard groups, system control first.
void findBaseboardGroups();
