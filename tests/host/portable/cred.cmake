# Credentials, groups, capabilities and their rules, per-user counts, pids
# and the initial name spaces. The capability rule is linked through
# --wrap so that tests can refuse every capability (seam_cred.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/cred.cpp
    ${ROOT}/kernel/cred_groups.cpp
    ${ROOT}/security/keys/*.cpp
    ${ROOT}/kernel/capability.cpp
    ${ROOT}/kernel/user.cpp
    ${ROOT}/kernel/ucount.cpp
    ${ROOT}/kernel/user_namespace.cpp
    ${ROOT}/kernel/utsname.cpp
    ${ROOT}/kernel/nsproxy.cpp
    ${ROOT}/kernel/pid.cpp
    ${ROOT}/kernel/pid_namespace.cpp
    ${ROOT}/kernel/seccomp.cpp
    ${ROOT}/kernel/seccomp_run.cpp
    ${ROOT}/kernel/seccomp_notify.cpp
    ${ROOT}/kernel/fork_args.cpp
    ${ROOT}/kernel/sys_ids.cpp
    ${ROOT}/kernel/sys_rules.cpp
    ${ROOT}/security/commoncap.cpp)
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z19cred_has_capabilityPK11credentialsPK14user_namespaceij)
