// The mitigation header is portable; host builds use it as is.
#pragma once
#include "../../../../../arch/powerpc/include/asm/security_features.h"
