// The register frame is portable; host builds use it with wider words.
#pragma once
#include "../../../../../arch/powerpc/include/asm/ptrace.h"
