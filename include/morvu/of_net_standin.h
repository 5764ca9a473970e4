// Stand-ins for the non-volatile memory cell readers until their owners
// exist: no provider can be registered, so no cell is ever found.
#pragma once
#include <morvu/types.h>

struct device;
struct of_node;
struct nvmem_cell;

int nvmem_get_mac_address(device *dev, void *addrbuf);
nvmem_cell *of_nvmem_cell_get(of_node *np, const char *id);
void *nvmem_cell_read(nvmem_cell *cell, size_t *len);
void nvmem_cell_put(nvmem_cell *cell);
