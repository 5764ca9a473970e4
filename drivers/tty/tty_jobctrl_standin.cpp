// Stand-in for the background check until process groups exist: no task
// can be in a background group, so the foreground rule always passes.
#include "tty_internal.h"
#include <morvu/printk.h>

int tty_job_check_body(tty_struct *tty, int sig)
{
    if (!tty->pgrp) {
        tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
        return 0;
    }
    return 0;
}
