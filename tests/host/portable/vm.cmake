# The region code of address spaces, the interval trees and the anon_vma
# families, over host region records (tests/host/seam/seam_vm.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/mmap.cpp
    ${ROOT}/mm/rmap.cpp
    ${ROOT}/mm/mlock.cpp
    ${ROOT}/mm/interval_tree.cpp)
