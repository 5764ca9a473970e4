// The architecture header itself: it needs no instructions.
#pragma once
#include "../../../../../arch/powerpc/include/asm/pci-bridge.h"
