// Stand-in for core dumps until the core-dump writer exists.
#pragma once

struct kernel_siginfo;

// Writes the dump of the current task for the signal; nothing is written
// yet, as under the default core-size limit of 0.
void core_dump_task(const kernel_siginfo *info);
