/*
 * Records the group, signal and number of accepted calls; a null group gets -ESRCH and leaves the
 * record unchanged.
 */
#include "seam_signal_pgrp.h"
#include <morvu/errno.h>

constinit pid_object *kill_pgrp_standin_last_group;
constinit int kill_pgrp_standin_last_sig;
constinit int kill_pgrp_standin_calls;

int kill_pgrp(pid_object *pgrp, int sig, int)
{
    if (!pgrp)
        return -ESRCH;
    kill_pgrp_standin_last_group = pgrp;
    kill_pgrp_standin_last_sig = sig;
    kill_pgrp_standin_calls++;
    return 0;
}
