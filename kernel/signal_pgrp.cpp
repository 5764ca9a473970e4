// Signalling a whole process group from the kernel: terminal job control,
// hang-ups and orphaned groups.
#include <morvu/signal.h>
#include <morvu/signal_pgrp.h>
#include <morvu/irqflags.h>

int kill_pgrp(pid_object *pgrp, int sig, int priv)
{
    irq_save_guard irq;
    return kill_pgrp_info_locked(sig, priv ? SEND_SIG_PRIV() : SEND_SIG_NOINFO(), pgrp);
}
