// The processor's finishing step of a module load.
#pragma once

struct module_elf;

// Applies the module's CPU-feature, MMU-feature, speculation-barrier and
// lightweight-sync alternatives once its code is relocated in place.
void module_arch_finalize(const module_elf *info);
