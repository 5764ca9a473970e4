// Stand-ins for the start-up steps of subsystems built later; each keeps its
// place in the start routine's order.
#include "main_steps.h"

void cgroup_early_start() {}
void cgroup_start() {}
