// The key system calls from user space.
#pragma once
#include "syscall.h"

using key_serial = int;
// Real serials are positive, so these negative ids can stand in the same argument without a clash.
constexpr key_serial KEY_SPEC_THREAD = -1, KEY_SPEC_PROCESS = -2, KEY_SPEC_SESSION = -3, KEY_SPEC_USER = -4,
                     KEY_SPEC_USER_SESSION = -5;

static inline long add_key(const char *type, const char *desc, const void *payload, unsigned long plen,
                           key_serial ring)
{
    return sys(__NR_add_key, type, desc, payload, plen, ring);
}
static inline long request_key(const char *type, const char *desc, const char *callout, key_serial dest)
{
    return sys(__NR_request_key, type, desc, callout, dest);
}
// Unused operands default to zero. They are plain longs, so a caller has to cast a pointer itself,
// unlike with sys, which casts its arguments.
static inline long keyctl(int op, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return sys(__NR_keyctl, op, a, b, c, d);
}

// These values are the kernel's interface and must not be renumbered. The gaps, such as 20 or 25
// to 28, are numbers that have no name here.
constexpr int KEYCTL_GET_KEYRING_ID = 0, KEYCTL_JOIN_SESSION_KEYRING = 1, KEYCTL_UPDATE = 2, KEYCTL_REVOKE = 3,
              KEYCTL_CHOWN = 4, KEYCTL_SETPERM = 5, KEYCTL_DESCRIBE = 6, KEYCTL_CLEAR = 7, KEYCTL_LINK = 8,
              KEYCTL_UNLINK = 9, KEYCTL_SEARCH = 10, KEYCTL_READ = 11, KEYCTL_INSTANTIATE = 12, KEYCTL_NEGATE = 13,
              KEYCTL_SET_REQKEY_KEYRING = 14, KEYCTL_SET_TIMEOUT = 15, KEYCTL_ASSUME_AUTHORITY = 16,
              KEYCTL_GET_SECURITY = 17, KEYCTL_SESSION_TO_PARENT = 18, KEYCTL_REJECT = 19, KEYCTL_INVALIDATE = 21, KEYCTL_PKEY_QUERY = 24,
              KEYCTL_RESTRICT_KEYRING = 29, KEYCTL_MOVE = 30, KEYCTL_CAPABILITIES = 31;
