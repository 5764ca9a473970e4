// /proc/tty: the directories terminal drivers and line disciplines
// publish into.
#include "internal.h"

static constinit proc_dir_entry *proc_tty_driver;

void proc_tty_dir_init()
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // Driver files may hold settings that only root should read.
    proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
}
