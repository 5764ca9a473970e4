# The kernel virtual address space and vmalloc over host page tables
# (tests/host/seam/seam_pgtable.cpp). Their addresses are not host memory,
# so the other areas keep the memory-backed stand-in of seam_vmalloc.cpp and
# the real code is built under names of its own (host_names_vmalloc.h).
set(MORVU_VMALLOC_SOURCES ${ROOT}/mm/vmap_area.cpp ${ROOT}/mm/vmalloc.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_VMALLOC_SOURCES})
set_source_files_properties(${MORVU_VMALLOC_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/seam/host_names_vmalloc.h")
