# The IPsec framework: the association and policy databases, bundles, the
# input and output paths, replay windows, selector matching and the hash
# memory, with the IPv4 glue and the IPv6 receive glue.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/xfrm/xfrm_state.cpp
    ${ROOT}/net/xfrm/xfrm_replay.cpp
    ${ROOT}/net/xfrm/xfrm_policy.cpp
    ${ROOT}/net/xfrm/xfrm_hash.cpp
    ${ROOT}/net/xfrm/xfrm_sysctl.cpp
    ${ROOT}/net/xfrm/xfrm_policy_check.cpp
    ${ROOT}/net/xfrm/xfrm_device_event.cpp
    ${ROOT}/net/ipv4/xfrm4_state.cpp
    ${ROOT}/net/ipv4/xfrm4_protocol.cpp
    ${ROOT}/net/xfrm/xfrm_afinfo.cpp
    ${ROOT}/net/xfrm/xfrm_bundle.cpp
    ${ROOT}/net/xfrm/xfrm_input.cpp
    ${ROOT}/net/xfrm/xfrm_output.cpp
    ${ROOT}/net/ipv4/xfrm4_policy.cpp
    ${ROOT}/net/ipv4/xfrm4_input.cpp
    ${ROOT}/net/ipv4/xfrm4_output.cpp
    ${ROOT}/net/ipv6/xfrm6_protocol.cpp
    ${ROOT}/net/ipv6/xfrm6_input.cpp
    ${ROOT}/net/ipv6/xfrm6_policy.cpp
    ${ROOT}/net/ipv6/xfrm6_state.cpp
    ${ROOT}/net/ipv6/xfrm6_output.cpp
    # The test key manager's socket-policy compiler, for its tests and fuzzing.
    ${ROOT}/tests/kernel/xfrm_ktkm_compile.cpp)
