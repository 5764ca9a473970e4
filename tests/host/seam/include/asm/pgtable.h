// The architecture's page-entry attributes, for portable code that passes
// them on to the register mappings; the services it declares have no host
// definitions.
#pragma once
#include "../../../../../arch/powerpc/include/asm/pgtable.h"
