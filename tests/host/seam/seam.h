// Test-side controls of the host stand-ins.
#pragma once
#include <morvu/types.h>

void seam_log_append(const char *s, size_t n);
const char *seam_log();
void seam_log_clear();
