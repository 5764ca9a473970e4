// Stand-in for the exit and session code's orphaned-group test the
// terminal's job control reads, until process exit exists: every group has
// members outside it.
#pragma once
#include <morvu/pid.h>

// The caller's process group is (becoming) orphaned.
bool current_pgrp_is_orphaned();
