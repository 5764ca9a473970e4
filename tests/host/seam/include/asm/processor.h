// The task's processor part is portable; host builds use it as is.
#pragma once
#include "../../../../../arch/powerpc/include/asm/processor.h"
