# Container types: the stand-ins they lean on build on the host as well.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/workqueue.cpp
    ${ROOT}/kernel/workqueue_pool.cpp
    ${ROOT}/kernel/workqueue_sysfs.cpp
    ${ROOT}/fs/seq_file.cpp)

# Benchmark of the containers beside the standard library's: its own
# optimised copy of the kernel library, without sanitizers. On x86-64 it
# times them; the big-endian build's hash-table loops are counted in
# instructions under the user-mode emulator.
# Built on request: ninja -C build/host bench_containers
function(morvu_containers_bench)
    # The interpreter, a library of its own elsewhere, is one more member here.
    add_library(morvu_kernel_bench STATIC EXCLUDE_FROM_ALL ${KERNEL_SOURCES} ${MORVU_BPF_INTERP} ${SEAM_SOURCES})
    target_include_directories(morvu_kernel_bench PUBLIC
        ${CMAKE_SOURCE_DIR}/seam/include ${ROOT}/include ${CMAKE_SOURCE_DIR}/seam)
    target_compile_definitions(morvu_kernel_bench PUBLIC MORVU_HOST=1)
    # The scheduler's section layout, as for the test binary.
    target_link_options(morvu_kernel_bench PUBLIC -Wl,-T,${CMAKE_SOURCE_DIR}/seam/sched_sections.ld)
    # jiffies is the low word of jiffies_64 (x86-64 only here), as in the test binary.
    target_link_options(morvu_kernel_bench PUBLIC "-Wl,--defsym=jiffies=jiffies_64")
    # The seam's workqueue wrappers, as in the test binary (kobject.cmake).
    target_link_options(morvu_kernel_bench PUBLIC -Wl,--wrap=_Z15alloc_workqueuePKcjiz
        -Wl,--wrap=_Z10flush_workP9work_item -Wl,--wrap=_Z15flush_workqueueP9workqueue)
    # The seam's sleep wrappers (net.cmake, locks.cmake) reach the real
    # sleeps through these.
    target_link_options(morvu_kernel_bench PUBLIC -Wl,--wrap=_Z10wait_wokenP10wait_entryjl
        -Wl,--wrap=_Z16schedule_timeoutl -Wl,--wrap=_Z21schedule_timeout_idlel)
    # The seam counts destination releases (net.cmake) and reaches the real one through this.
    target_link_options(morvu_kernel_bench PUBLIC -Wl,--wrap=_Z11dst_releaseP3dst)
    # The IPv4 receive seam's wrappers (ipv4.cmake).
    target_link_options(morvu_kernel_bench PUBLIC -Wl,--wrap=_Z11__icmp_sendP6skbuffiijPK10ip_options
        -Wl,--wrap=_Z17raw_deliver_localP6skbuffi -Wl,--wrap=_Z14raw_socket_rcvP4sockP6skbuff
        -Wl,--wrap=_Z20ip_route_input_norefP6skbuffjjhP10net_device)
    target_compile_options(morvu_kernel_bench PRIVATE -O2 -ffreestanding -Wall -Wextra -Werror
        -include ${CMAKE_SOURCE_DIR}/seam/host_names.h
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    # The architecture entry points and the inert IPv6 core the portable
    # code names, as the fuzz targets have them.
    add_executable(bench_containers EXCLUDE_FROM_ALL ${ROOT}/tests/host/bench/bench_containers.cpp
        ${ROOT}/tests/fuzz/arch_links.cpp ${ROOT}/tests/fuzz/ipv6_core_links.cpp)
    target_include_directories(bench_containers PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(bench_containers PRIVATE -O2 -Wall -Wextra -Werror)
    target_link_libraries(bench_containers PRIVATE morvu_kernel_bench)
    if(MORVU_HOST_PPC)
        target_link_libraries(bench_containers PRIVATE morvu_boot_asm)
    endif()
endfunction()
cmake_language(DEFER CALL morvu_containers_bench)
