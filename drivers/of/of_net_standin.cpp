// Stand-ins for the non-volatile memory cell readers: with no provider
// registered, every lookup finds no cell.
#include <morvu/of_net_standin.h>
#include <morvu/err.h>
#include <morvu/errno.h>

int nvmem_get_mac_address(device *, void *) { return -ENOENT; }
nvmem_cell *of_nvmem_cell_get(of_node *, const char *) { return static_cast<nvmem_cell *>(ERR_PTR(-ENOENT)); }
void *nvmem_cell_read(nvmem_cell *, size_t *) { return ERR_PTR(-ENOENT); }
void nvmem_cell_put(nvmem_cell *) {}
