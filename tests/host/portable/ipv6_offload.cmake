# The IPv6 layer of segmentation and receive coalescing and UDP's offload
# over IPv6. TCP's cores come from the recording fake of the tests (the
# image's answers for an absent TCP stay out).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/ip6_offload.cpp
    ${ROOT}/net/ipv6/udp_offload.cpp)
cmake_language(DEFER CALL target_sources morvu_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/net/tcp_offload_fake.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_ipv6_gro ${CMAKE_SOURCE_DIR}/net/tcp_offload_fake.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_ipv6_gso ${CMAKE_SOURCE_DIR}/net/tcp_offload_fake.cpp)
