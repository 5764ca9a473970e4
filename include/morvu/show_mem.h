// The memory summary printed on memory exhaustion, on request and at panic.
#pragma once

struct nodemask_t;

void show_mem_summary(unsigned int filter, const nodemask_t *nodemask);
