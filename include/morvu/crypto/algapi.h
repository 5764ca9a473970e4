// Registering algorithms, templates (algorithm factories), the instances
// they build and the spawns (counted references) that tie an instance to
// the algorithms it is made of; template parameters; request queues and
// byte operations for implementations.
#pragma once
#include <morvu/byteorder.h>
#include <morvu/crypto/api.h>
#include <morvu/workqueue.h>
#include <net/netlink.h>

struct crypto_spawn_record;

struct crypto_template_record {
    list_head list{}; // in the template list
    hlist_head instances{}; // its registered instances
    module *owner{};
    int (*create)(crypto_template_record *tmpl, netlink_attribute **tb) = nullptr;
    char name[CRYPTO_MAX_ALG_NAME]{};
};

struct crypto_instance_record {
    crypto_alg alg;
    crypto_template_record *tmpl;
    union {
        hlist_node list;             // after registration: in the template's list
        crypto_spawn_record *spawns; // before: the chain of spawns
    };
    work_item free_work;
    alignas(8) u8 ctx[];
};

struct crypto_spawn_record {
    list_head list; // in the users list of alg
    crypto_alg *alg;
    union {
        crypto_spawn_record *next;   // before registration
        crypto_instance_record *inst; // after
    };
    const crypto_alg_kind_record *frontend; // null for the single-block cipher
    u32 mask;
    bool dead;
    bool registered;
};

// Template parameter attributes.
constexpr u16 CRYPTOA_ALG = 1;
constexpr u16 CRYPTOA_TYPE = 2;
constexpr u16 CRYPTOA_U32 = 3;
constexpr unsigned int CRYPTO_MAX_ATTRS = 32;

struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_number {
    u32 num;
};

inline void *crypto_instance_ctx(crypto_instance_record *inst) { return inst->ctx; }
inline crypto_instance_record *crypto_alg_instance(crypto_alg *alg)
{
    return container_of(alg, crypto_instance_record, alg);
}

// Algorithms.
[[nodiscard]] int crypto_register_alg(crypto_alg *alg);
void crypto_unregister_alg(crypto_alg *alg);
[[nodiscard]] int crypto_register_algs(crypto_alg *algs, int count);
void crypto_unregister_algs(crypto_alg *algs, int count);

// Templates.
[[nodiscard]] int crypto_register_template(crypto_template_record *tmpl);
[[nodiscard]] int crypto_register_templates(crypto_template_record *tmpls, int count);
void crypto_unregister_template(crypto_template_record *tmpl);
void crypto_unregister_templates(crypto_template_record *tmpls, int count);
crypto_template_record *crypto_lookup_template(const char *name);

// Instances.
[[nodiscard]] int crypto_register_instance(crypto_template_record *tmpl, crypto_instance_record *inst);
void crypto_unregister_instance(crypto_instance_record *inst);
[[nodiscard]] int crypto_inst_setname(crypto_instance_record *inst, const char *name, crypto_alg *alg);

// Spawns.
[[nodiscard]] int crypto_grab_spawn(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                    u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn_record *spawn);
[[nodiscard]] crypto_transform *crypto_spawn_tfm(crypto_spawn_record *spawn, u32 type, u32 mask);
[[nodiscard]] void *crypto_spawn_tfm2(crypto_spawn_record *spawn);
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg);
void crypto_remove_final(list_head *list);

// Parameters.
[[nodiscard]] crypto_attr_type *crypto_get_attr_type(netlink_attribute **tb);
[[nodiscard]] int crypto_check_attr_type(netlink_attribute **tb, u32 type, u32 *mask_ret);
[[nodiscard]] const char *crypto_attr_alg_name(netlink_attribute *rta);
[[nodiscard]] int crypto_attr_u32(netlink_attribute *rta, u32 *num);
int crypto_type_has_alg(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask);

// The crypto manager's chain.
int crypto_register_notifier(notifier_entry *nb);
int crypto_unregister_notifier(notifier_entry *nb);

// Records a test result for the algorithm under test by that driver name.
void crypto_alg_tested(const char *name, int err);

// Request queues: at most max_qlen requests, then only backloggable ones.
struct crypto_request_queue {
    list_head list;
    list_head *backlog;
    u32 qlen;
    u32 max_qlen;
};
void crypto_init_queue(crypto_request_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_request_queue *queue, crypto_request_base *request);
void crypto_enqueue_request_head(crypto_request_queue *queue, crypto_request_base *request);
crypto_request_base *crypto_dequeue_request(crypto_request_queue *queue);

// Byte operations: a big-endian counter increment and exclusive-or.
void crypto_inc(u8 *a, unsigned int size);
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
    // One aligned block, the modes' common case, stays inline.
    if (__builtin_constant_p(size) && size == 16 &&
        ((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 3) == 0) {
        auto *d = reinterpret_cast<u32_alias *>(dst);
        const auto *s = reinterpret_cast<const u32_alias *>(src);
        d[0] ^= s[0];
        d[1] ^= s[1];
        d[2] ^= s[2];
        d[3] ^= s[3];
        return;
    }
    __crypto_xor(dst, dst, src, size);
}
