// Stand-in for the non-volatile memory framework until its core exists:
// no provider can be registered, so providers answer -EOPNOTSUPP and their
// callers go on without one.
#pragma once
#include <morvu/types.h>

struct device;
struct module;
struct nvmem_provider;

struct nvmem_provider_config {
    device *dev;
    const char *name;
    s32 id;
    module *owner;
    const void *cells;
    s32 ncells;
    int type;
    bool read_only;
    bool root_only;
    bool ignore_wp;
    bool no_of_node;
    int (*reg_read)(void *priv, unsigned int offset, void *val, size_t bytes);
    int (*reg_write)(void *priv, unsigned int offset, void *val, size_t bytes);
    s32 size;
    s32 word_size;
    s32 stride;
    void *priv;
    bool compat;
    device *base_dev;
};

// An error pointer: -EOPNOTSUPP.
nvmem_provider *nvmem_register(const nvmem_provider_config *config);
void nvmem_unregister(nvmem_provider *provider);
