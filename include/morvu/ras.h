// Whether a user-space daemon listens for reliability events: the number of
// open "ras/daemon_active" files in debugfs.
#pragma once

int ras_userspace_consumers();
