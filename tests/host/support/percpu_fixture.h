// The per-CPU allocator's state reset for a test of its own, shared by the
// allocator's tests and those of its users.
#pragma once
#include <vector>
#include "support/pa_fixture.h"
#include "../../../mm/percpu_internal.h"

// The allocator's state back to before start-up.
inline void percpu_reset()
{
    percpu_unit_page_count = percpu_unit_bytes = percpu_slot_count = 0;
    percpu_chunk_lists = nullptr;
    percpu_first_chunk = percpu_reserved_chunk = nullptr;
    percpu_first_base = nullptr;
    percpu_empty_pop_pages[0] = percpu_empty_pop_pages[1] = 0;
    percpu_populated_total = 0;
    percpu_atomic_alloc_failed = false;
    percpu_async_enabled = false;
    percpu_warn_budget = PCPU_FAIL_WARN_BUDGET;
    percpu_alloc_mutex.owner = 0;
}

// Pages and per-CPU areas for suites whose objects (devices, counters)
// outlive a case. Another fixture may have put its own memory in place
// since the last call, and freed it: then a new one is made. The old one
// stays mapped for what still points into it, and since it is never
// unmapped no later memory can take its address.
inline void percpu_lasting_memory()
{
    static auto *made = new std::vector<pa_memory *>;
    if (!made->empty() && seam_page_offset == reinterpret_cast<unsigned long>(made->back()->buf))
        return;
    made->push_back(new pa_memory);
    pa_memory *mem = made->back();
    percpu_reset();
    mem->setup(16, [] { percpu_setup_areas(); });
}
