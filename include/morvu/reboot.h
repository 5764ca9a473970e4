// Restart, halt and power-off.
#pragma once

[[noreturn]] void machine_restart(const char *cmd);
