// Dynamic per-CPU areas. With one processor a per-CPU pointer is the
// address of the area itself.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

// Largest area and the size of a chunk's unit.
#define PCPU_MIN_UNIT_SIZE (32u << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12u << 10)

// Zeroed area of size bytes, or null. Non-atomic flags may sleep.
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

// Pages populated in all chunks ("Percpu:" of /proc/meminfo).
unsigned long percpu_pages_used();

// Start-up: the first chunk, from early memory only.
void percpu_setup_areas();
