// Arrays of spin locks for hashed structures, sized by processor count.
#include <morvu/rhashtable.h>
#include <morvu/slab.h>

// One processor on this system.
#define NR_POSSIBLE_CPUS 1U

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size,
                             unsigned int cpu_mult, gfp_t gfp, const char *, lock_class_key *)
{
    unsigned int size;

    if (cpu_mult) {
        unsigned int nr_pcpus = min<unsigned int>(NR_POSSIBLE_CPUS, 64U);
        size = (unsigned int)min<size_t>((size_t)nr_pcpus * cpu_mult, max_size);
    } else {
        size = (unsigned int)max_size;
    }

    spinlock_t *tlocks = nullptr;
    // Spin locks carry a word here, so the array exists.
    if (sizeof(spinlock_t) != 0) {
        tlocks = static_cast<spinlock_t *>(kmalloc_array(size, sizeof(spinlock_t), gfp));
        if (!tlocks)
            return -ENOMEM;
        for (unsigned int i = 0; i < size; i++)
            spin_lock_init(&tlocks[i]);
    }
    *locks = tlocks;
    *lock_mask = size - 1;
    return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kfree(locks); }
