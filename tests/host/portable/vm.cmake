# The region code of address spaces, the interval trees and the anon_vma
# families, over host region records (tests/host/seam/seam_vm.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/mmap.cpp
    ${ROOT}/mm/rmap.cpp
    ${ROOT}/mm/mlock.cpp
    ${ROOT}/mm/mlock_shm.cpp
    ${ROOT}/mm/interval_tree.cpp
    ${ROOT}/mm/special_mapping.cpp)

# The mapping calls over fixture page tables, built into fuzz_vma_ops alone:
# the unit tests keep their recording stand-ins for the same names.
set(MORVU_FUZZ_EXTRA_fuzz_vma_ops
    ${ROOT}/mm/mmap_request.cpp
    ${ROOT}/mm/mmap_teardown.cpp
    ${ROOT}/mm/mprotect.cpp
    ${ROOT}/mm/mremap.cpp
    ${ROOT}/mm/madvise.cpp
    ${ROOT}/mm/mlock_calls.cpp
    ${ROOT}/mm/memory.cpp
    ${ROOT}/mm/memory_fault.cpp
    ${ROOT}/mm/mmu_gather.cpp
    ${ROOT}/mm/pagewalk.cpp
    ${ROOT}/mm/gup.cpp
    ${ROOT}/mm/rmap_walk.cpp)
