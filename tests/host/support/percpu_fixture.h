// The per-CPU allocator's state reset for a test of its own, shared by the
// allocator's tests and those of its users.
#pragma once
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
