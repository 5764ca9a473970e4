// The registry of executable BPF images (address tests for the kernel-text
// check and the exception fix-up, symbol names) and the account of
// executable BPF memory against its limit.
#include <morvu/bpf.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/extable.h>
#include <morvu/hardirq.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>
#include <morvu/btf.h>

// Keeps image symbols on a list and in two address-ordered trees, and counts native pages against
// a limit. bpf_prog_syms_add fills in the symbol inside a program's aux record and hands it to
// bpf_image_sym_add; address lookups then find it without a lock and can lead on to the program's
// fix-up table. Writers hold bpf_image_lock and change the trees one after the other, moving
// readers to the other copy each time. The page account stands apart: allocating does not charge,
// so callers pair charge with uncharge and alloc with free.
static constinit list_head bpf_image_sym_list = LIST_HEAD_INIT(bpf_image_sym_list);
// Two copies of the tree under one sequence count: a writer changes one
// copy at a time, so a reader always has a consistent one to search.
static constinit rb_root bpf_image_tree[2] = {RB_ROOT, RB_ROOT};
static constinit unsigned bpf_image_seq = 0;

// Readers search copy (count & 1); the writer moves them off the copy it
// is about to change.
static void latch_flip()
{
    // From a count of 0, the first flip gives 1 and sends readers to copy 1 while copy 0 changes;
    // the second gives 2 and sends them to the finished copy 0 while copy 1 changes. The increment
    // is not atomic, so the caller must hold bpf_image_lock.
    __atomic_store_n(&bpf_image_seq, bpf_image_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static constinit DEFINE_SPINLOCK(bpf_image_lock);

// Counted in pages, while the two limits below are in bytes.
constinit long bpf_native_pages_used = 0;
constinit u64 bpf_native_limit_max = 0;
constinit u64 bpf_native_limit = 0;

static bpf_image_sym *sym_of(const rb_node *n, unsigned idx)
{
    // Stepping back idx elements gives tree_node[0], whose offset then leads to the symbol. The
    // idx must be that of the tree the node was reached through, or the result points beside the
    // symbol.
    return reinterpret_cast<bpf_image_sym *>(reinterpret_cast<uintptr_t>(n - idx) - offsetof(bpf_image_sym, tree_node));
}

static void tree_insert(bpf_image_sym *s, unsigned idx)
{
    rb_node **link = &bpf_image_tree[idx].rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        const bpf_image_sym *v = sym_of(parent, idx);
        // Equal start addresses go to the right, so a duplicate is linked in rather than refused.
        link = v->first_addr > s->first_addr ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&s->tree_node[idx], parent, link);
    rb_insert_color(&s->tree_node[idx], &bpf_image_tree[idx]);
}

void bpf_image_sym_add(bpf_image_sym *s)
{
    local_bh_disable();
    spin_lock(&bpf_image_lock);
    // A symbol must arrive with an initialised, empty list node. One that is already linked is
    // left as it is, because linking its tree nodes twice would corrupt both trees.
    if (WARN_ON_ONCE(!list_empty(&s->list_node))) {
        spin_unlock(&bpf_image_lock);
        local_bh_enable();
        return;
    }
    list_add_tail(&s->list_node, &bpf_image_sym_list);
    for (unsigned idx = 0; idx < 2; idx++) {
        latch_flip();
        tree_insert(s, idx);
    }
    spin_unlock(&bpf_image_lock);
    local_bh_enable();
}

// Callers remove a symbol once; its node is left unlinked, not emptied,
// so a list walk under RCU can still step past it.
void bpf_image_sym_del(bpf_image_sym *s)
{
    local_bh_disable();
    spin_lock(&bpf_image_lock);
    if (!list_empty(&s->list_node)) {
        for (unsigned idx = 0; idx < 2; idx++) {
            latch_flip();
            rb_erase(&s->tree_node[idx], &bpf_image_tree[idx]);
        }
        list_head *e = &s->list_node;
        e->next->prev = e->prev;
        // Only the neighbours are changed: e->next keeps its value, which is what lets a walker
        // standing on this entry go on.
        __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
        e->prev = LIST_POISON2;
    }
    spin_unlock(&bpf_image_lock);
    local_bh_enable();
}

bpf_image_sym *bpf_ksym_find_by_addr(unsigned long addr)
{
    for (;;) {
        // The low bit of the count picks the copy to search. No lock or reference is taken, so the
        // caller must itself keep the returned symbol from being freed.
        const unsigned seq = __atomic_load_n(&bpf_image_seq, __ATOMIC_ACQUIRE);
        const unsigned idx = seq & 1;
        bpf_image_sym *found = nullptr;
        for (const rb_node *n = __atomic_load_n(&bpf_image_tree[idx].rb_node, __ATOMIC_ACQUIRE); n;) {
            bpf_image_sym *s = sym_of(n, idx);
            if (addr < s->first_addr) {
                n = n->rb_left;
            } else if (addr > s->last_addr) {
                n = n->rb_right;
            } else {
                found = s;
                break;
            }
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // A changed count means a writer may have touched this copy during the walk, so a hit and
        // a miss are both thrown away and the search starts again.
        if (__atomic_load_n(&bpf_image_seq, __ATOMIC_RELAXED) == seq)
            return found;
    }
}

bool bpf_address_in_image(unsigned long addr) { return bpf_ksym_find_by_addr(addr) != nullptr; }

const exception_entry *bpf_image_extable_search(unsigned long addr)
{
    const bpf_image_sym *s = bpf_ksym_find_by_addr(addr);
    // Only symbols marked is_prog are known to sit inside an aux record; for another symbol the
    // container_of below would give a wild pointer.
    if (!s || !s->is_prog)
        return nullptr;
    const bpf_prog_auxrec *aux = container_of(s, bpf_prog_auxrec, image_sym);
    if (!aux->fixup_cnt)
        return nullptr;
    return exception_table_search(aux->fixup_table, aux->fixup_cnt, addr);
}

// "bpf_prog_" and the tag in hex, then "_" and the function record's name
// or the program's own.
static void prog_sym_name(const bpf_prog *prog, char *buf, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator, so a long name is cut short instead of overrunning;
        // size must be at least 1.
        if (n + 1 < size)
            buf[n++] = c;
    };
    for (const char *p = "bpf_prog_"; *p; p++)
        put(*p);
    for (u8 b : prog->prog_tag) {
        put(hex[b >> 4]);
        put(hex[b & 15]);
    }
    const bpf_prog_auxrec *aux = prog->aux;
    const char *name = nullptr;
    size_t max = size;
    // With function records present, a failed lookup leaves just the tag: obj_name is not used as
    // a fallback.
    if (aux->func_info_count) {
        const btf_type_record *t = aux->subprog_index < aux->func_info_count
                                ? btf_type_lookup(aux->prog_btf, aux->func_info[aux->subprog_index].type_id)
                                : nullptr;
        name = t ? btf_name_at(aux->prog_btf, t->name_off) : nullptr;
    } else if (aux->obj_name[0]) {
        name = aux->obj_name;
        max = sizeof(aux->obj_name);
    }
    if (name && *name) {
        put('_');
        for (size_t i = 0; i < max && name[i]; i++)
            put(name[i]);
    }
    buf[n] = 0;
}

void bpf_prog_syms_add(bpf_prog *prog)
{
    if (!(prog->prog_bits & BPF_PROG_RUNS_NATIVE) || !prog->prog_type || !bpf_capable())
        return;
    bpf_image_sym *s = &prog->aux->image_sym;
    const unsigned long entry = reinterpret_cast<unsigned long>(prog->run_entry);
    // The header is found by rounding the entry down to its page, so the entry must lie in the
    // first page of the image. With 4096-byte pages, an entry at 0x5040 gives a header at 0x5000.
    const auto *hdr = reinterpret_cast<const bpf_native_header *>(entry & ~(PAGE_SIZE - 1));
    s->first_addr = entry;
    s->last_addr = (entry & ~(PAGE_SIZE - 1)) + PAGE_SIZE * (unsigned long)hdr->pages;
    prog_sym_name(prog, s->sym_name, sizeof(s->sym_name));
    s->is_prog = true;
    // Comes last because lookups can return the symbol as soon as it is in a tree.
    bpf_image_sym_add(s);
}

static void prog_sym_del(bpf_prog *prog)
{
    // Does not repeat the bpf_capable() test made when adding; a program skipped there is
    // recognised in bpf_image_sym_del by its empty list node.
    if ((prog->prog_bits & BPF_PROG_RUNS_NATIVE) && prog->prog_type)
        bpf_image_sym_del(&prog->aux->image_sym);
}

void bpf_prog_syms_del_all(bpf_prog *prog)
{
    for (u32 i = 0; i < prog->aux->subprog_cnt; i++)
        prog_sym_del(prog->aux->subprog_objs[i]);
    prog_sym_del(prog);
}

u64 bpf_native_area_size() { return vmalloc_limit() - vmalloc_base(); }

int bpf_jit_limits_init()
{
    bpf_native_limit_max = bpf_native_area_size();
    u64 limit = round_up(bpf_native_limit_max / 2, (u64)PAGE_SIZE);
    // Half of the area, capped at 0x7fffffff bytes. With 4096-byte pages the cap lets
    // bpf_native_mem_charge count up to 524287 pages.
    bpf_native_limit = limit > 0x7fffffff ? 0x7fffffff : limit;
    return 0;
}

int bpf_native_mem_charge(u32 pages)
{
    // Adding before testing means that two callers racing for the last pages cannot both pass on
    // an old total. A refused charge is taken back here, so the caller must not uncharge it.
    // Callers with bpf_capable() may exceed the limit, and their pages still count.
    const long used = __atomic_add_fetch(&bpf_native_pages_used, (long)pages, __ATOMIC_RELAXED);
    if ((u64)used > bpf_native_limit / PAGE_SIZE && !bpf_capable()) {
        __atomic_sub_fetch(&bpf_native_pages_used, (long)pages, __ATOMIC_RELAXED);
        return -EPERM;
    }
    return 0;
}

void bpf_native_mem_uncharge(u32 pages) { __atomic_sub_fetch(&bpf_native_pages_used, (long)pages, __ATOMIC_RELAXED); }

// Executable memory from the module area.
void *bpf_native_mem_alloc(unsigned long size)
{
    constexpr u32 exec_prot = 0x3du;
    return vmalloc_node_range_core(size, PAGE_SIZE, vmalloc_base(), vmalloc_limit(), GFP_KERNEL, exec_prot, 0, -1,
                                   __builtin_return_address(0));
}

void bpf_native_mem_free(void *addr) { vfree(addr); }
