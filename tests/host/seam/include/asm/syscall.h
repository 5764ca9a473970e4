// The frame readers are portable; host builds use them as they are.
#pragma once
#include "../../../../../arch/powerpc/include/asm/syscall.h"
