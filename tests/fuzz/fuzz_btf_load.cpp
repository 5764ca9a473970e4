// Fuzzed bytes as a type-information blob with a log level and size,
// through the whole load. A refused blob fails with one of the loader's
// errors and, when logging, says why; an accepted one is printed for
// every type id over random bytes of the type's size, so a read past the
// value is caught.
#include <cstdio>
#include "fuzz_skb.h"
#include "seam.h"
#include <morvu/bpf_verifier.h>
#include <morvu/btf_check.h>
#include <morvu/btf_show.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/sprintf.h>

namespace {

constexpr u64 MAX_STEPS = 20000;

// Values printed for a type at most, so that huge arrays are skipped.
u64 print_steps(const btf *b, u32 id, u32 depth)
{
    if (depth > 40)
        return MAX_STEPS + 1;
    const btf_type_record *t = btf_type_lookup(b, id);
    if (!t)
        return 1;
    u64 n = 1;
    switch (btf_kind_of(t)) {
    case BTF_KIND_ARRAY: {
        const btf_array_data *a = btf_array_of(t);
        const u64 e = print_steps(b, a->type, depth + 1);
        return a->nelems && e > MAX_STEPS / a->nelems ? MAX_STEPS + 1 : 1 + e * a->nelems;
    }
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        for (u32 i = 0; i < btf_vlen_of(t) && n <= MAX_STEPS; i++)
            n += print_steps(b, btf_members_of(t)[i].type, depth + 1);
        return n;
    case BTF_KIND_DATASEC:
        for (u32 i = 0; i < btf_vlen_of(t) && n <= MAX_STEPS; i++)
            n += print_steps(b, btf_secinfos_of(t)[i].type, depth + 1);
        return n;
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_VAR:
        return 1 + print_steps(b, b->resolved_ids[id], depth + 1);
    default:
        return 1;
    }
}

u64 printed;

void count_out(btf_show_state *, const char *fmt, va_list args)
{
    char buf[256];
    printed += (u64)vsnprintf(buf, sizeof(buf), fmt, args);
}

bool known_error(int err)
{
    return err == -EINVAL || err == -E2BIG || err == -ENOTSUPP || err == -ENOSPC || err == -EEXIST ||
           err == -ENOMEM;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 3)
        return 0;
    const u32 level = data[0] & 3;
    const u32 log_size = 128 + (u32)data[1] * 32;
    const u64 flags = data[2] & 0x1f;
    data += 3;
    size -= 3;
    if (size > 65536)
        return 0;
    std::vector<char> logbuf(log_size + 1, 0);
    bpf_vlog log = {};
    log.level = level;
    log.user_buf = level ? logbuf.data() : nullptr;
    log.total = level ? log_size : 0;
    u8 *copy = static_cast<u8 *>(kvmalloc(size ? size : 1, GFP_KERNEL));
    if (!copy)
        return 0;
    memcpy(copy, data, size);
    btf *b = btf_parse(copy, (u32)size, &log);
    if (IS_ERR(b)) {
        const int err = (int)PTR_ERR(b);
        if (!known_error(err)) {
            fprintf(stderr, "unexpected error %d\n", err);
            abort();
        }
        if (level && err != -ENOMEM && !logbuf[0]) {
            fprintf(stderr, "refused (%d) without a log line\n", err);
            abort();
        }
        return 0;
    }
    for (u32 id = 1; id <= b->nr_types; id++) {
        const btf_type_record *t = btf_type_lookup(b, id);
        u32 vsize = 0;
        if (btf_kind_of(t) == BTF_KIND_DATASEC) {
            vsize = t->size_type;
        } else {
            u32 sid = id;
            if (!btf_sized_type_of(b, &sid, &vsize))
                continue;
        }
        if (vsize > 4096 || print_steps(b, id, 0) > MAX_STEPS)
            continue;
        // Exactly the value's bytes, so any read past them is caught.
        u8 *v = static_cast<u8 *>(malloc(vsize ? vsize : 1));
        for (u32 i = 0; i < vsize; i++)
            v[i] = data[(i * 7 + id) % size];
        printed = 0;
        (void)btf_value_show(b, id, v, flags, count_out, nullptr);
        free(v);
    }
    btf_ref_put(b);
    seam_rcu_quiescent();
    return 0;
}
