// Hardware random-number sources: drivers register them, the core picks
// the current one, exposes it as /dev/hwrng and feeds the entropy pool
// from it in the "hwrng" thread.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/random_services.h>

struct device;

struct hwrng {
    const char *name;
    int (*init)(hwrng *rng);
    void (*cleanup)(hwrng *rng);
    int (*data_present)(hwrng *rng, int wait);
    int (*data_read)(hwrng *rng, u32 *data);
    int (*read)(hwrng *rng, void *data, size_t max, bool wait);
    unsigned long priv;
    // Estimated entropy bits per 1024 bits of output; 0 when unknown.
    u16 quality;
    // Owned by the core.
    list_head list;
    kref ref;
    completion_event cleanup_done;
};

[[nodiscard]] int hwrng_register(hwrng *rng);
void hwrng_unregister(hwrng *rng);
[[nodiscard]] int devm_hwrng_register(device *dev, hwrng *rng);
void devm_hwrng_unregister(device *dev, hwrng *rng);
