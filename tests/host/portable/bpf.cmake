# The BPF execution core: program objects, patching, the interpreter,
# program arrays and the image registry. The fuzz targets run the
# interpreter under checks of its steps, accesses and calls (CMakeLists.txt).
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/kernel/bpf/*.cpp)
# Programs compiled for the BPF target at build time and turned into
# instruction arrays, run by the interpreter's tests.
set(MORVU_BPF_FIXTURE_SRC ${ROOT}/tests/fixtures/bpf/core_progs.c)
set(MORVU_BPF_FIXTURE_HDR ${CMAKE_BINARY_DIR}/gen/bpf_core_progs.h)
add_custom_command(OUTPUT ${MORVU_BPF_FIXTURE_HDR}
    COMMAND clang-14 -O2 -target bpfeb -c ${MORVU_BPF_FIXTURE_SRC} -o ${CMAKE_BINARY_DIR}/gen/bpf_core_progs.o
    COMMAND python3 ${ROOT}/tools/bpf_elf_to_c.py ${CMAKE_BINARY_DIR}/gen/bpf_core_progs.o ${MORVU_BPF_FIXTURE_HDR}
    DEPENDS ${MORVU_BPF_FIXTURE_SRC} ${ROOT}/tools/bpf_elf_to_c.py
    COMMENT "Compiling the BPF program fixtures")
# The same programs behind the user tier's entry, linked by the converter.
set(MORVU_BPF_ENTRY_SRC ${ROOT}/tests/user/bpf/progs/core_entry.c)
set(MORVU_BPF_ENTRY_HDR ${CMAKE_BINARY_DIR}/gen/bpf_progs_core_entry.h)
add_custom_command(OUTPUT ${MORVU_BPF_ENTRY_HDR}
    COMMAND clang-14 -O2 -g -target bpfeb -c ${MORVU_BPF_ENTRY_SRC} -o ${CMAKE_BINARY_DIR}/gen/bpf_progs_core_entry.o
    COMMAND python3 ${ROOT}/tools/bpf_elf_to_c.py ${CMAKE_BINARY_DIR}/gen/bpf_progs_core_entry.o
            ${MORVU_BPF_ENTRY_HDR} core_entry
    DEPENDS ${MORVU_BPF_ENTRY_SRC} ${MORVU_BPF_FIXTURE_SRC} ${ROOT}/tests/user/bpf/progs/progs.h
            ${ROOT}/tools/bpf_elf_to_c.py
    COMMENT "Compiling the linked BPF entry fixture")
add_custom_target(morvu_bpf_fixtures DEPENDS ${MORVU_BPF_FIXTURE_HDR} ${MORVU_BPF_ENTRY_HDR})
cmake_language(DEFER CALL add_dependencies morvu_host_tests morvu_bpf_fixtures)
# The classic-filter code generator: its passes and words are portable;
# the load routines and branch rules it uses come from
# tests/host/seam/seam_bpf_jit.cpp.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/arch/powerpc/net/bpf_jit_classic.cpp)
