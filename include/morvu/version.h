// The kernel's version code, as user space reads it (the vDSO's note) and
// as start-up mixes it into the first stack-protector value. Plain define:
// assembly includes it too.
#pragma once
#define MORVU_VERSION_CODE 0x000100
