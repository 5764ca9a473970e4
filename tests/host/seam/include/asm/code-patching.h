// Portable on the host as it is.
#pragma once
#include "../../../../../arch/powerpc/include/asm/code-patching.h"
