// Stand-in for the non-volatile memory framework: see nvmem_standin.h.
#include <morvu/nvmem_standin.h>
#include <morvu/err.h>
#include <morvu/errno.h>

nvmem_provider *nvmem_register(const nvmem_provider_config *) { return ERR_PTR<nvmem_provider>(-EOPNOTSUPP); }

void nvmem_unregister(nvmem_provider *) {}
