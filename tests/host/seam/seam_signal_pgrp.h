// Host stand-in for process-group signalling: host tests have no process
// groups, so a signal is only recorded for the tests of the callers.
#pragma once
#include <morvu/signal_pgrp.h>

extern pid_object *kill_pgrp_standin_last_group;
extern int kill_pgrp_standin_last_sig;
extern int kill_pgrp_standin_calls;
