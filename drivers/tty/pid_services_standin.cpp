// Stand-in for the orphaned-group test until process exit exists.
#include <morvu/pid_services_standin.h>

bool current_pgrp_is_orphaned() { return false; }
