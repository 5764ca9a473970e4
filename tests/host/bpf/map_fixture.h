// Map records for the host tests: create records built field by field in
// the processor's order, element records pointing at host buffers, and
// the release of a map through its work item.
#pragma once
#include "bpf_asm.h"
#include <morvu/bpf_maps.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "seam/seam_workqueue.h"

extern bool seam_capable;

namespace bpf_maps_test {

// Starts from an all-zero record, so a field that a test does not set reads as zero. The setters
// return the record itself so that calls can be chained.
struct create_rec {
    bpf_cmd_attr a = {};
    create_rec(u32 type, u32 ks, u32 vs, u32 max, u32 flags = 0)
    {
        using namespace bpf_attr_off;
        bpf_attr_set_u32(&a, map_type, type);
        bpf_attr_set_u32(&a, key_size, ks);
        bpf_attr_set_u32(&a, value_size, vs);
        bpf_attr_set_u32(&a, max_entries, max);
        bpf_attr_set_u32(&a, map_flags, flags);
    }
    create_rec &set(unsigned off, u32 v)
    {
        bpf_attr_set_u32(&a, off, v);
        return *this;
    }
    // Copies exactly len bytes and adds no terminator, which lets a caller fill the name field
    // completely; the remaining bytes stay zero.
    create_rec &name(const char *n, unsigned len)
    {
        memcpy(a.bytes + bpf_attr_off::map_name, n, len);
        return *this;
    }
};

// Keeps only the addresses of key and value, so both buffers must outlive the call that uses the
// record. Going through unsigned long widens a 32-bit pointer without sign extension.
struct elem_rec {
    bpf_cmd_attr a = {};
    elem_rec(const void *key, void *value, u64 flags = 0)
    {
        bpf_attr_set_u64(&a, bpf_attr_off::elem_key, reinterpret_cast<unsigned long>(key));
        bpf_attr_set_u64(&a, bpf_attr_off::elem_value, reinterpret_cast<unsigned long>(value));
        bpf_attr_set_u64(&a, bpf_attr_off::elem_flags, flags);
    }
};

// The default access mode for the helpers below; update and lookup accept another one to try a map
// opened with fewer rights.
constexpr u32 RW = fm_read | fm_write;

struct map_env : bpf_asm::bpf_env {
    void SetUp() override
    {
        bpf_asm::bpf_env::SetUp();
        seam_capable = true;
    }
    void TearDown() override
    {
        seam_capable = true;
        // Pending map releases must run before the base class passes its RCU quiescent state, so
        // that work they leave to a grace period can still finish in this test.
        seam_workqueue_run();
        bpf_asm::bpf_env::TearDown();
    }
    static bpf_map *make(const create_rec &r)
    {
        int of = -1;
        return bpf_map_new(&r.a, &of);
    }
    // Gives 0 when creation succeeds, and then releases the map at once, so a caller that only
    // wants the error code has nothing to clean up.
    static long create_err(const create_rec &r)
    {
        bpf_map *m = make(r);
        if (IS_ERR(m))
            return PTR_ERR(m);
        drop(m);
        return 0;
    }
    // Putting the reference only queues the release, so the queue is run here and the map is gone
    // when this returns.
    static void drop(bpf_map *m)
    {
        bpf_map_put_user_ref(m);
        seam_workqueue_run();
    }
    static long update(bpf_map *m, const void *key, const void *value, u64 flags = 0, u32 mode = RW)
    {
        // The record has a single value address for both directions. An update only reads through
        // it, which is why dropping const is acceptable here.
        elem_rec r(key, const_cast<void *>(value), flags);
        return bpf_map_update_on(m, nullptr, mode, &r.a);
    }
    static long lookup(bpf_map *m, const void *key, void *value, u64 flags = 0, u32 mode = RW)
    {
        elem_rec r(key, value, flags);
        return bpf_map_lookup_on(m, mode, &r.a);
    }
    static long del(bpf_map *m, const void *key)
    {
        elem_rec r(key, nullptr);
        return bpf_map_delete_on(m, RW, &r.a);
    }
    static long next_key(bpf_map *m, const void *key, void *next)
    {
        // The address for the following key travels in the value field, so next must have room for
        // a whole key.
        elem_rec r(key, next);
        return bpf_map_next_key_on(m, RW, &r.a);
    }
};

} // namespace bpf_maps_test

// Maps created with type information: a blob loaded and held by a
// descriptor of a private table, and element output through a sequential
// file.
#include "btf_blob.h"
#include <morvu/btf.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/seq_file.h>
#include <morvu/task_work.h>
#include <string>

namespace bpf_maps_test {

struct typed_map_env : map_env {
    files_table *saved_files = nullptr;
    int btf_fd = -1;

    void SetUp() override
    {
        map_env::SetUp();
        task_struct *me = get_current();
        saved_files = me->files;
        // Duplicating an empty table gives the task descriptors of its own, so tests see
        // predictable numbers and leave the original table alone.
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
    }
    void TearDown() override
    {
        // The descriptor has to be closed while the private table is still installed, since its
        // number means nothing in the saved one.
        if (btf_fd >= 0) {
            EXPECT_EQ(close_fd((unsigned)btf_fd), 0);
        }
        // Closing a file may postpone its final release, so task callbacks run here and the
        // delayed list is flushed after the table is dropped. The base TearDown comes last because
        // those releases can queue map work for it to run.
        task_callbacks_run();
        task_struct *me = get_current();
        files_struct_put(me->files);
        me->files = saved_files;
        flush_delayed_fput();
        map_env::TearDown();
    }
    // Loads the blob; its descriptor becomes btf_fd.
    void load(const btf_test::blob &bl)
    {
        btf_test::load_result r;
        btf_test::parse(r, bl.bytes());
        ASSERT_EQ(r.err, 0) << r.log;
        file *f = file_alloc(0, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        f->f_ops = &btf_fops;
        f->f_modebits |= fm_opened;
        // The file takes over the reference, and r.b is cleared so that the destructor of r does
        // not drop it a second time.
        f->private_data = r.b;
        r.b = nullptr;
        btf_fd = get_unused_fd_flags(0);
        ASSERT_GE(btf_fd, 0);
        fd_install((unsigned)btf_fd, f);
    }
    // A read-write descriptor of the map in this task's table, as a
    // loader holds one (the host has no anonymous files to make it).
    static int install_map(bpf_map *m)
    {
        file *f = file_alloc(0, nullptr);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        f->f_ops = &bpf_map_fops;
        f->f_modebits |= fm_opened | fm_read | fm_write;
        // No extra reference is taken here: the file simply points at the map the caller already
        // holds.
        f->private_data = m;
        const int fd = get_unused_fd_flags(0);
        if (fd >= 0)
            fd_install((unsigned)fd, f);
        return fd;
    }
    create_rec typed(create_rec r, u32 key_id, u32 value_id) const
    {
        using namespace bpf_attr_off;
        // Needs an earlier load(); before that btf_fd is -1 and would go into the record as
        // 0xffffffff. The record is passed by value, so the caller's own stays untyped.
        return r.set(bpf_attr_off::btf_fd, (u32)btf_fd).set(btf_key_type_id, key_id).set(btf_value_type_id, value_id);
    }
    static std::string show(bpf_map *m, const void *key)
    {
        static char buf[1024];
        seq_file seq;
        seq.buf = buf;
        seq.size = sizeof buf;
        m->ops->map_show_elem(m, key, &seq);
        // Built from the count, so the output needs no terminator, and copied out because the
        // static buffer is reused by the next call.
        return std::string(buf, seq.count);
    }
};

} // namespace bpf_maps_test
