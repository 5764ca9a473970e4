// The test image's IPsec key manager "ktkm", its transform type
// "kt-null-esp" and the control file /proc/ktxfrm through which user space
// installs states and policies of any registered test type, and reads what
// the key manager was told.
#pragma once
#include <net/xfrm.h>

namespace ktkm {

// The socket-option bytes ktkm compiles into a socket policy: a head, then
// exactly nr templates. The selector matches every flow of the family.
struct opt_head {
    u8 magic[2]; // 'k', 't'
    u8 dir;      // 0 in, 1 out
    u8 action;   // 0 allow, 1 block
    u8 nr;       // templates, at most 5
    u8 family;   // 2 for the IPv4 options, 10 for the IPv6 ones
    u8 reserved[2];
};
struct opt_tmpl {
    u8 proto; // 50, 51 or 108
    u8 mode;  // 0 transport, 1 tunnel, 4 BEET
    u8 optional;
    u8 reserved;
    __be32 spi; // 0 = any
    u32 reqid;  // 0 = any
    u8 daddr[16];
    u8 saddr[16];
};
static_assert(sizeof(opt_head) == 8 && sizeof(opt_tmpl) == 44);
constexpr int max_opt_tmpls = 5;

// The compiler: a policy with one reference and the direction in *dir, or
// none with -EINVAL in *dir.
xfrm_policy *compile(sock *sk, int opt, u8 *data, int len, int *dir);

// Key material of a state, in the state's AEAD slot (freed with it); a
// type that needs a key reads it in its init_state.
struct key {
    u32 len;
    u8 bytes[64];
};

// States name their type; a test type joins the table once (0, -EEXIST or
// -ENOSPC). "kt-null-esp" is always there.
int add_type(const char *name, const xfrm_type *type);
const xfrm_type *find_type(const char *name);

} // namespace ktkm
