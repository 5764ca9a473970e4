// The architecture header itself: it needs no instructions.
#pragma once
#include "../../../../../arch/powerpc/include/asm/mpic_timer.h"
