// Registry of pattern-search algorithms by name, and the generic driver
// that feeds an algorithm its data block by block.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/module.h>

// Load the algorithm's module when it is not registered.
#define TS_AUTOLOAD 1u

struct textsearch_config;

// Where the next search starts, and scratch for the block supplier.
struct textsearch_state {
    unsigned int offset;
    alignas(sizeof(void *)) char cb[48];
};

struct textsearch_ops {
    const char *name;
    textsearch_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
    unsigned int (*find)(textsearch_config *conf, textsearch_state *state); // UINT_MAX: none
    void (*destroy)(textsearch_config *conf);
    void *(*get_pattern)(textsearch_config *conf);
    unsigned int (*get_pattern_len)(textsearch_config *conf);
    module *owner;
    list_head list;
};

struct textsearch_config {
    textsearch_ops *ops;
    int flags;
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, textsearch_config *conf,
                                   textsearch_state *state);
    void (*finish)(textsearch_config *conf, textsearch_state *state);
    // the algorithm's private data follows
};

[[nodiscard]] int textsearch_register(textsearch_ops *ops);
[[nodiscard]] int textsearch_unregister(textsearch_ops *ops);
// An error pointer on failure; destroy the result with textsearch_destroy.
textsearch_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                      int flags);
void textsearch_destroy(textsearch_config *conf);
unsigned int textsearch_find_continuous(textsearch_config *conf, textsearch_state *state, const void *data,
                                        unsigned int len);

// For algorithms: a configuration with payload bytes of private data, and
// the way to them.
textsearch_config *alloc_ts_config(size_t payload, gfp_t gfp);
inline void *ts_config_priv(textsearch_config *conf) { return conf + 1; }
