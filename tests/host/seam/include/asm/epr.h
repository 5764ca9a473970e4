// Host stand-in for the external proxy register.
#pragma once
#include <morvu/types.h>

extern u32 seam_epr;
inline u32 ppc_read_epr() { return seam_epr; }
