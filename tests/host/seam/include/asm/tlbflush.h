// The architecture's TLB interface; the host's flushes only count.
#pragma once
#include "../../../../../arch/powerpc/include/asm/tlbflush.h"
