# TCP over IPv6: the socket tables, SYN cookies, the connection-socket
# helpers and the receive, reply and error paths. They call the TCP core,
# which the tests supply as a recording fake (net/tcp_core_fake.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/inet6_hashtables.cpp
    ${ROOT}/net/ipv6/syncookies.cpp
    ${ROOT}/net/ipv6/inet6_connection_sock.cpp
    ${ROOT}/net/ipv6/tcp_ipv6.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_cookie_v6 ${ROOT}/tests/host/net/tcp_core_fake.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_tcp6_rcv ${ROOT}/tests/host/net/tcp_core_fake.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_tcp6_err ${ROOT}/tests/host/net/tcp_core_fake.cpp)
