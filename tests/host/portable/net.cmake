# Packet buffers, the flow dissector, classic filters and the address and
# checksum helpers build on the host. The device-layer and destination
# stand-ins are replaced by the test fakes (tests/host/net/net_fakes.cpp),
# which record what the packet-buffer code asks of them.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/core/skbuff.cpp
    ${ROOT}/net/core/skb_*.cpp
    ${ROOT}/net/core/flow_dissector.cpp
    ${ROOT}/net/core/flow_dissector_bpf.cpp
    ${ROOT}/net/core/filter_classic.cpp
    ${ROOT}/net/core/filter_convert.cpp
    ${ROOT}/tests/oracle/classic_filter_run.cpp
    ${ROOT}/net/core/utils.cpp
    ${ROOT}/net/core/tso.cpp
    ${ROOT}/net/core/net_namespace.cpp
    ${ROOT}/net/core/scm.cpp
    ${ROOT}/net/socket.cpp
    ${ROOT}/net/socket_msg.cpp
    ${ROOT}/net/sysctl_net.cpp
    ${ROOT}/net/core/sysctl_net_core.cpp
    ${ROOT}/net/core/sock.cpp
    ${ROOT}/net/core/sock_mem.cpp
    ${ROOT}/net/core/datagram.cpp
    ${ROOT}/net/core/stream.cpp
    ${ROOT}/net/core/secure_seq.cpp
    ${ROOT}/net/core/sock_filter.cpp
    ${ROOT}/net/core/sock_reuseport.cpp
    ${ROOT}/net/core/ptp_classifier.cpp
    ${ROOT}/net/core/netclassid_cgroup.cpp
    ${ROOT}/net/bpf/test_run.cpp
    ${ROOT}/net/core/filter_bpf.cpp
    ${ROOT}/net/core/filter_progtypes.cpp
    ${ROOT}/net/core/filter_skb_meta.cpp
    ${ROOT}/net/core/filter_fib.cpp
    ${ROOT}/net/core/bpf_sk_storage.cpp
    ${ROOT}/net/core/filter_sock.cpp
    ${ROOT}/net/core/filter_sock_addr.cpp
    ${ROOT}/net/core/filter_cg_sock.cpp
    ${ROOT}/net/core/filter_tunnel.cpp
    ${ROOT}/net/core/filter_room.cpp
    ${ROOT}/net/core/filter_sk_lookup.cpp
    ${ROOT}/net/core/filter_reuseport.cpp
    ${ROOT}/net/core/filter_syncookie.cpp
    ${ROOT}/net/core/proto.cpp
    ${ROOT}/net/core/request_sock.cpp
    ${ROOT}/net/core/sock_tcp_absent.cpp
    ${ROOT}/net/core/dev.cpp
    ${ROOT}/net/core/xdp.cpp
    ${ROOT}/net/core/page_pool.cpp
    ${ROOT}/net/core/xdp_redirect.cpp
    ${ROOT}/net/core/dev_xdp.cpp
    ${ROOT}/net/core/dev_addr_lists.cpp
    ${ROOT}/net/core/dev_adjacency.cpp
    ${ROOT}/net/core/dev_features.cpp
    ${ROOT}/net/core/dev_ioctl.cpp
    ${ROOT}/net/core/dev_notify.cpp
    ${ROOT}/net/core/dev_queues.cpp
    ${ROOT}/net/core/dev_ptype.cpp
    ${ROOT}/net/core/dev_rx.cpp
    ${ROOT}/net/core/dev_xmit.cpp
    ${ROOT}/net/core/dev_validate.cpp
    ${ROOT}/net/core/napi.cpp
    ${ROOT}/net/core/gro.cpp
    ${ROOT}/net/core/gro_cells.cpp
    ${ROOT}/net/ethernet/eth.cpp
    ${ROOT}/net/core/link_watch.cpp
    ${ROOT}/net/core/net-sysfs.cpp
    ${ROOT}/net/core/net-procfs.cpp
    # Queueing disciplines, classifiers with their offload, the statistics dumps.
    ${ROOT}/net/sched/*.cpp
    ${ROOT}/net/core/gen_stats.cpp
    ${ROOT}/net/core/gen_estimator.cpp
    ${ROOT}/net/core/flow_offload.cpp
    # The ethtool ioctl and netlink family over generic netlink.
    ${ROOT}/net/ethtool/*.cpp
    ${ROOT}/net/netlink/genetlink.cpp
    # Devlink's family and driver interface, over the same fake sends.
    ${ROOT}/net/devlink/*.cpp
    ${ROOT}/drivers/net/loopback.cpp
    # Routing netlink's mutex, registry, dispatcher and link messages; its
    # kernel socket and sends are the fake of tests/host/seam/seam_rtnl.cpp.
    ${ROOT}/net/core/rtnetlink.cpp
    ${ROOT}/net/core/rtnetlink_link.cpp
    ${ROOT}/net/core/rtnetlink_notify.cpp
    ${ROOT}/net/core/rtnetlink_new.cpp
    ${ROOT}/net/core/rtnetlink_stats.cpp
    ${ROOT}/net/core/rtnetlink_set.cpp
    ${ROOT}/net/core/rtnetlink_fdb.cpp
    ${ROOT}/net/wireless/wext_core.cpp
    ${ROOT}/net/ipv4/tcp_cong.cpp

    ${ROOT}/net/unix/unix_name.cpp
    # The message helpers and policy descriptions; the socket family under
    # them is the fake of tests/host/seam/seam_netlink.cpp.
    ${ROOT}/net/netlink/af_netlink_msg.cpp
    ${ROOT}/net/netlink/policy.cpp
    # Destination entries, neighbour tables, tunnel kinds, policy rules
    # and the forwarding-table notifier.
    ${ROOT}/net/core/dst.cpp
    ${ROOT}/net/core/dst_cache.cpp
    ${ROOT}/net/core/lwtunnel.cpp
    ${ROOT}/net/core/neighbour.cpp
    ${ROOT}/net/core/neighbour_netlink.cpp
    ${ROOT}/net/core/neighbour_sysctl.cpp
    ${ROOT}/net/core/fib_notifier.cpp
    ${ROOT}/net/core/fib_rules.cpp
    ${ROOT}/net/llc/*.cpp
    ${ROOT}/net/core/netpoll.cpp
    ${ROOT}/net/core/netpoll_dev.cpp)

# Waiting for RCU callbacks sleeps in the image; the name-space code's waits
# run the RCU vector on the test thread instead (tests/host/seam/seam_net.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC -Wl,--wrap=_Z11rcu_barrierv)

# The sock waits sleep through these; a test may play the sleep instead
# (seam_net.cpp: seam_net_sleep).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z10wait_wokenP10wait_entryjl -Wl,--wrap=_Z16schedule_timeoutl)

# The packet-buffer code's checksum-fault reports and busy polls are
# counted by the seam instead (seam_net.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z20netdev_rx_csum_faultP10net_deviceP6skbuff -Wl,--wrap=_Z14napi_busy_loopjPFbPvmES_)

# Releases of destination entries are counted by the seam, which passes
# them on only when a test asks (seam_net.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC -Wl,--wrap=_Z11dst_releaseP3dst)

# The socket-diagnostics core, built into its fuzz target alone: its
# kernel sockets are not made there, the requests go straight to the
# dispatcher.
set(MORVU_FUZZ_EXTRA_fuzz_sock_diag_req ${ROOT}/net/core/sock_diag.cpp)

# Packet sockets, built into their two fuzz targets alone.
file(GLOB MORVU_PACKET_SOURCES ${ROOT}/net/packet/*.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_packet_sockopt ${MORVU_PACKET_SOURCES})
set(MORVU_FUZZ_EXTRA_fuzz_packet_tx ${MORVU_PACKET_SOURCES})
# The local-socket family, for the stream fuzz target only.
set(MORVU_FUZZ_EXTRA_fuzz_unix_stream ${ROOT}/net/unix/af_unix.cpp ${ROOT}/net/unix/unix_data.cpp
    ${ROOT}/net/unix/garbage.cpp)
