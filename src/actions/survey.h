// What the rows of the actions tables ask for, read as the carry-over reads
// them: for mox --check, and for the action log's start-up warning.
#pragma once

#include "sl/sltypes.h"

// What the enabled rows of one actions table ask for.
struct ActionsTableSurvey {
    unsigned rows;        // rows read
    unsigned enabled;     // of them enabled
    unsigned email;       // enabled rows asking for e-mail
    unsigned alarm;       // enabled rows asking for the log line and alarm record
    unsigned control;     // enabled rows asking for system control
    unsigned conflicting; // enabled rows asking for more than one system-control action
    char conflict[200];   // the first of them: its keys and those actions
};
// Reads actions table `group` of the own component as the carry-over copies
// it; false when the group cannot be listed.
bool surveyActionsTable(SLHandle* h, int group, ActionsTableSurvey* survey);
// At start-up, after registration: warns when enabled rows of the actions
// tables ask for e-mail but the baseboard has no SMTP server.
void actionLogStartupCheck(void);
