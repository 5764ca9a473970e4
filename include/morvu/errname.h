// Symbolic names of error numbers, for %pe and log messages.
#pragma once

// "-EINVAL" for -22, "EINVAL" for 22; null for numbers without a name.
const char *errno_symbol_name(int err);
