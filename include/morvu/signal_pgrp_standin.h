// Stand-in for process-group signalling and group references until the
// signals and processes issues build them.
#pragma once
#include <morvu/pid.h>

// Sends sig to every task of the group; priv marks a kernel sender.
int kill_pgrp(pid_object *pgrp, int sig, int priv);

// The last group signalled and how often, for tests of the callers.
extern pid_object *kill_pgrp_standin_last_group;
extern int kill_pgrp_standin_last_sig;
extern int kill_pgrp_standin_calls;
