// Fuzzed sequences on a small default-hierarchy tree: direct attach with
// every flag combination (replace included), detach, link create, update,
// detach and close, mkdir and rmdir of leaves, and query. After every step
// each live cgroup's lists, modes and effective arrays equal a reference
// model, every program's reference count is what the attachments and
// links hold, and a failed step changed nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <vector>
#include "host_names.h"
#include "seam.h"
#include "seam_workqueue.h"
#include <morvu/bpf_prog.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs_internal.h>
#include <morvu/fs.h>
#include <morvu/kernfs.h>
#include <morvu/memblock.h>
#include <morvu/mm_util.h>
#include <morvu/wait.h>
#include <morvu/mount.h>
#include <morvu/ramfs.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>
#include <morvu/task_work.h>
#include <morvu/user_namespace.h>

// Runs the real cgroup attach, detach, link and query code in lockstep with a model made of plain
// vectors, and aborts at the first difference. For a step that attaches, detaches or updates, the
// model works out the expected return code, the real call is made and the two are compared, and
// check() then compares the state of the live nodes. Host memory, programs and directory
// descriptors are set up once and shared by later inputs, while the model and the cgroups below
// the root are built anew for each input. The teardown must therefore bring reference counts and
// sibling lists back to where they began, or the next input would start from a state its model
// does not describe.
extern mount *anon_files_mount;
extern inode *anon_shared_inode;
void seam_cred_caches_init();

namespace {

// The last program has a type of its own and is never attached: attach and link create pick from
// the first PROGS - 1. It serves as the wrong type in a link update and as an absent name in a
// detach.
constexpr int NODES = 8, PROGS = 9, LINKS = 12, TYPES = 2;
constexpr u32 OVR = BPF_F_ALLOW_OVERRIDE, MULTI = BPF_F_ALLOW_MULTI, REPL = BPF_F_REPLACE;

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    // The leak checker does not scan a plain mapping by itself, so heap objects whose only
    // pointers lie in this region would be reported as leaked.
    __lsan_register_root_region(buf, size);
    // Physical address 0 is the start of the mapping: the same base serves both address
    // translations, and memblock is given the range from 0 to size.
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    dentry_inode_hash_early_init();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    bit_wait_table_init();
    radix_tree_cache_init();
    seam_cred_caches_init();
    // Raised so that the per-user limits do not refuse an operation the model expects to succeed.
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    // Link descriptors are anonymous files: their shared inode, on any
    // in-memory mount.
    vfs_object_caches_init();
    anon_files_mount = kern_mount(&ramfs_fs_type);
    if (IS_ERR(anon_files_mount))
        abort();
    anon_shared_inode = alloc_anon_inode(anon_files_mount->mnt_sb);
    if (IS_ERR(anon_shared_inode))
        abort();
    files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    (void)get_unused_fd_flags(0); // descriptor 0 stays taken
}

// A cgroup2 directory as a descriptor sees it, so that links find their
// cgroup as the bpf call does.
struct dir_file {
    kernfs_node kn;
    inode in;
    super_block sb;
    dentry d;
    int fd;
};

// Fixed slots, reused by every input. The directory records point at them for the life of the
// process, so a cgroup is rebuilt in place and never moved.
cgroup nodes[NODES];
// Levels 0 to NODES: a chain of every node below the root's child reaches
// level NODES.
u64 ancestor_ids[NODES][NODES + 1];
dir_file dirs[NODES];
bpf_prog *progs[PROGS];

cgroup *root() { return &cgrp_dfl_root.cgrp; }

void setup_once()
{
    memory();
    memset(static_cast<void *>(&cgrp_dfl_root.cgrp), 0, sizeof(cgrp_dfl_root.cgrp));
    cgroup_root_init(&cgrp_dfl_root, 0);
    cgroup *r = root();
    r->self.flags |= CSS_UNCOUNTED;
    cgrp_dfl_root.cgrp_ancestor_id_storage = 1;
    // The root has one ancestor id, its own, at level 0. add_node() copies it into slot 0 of each
    // node's row.
    r->ancestor_ids = &cgrp_dfl_root.cgrp_ancestor_id_storage;
    r->self.serial_nr = 1;
    // The root goes first, because every node inherits from a parent that must already have its
    // effective arrays.
    if (cgroup_bpf_inherit_parent(r))
        abort();
    for (int i = 0; i < PROGS; i++) {
        // Bare records: the links and arrays read only the type, the id and the count.
        auto *p = static_cast<bpf_prog *>(calloc(1, sizeof(bpf_prog) + sizeof(bpf_insn)));
        p->aux = static_cast<bpf_prog_auxrec *>(calloc(1, sizeof(bpf_prog_auxrec)));
        p->prog_type = i == PROGS - 1 ? 9 : 8;
        p->aux->prog_id = (u32)i + 1;
        // This one reference belongs to the harness and is never dropped, so no sequence of
        // detaches frees a program. model::refs() starts at 1 for it.
        atomic64_set(&p->aux->refcnt, 1);
        progs[i] = p;
    }
    for (int i = 0; i < NODES; i++) {
        dir_file *df = &dirs[i];
        df->kn.flags = KNODE_DIR;
        // A lookup goes from the descriptor through file, dentry, inode and kernfs node to this
        // pointer. It names the slot, not one particular cgroup, so it stays right after
        // add_node() refills the slot.
        df->kn.priv = &nodes[i];
        df->in.i_private = &df->kn;
        df->sb.s_type = &cgroup2_fs_type;
        df->d.d_sb = &df->sb;
        df->d.d_inode = &df->in;
        file *f = file_alloc(0, nullptr);
        if (IS_ERR(f))
            abort();
        f->f_location.dentry = &df->d;
        f->f_modebits |= fm_opened;
        df->fd = get_unused_fd_flags(0);
        if (df->fd < 0)
            abort();
        // Held for the process's life: the fake dentry is never put.
        fd_install((unsigned)df->fd, f);
    }
}

// ---- the reference ----

struct entry {
    int prog; // index, or -1 for a link
    int link;
};

// Open and attached are separate states. A link that was detached, or whose cgroup was removed,
// has node -1 but stays open and keeps its program reference until its descriptor is closed.
struct mlink {
    bool open = false;
    int node = -1; // attached to, -1 once detached
    int type = 0;
    int prog = 0;
    int fd = -1;
};

struct model {
    bool live[NODES] = {};
    int parent[NODES] = {};
    u32 flags[NODES][TYPES] = {};
    std::vector<entry> list[NODES][TYPES];
    mlink links[LINKS];

    // A link's entry stores the link's number, not its program, so changing links[].prog on an
    // update changes every list and effective array that shows it.
    int prog_of(const entry &e) const { return e.prog >= 0 ? e.prog : links[e.link].prog; }

    // The walk the hooks' arrays come from.
    std::vector<int> effective(int n, int t) const
    {
        std::vector<int> out;
        // Goes from the node up to node 0, whose parent is -1. An ancestor adds its programs if
        // nothing has been collected yet or if its own mode is multi. With [a] here and [b] in the
        // parent, a multi parent gives [a, b], while an override parent is passed over and gives
        // [a]. Passing one over does not end the walk.
        for (int q = n; q >= 0; q = parent[q])
            if (out.empty() || (flags[q][t] & MULTI))
                for (const entry &e : list[q][t])
                    out.push_back(prog_of(e));
        return out;
    }

    bool allowed_below(int n, int t) const
    {
        // The nearest ancestor with something attached decides: multi allows, a single program
        // allows only if it was attached with override. Empty ancestors are passed over, and their
        // mode is 0 because detach() clears it. The node's own mode is left to attach().
        for (int q = parent[n]; q >= 0; q = parent[q]) {
            if (flags[q][t] & MULTI)
                return true;
            if (list[q][t].size() == 1)
                return flags[q][t] & OVR;
        }
        return true;
    }

    // A direct attach (prog >= 0) or a link's (link >= 0, always multi).
    int attach(int n, int t, int prog, int link, int replace, u32 f)
    {
        if ((f & OVR) && (f & MULTI))
            return -EINVAL;
        if ((f & REPL) && !(f & MULTI))
            return -EINVAL;
        // A program to replace must be given exactly when the flag is set. With replace = 3 and no
        // flag this is false != true, so it is refused, and so is the flag with replace = -1. The
        // order of all these checks matters, since the first that fails sets the expected error.
        if ((replace < 0) != !(f & REPL))
            return -EINVAL;
        if (!allowed_below(n, t))
            return -EPERM;
        auto &l = list[n][t];
        // The replace flag belongs to one call and is not stored; only the two mode bits are
        // compared and kept.
        const u32 mode = f & (OVR | MULTI);
        if (!l.empty() && flags[n][t] != mode)
            return -EPERM;
        // Tested before the replace case, so a full list refuses a replacement too, although that
        // would not make it longer.
        if (l.size() >= CGROUP_BPF_MAX_PROGS)
            return -E2BIG;
        const entry add = {prog, link};
        // Without multi the list holds at most one entry, and a second attach in the same mode
        // overwrites it, even with the same program.
        if (!(f & MULTI)) {
            if (l.empty())
                l.push_back(add);
            else
                l[0] = add;
        } else {
            // A program may be attached directly only once per multi list, though links may carry
            // it as well, since their entries have prog -1. Replacing 3 with 3 passes; replacing 3
            // with 5 while 5 is already listed is -EINVAL, even if 3 is absent.
            if (prog >= 0)
                for (const entry &e : l)
                    if (e.prog == prog && prog != replace)
                        return -EINVAL;
            if (replace >= 0) {
                // Only direct entries can match, as replace is not negative here. The new entry
                // takes the old one's position, which keeps the order of the effective array.
                auto it = std::find_if(l.begin(), l.end(), [&](const entry &e) { return e.prog == replace; });
                if (it == l.end())
                    return -ENOENT;
                *it = add;
            } else {
                l.push_back(add);
            }
        }
        // Reached only on success. The error returns above come before any change, so a refused
        // attach leaves the model as it was.
        flags[n][t] = mode;
        return 0;
    }

    int detach(int n, int t, int prog, int link)
    {
        auto &l = list[n][t];
        // Outside multi mode the given program is ignored, as there is only one entry to remove.
        // An empty list has mode 0 and lands here too, so it answers -ENOENT even when no program
        // is named.
        if (!(flags[n][t] & MULTI)) {
            if (l.empty())
                return -ENOENT;
            l.erase(l.begin());
        } else {
            if (prog < 0 && link < 0)
                return -EINVAL;
            auto it = std::find_if(l.begin(), l.end(), [&](const entry &e) {
                return link >= 0 ? e.link == link && e.prog < 0 : e.prog == prog;
            });
            if (it == l.end())
                return -ENOENT;
            l.erase(it);
        }
        // Once empty, the list forgets its mode, so the next attach may choose another.
        if (l.empty())
            flags[n][t] = 0;
        return 0;
    }

    // The harness's own reference, one for each direct entry and one for each open link. Link
    // entries have prog -1 and are not counted a second time. A program attached directly to two
    // nodes and held by one open link gives 1 + 2 + 1 = 4.
    int refs(int p) const
    {
        int r = 1;
        for (int n = 0; n < NODES; n++)
            for (int t = 0; t < TYPES; t++)
                for (const entry &e : list[n][t])
                    r += e.prog == p;
        for (const mlink &l : links)
            r += l.open && l.prog == p;
        return r;
    }
    int entries() const
    {
        int c = 0;
        for (int n = 0; n < NODES; n++)
            for (int t = 0; t < TYPES; t++)
                c += (int)list[n][t].size();
        return c;
    }
};

// ---- the kernel side ----

void settle()
{
    // Runs the deferred work of each kind, so that the final puts have happened before check()
    // reads the reference counts.
    task_callbacks_run();
    flush_delayed_fput();
    seam_workqueue_run();
    seam_rcu_quiescent();
}

void close_fd(int fd)
{
    file *f = fd_take_from_table(get_current()->files, (unsigned)fd);
    if (!f)
        abort();
    fput(f);
    settle();
}

void add_node(int i, cgroup *parent)
{
    cgroup *c = &nodes[i];
    // The slot may still hold a cgroup from an earlier input.
    memset(static_cast<void *>(c), 0, sizeof(*c));
    c->root = parent->root;
    cgroup_init_housekeeping(c);
    c->self.flags |= CSS_UNCOUNTED | CSS_ONLINE;
    c->self.parent = &parent->self;
    c->level = parent->level + 1;
    c->ancestor_ids = ancestor_ids[i];
    // The row is the parent's row plus the node's own id at its level. For node 1 below node 0,
    // levels 0 and 1 are copied as 1 and 100, and level 2 becomes 101.
    for (int l = 0; l <= parent->level; l++)
        ancestor_ids[i][l] = parent->ancestor_ids[l];
    ancestor_ids[i][c->level] = 100 + (u64)i;
    c->self.serial_nr = 10 + (u64)i;
    // remove_node() does not undo this; a removed node stays on its parent's list until the end of
    // the input.
    list_add_tail(&c->self.sibling, &parent->self.children);
    if (cgroup_bpf_inherit_parent(c))
        abort();
}

// The cgroup goes offline; its BPF state is released once nothing holds it.
void remove_node(int i)
{
    cgroup *c = &nodes[i];
    c->self.flags &= ~CSS_ONLINE;
    cgroup_bpf_go_offline(c);
    settle();
}

void check(const model &m)
{
    for (int n = 0; n < NODES; n++) {
        if (!m.live[n])
            continue;
        cgroup *c = &nodes[n];
        for (int t = 0; t < TYPES; t++) {
            if (c->bpf.flags[t] != m.flags[n][t])
                abort();
            const std::vector<int> want = m.effective(n, t);
            // The array ends at an entry with a null program. Pointers are compared in order, and
            // the test after the loop catches an array longer than the model's.
            const bpf_prog_array_item *it = c->bpf.effective[t]->items;
            for (int p : want)
                if ((it++)->prog != progs[p])
                    abort();
            if (it->prog)
                abort();
            // Only the length of the own list is compared here; its programs and their order show
            // in the node's effective array.
            size_t listed = 0;
            const cgroup_bpf_entry *e;
            list_for_each_entry(e, &c->bpf.progs[t], node) listed++;
            if (listed != m.list[n][t].size())
                abort();
        }
    }
    for (int p = 0; p < PROGS; p++)
        if (atomic64_read(&progs[p]->aux->refcnt) != m.refs(p))
            abort();
    if (atomic_read(&cgroup_bpf_enabled_key) != m.entries())
        abort();
}

int query(int n, int t, bool effective, u32 room, u32 *ids, u32 *flags, u32 *count)
{
    bpf_cmd_attr in = {}, out;
    bpf_attr_set_u32(&in, 4, (u32)t);
    bpf_attr_set_u32(&in, 8, effective ? BPF_F_QUERY_EFFECTIVE : 0);
    bpf_attr_set_u64(&in, 16, (u64)(uintptr_t)ids);
    // The same field carries the room in and the total out, which is why the count is read back
    // from offset 24 below.
    bpf_attr_set_u32(&in, 24, room);
    out = in;
    const int r = cgroup_bpf_query_entry(&nodes[n], &in, &out);
    *flags = bpf_attr_u32(&out, 12);
    *count = bpf_attr_u32(&out, 24);
    return r;
}

struct reader {
    const uint8_t *p;
    size_t n;
    // Exhausted input reads as zeros, so a step cut short still runs with defined operands.
    u8 byte() { return n ? (n--, *p++) : 0; }
};

int live_pick(const model &m, u8 b)
{
    int live[NODES], k = 0;
    for (int i = 0; i < NODES; i++)
        if (m.live[i])
            live[k++] = i;
    // k is at least 1, because node 0 is never removed while steps run. With nodes 0, 2 and 5
    // live, b = 7 gives 7 % 3 = 1, which is node 2.
    return live[b % k];
}

bool has_children(const model &m, int n)
{
    // Removed children do not count, although their parent[] still names this node.
    for (int i = 0; i < NODES; i++)
        if (m.live[i] && m.parent[i] == n)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup_once();
        ready = true;
    }
    reader in{data, size};
    model m;
    // Node 0 is a child of the root, which stays empty: everything of one
    // input lives below node 0 and goes with it.
    for (int i = 0; i < NODES; i++)
        m.parent[i] = -1;
    add_node(0, root());
    m.live[0] = true;
    // Starts with two to four nodes: 1 and 2 go below node 0, and 3 below node 1.
    const int extra = 1 + in.byte() % 3;
    for (int i = 1; i <= extra; i++) {
        m.parent[i] = (i - 1) / 2;
        add_node(i, &nodes[m.parent[i]]);
        m.live[i] = true;
    }
    check(m);

    for (int step = 0; step < 200 && in.n; step++) {
        const u8 op = in.byte(), a = in.byte(), b = in.byte();
        const int n = live_pick(m, a), t = (a >> 4) & 1;
        switch (op % 9) {
        case 0:
        case 1: { // direct attach, any flags, maybe a replace
            const u32 f = b & 7;
            const int p = (b >> 3) % (PROGS - 1);
            // Chosen independently of the replace flag in f, so mismatched pairs occur as well.
            // For op = 0xb4, 180 % 9 = 0 selects an attach, and (0xb4 >> 4) & 7 = 3 selects
            // program 3 as the one to replace.
            const int replace = (op & 0x80) ? (int)((op >> 4) & 7) : -1;
            const int want = m.attach(n, t, p, -1, replace, f);
            // A successful attach keeps this reference; after a failure it is still the caller's
            // and is dropped below.
            bpf_prog_inc(progs[p]);
            const int got =
                cgroup_bpf_attach_entry(&nodes[n], progs[p], replace >= 0 ? progs[replace] : nullptr, nullptr, (u32)t, f);
            if (got)
                bpf_prog_put(progs[p]);
            if (got != want)
                abort();
            break;
        }
        case 2: { // direct detach, naming a program or none
            const int p = (b & 8) ? -1 : b % PROGS;
            const int want = m.detach(n, t, p, -1);
            if (cgroup_bpf_detach_entry(&nodes[n], p >= 0 ? progs[p] : nullptr, (u32)t) != want)
                abort();
            break;
        }
        case 3: { // link create
            int l = 0;
            while (l < LINKS && m.links[l].open)
                l++;
            if (l == LINKS)
                break;
            const int p = b % (PROGS - 1);
            const u32 lflags = (b & 0x80) ? 1 : 0;
            bpf_cmd_attr at = {};
            bpf_attr_set_u32(&at, 4, (u32)dirs[n].fd);
            bpf_attr_set_u32(&at, 8, (u32)t);
            bpf_attr_set_u32(&at, 12, lflags);
            // The model records only the link's number here. Its program is unknown to the model
            // until m.links[l] is filled in after the real call, so nothing may read the lists in
            // between.
            const int want = lflags ? -EINVAL : m.attach(n, t, -1, l, -1, MULTI);
            bpf_prog_inc(progs[p]);
            const int got = cgroup_bpf_link_create(&at, progs[p]);
            if (got < 0)
                bpf_prog_put(progs[p]);
            settle();
            // Success returns a descriptor, which the model cannot predict, so any value that is
            // not negative counts as 0.
            if ((got < 0 ? got : 0) != want)
                abort();
            if (got >= 0)
                m.links[l] = {true, n, t, p, got};
            break;
        }
        case 4: { // link update, maybe expecting a program
            mlink &l = m.links[b % LINKS];
            if (!l.open)
                break;
            const int p = (b >> 4) % PROGS;
            const int expect = (op & 0x80) ? (int)((op >> 4) % PROGS) : -1;
            int want;
            // The order of the tests is part of what is checked: a detached link answers -ENOLINK
            // whatever programs are given, and a wrong expected program is reported before a wrong
            // type.
            if (l.node < 0)
                want = -ENOLINK;
            else if (expect >= 0 && expect != l.prog)
                want = -EPERM;
            else if (progs[p]->prog_type != progs[l.prog]->prog_type)
                want = -EINVAL;
            else
                want = 0;
            // The lookup's reference is dropped after the update; a leftover one would keep the
            // link alive past its close.
            bpf_attach_link *link = bpf_link_from_handle(l.fd);
            if (IS_ERR(link))
                abort();
            bpf_prog_inc(progs[p]);
            const int got = link->kind_ops->replace_prog(link, progs[p], expect >= 0 ? progs[expect] : nullptr);
            if (got)
                bpf_prog_put(progs[p]);
            bpf_link_drop(link);
            if (got != want)
                abort();
            if (!got)
                l.prog = p;
            break;
        }
        case 5: { // link detach or close
            const int li = b % LINKS;
            mlink &l = m.links[li];
            if (!l.open)
                break;
            // The model thinks this link is attached, so failing to find its entry means the model
            // itself is inconsistent.
            if (l.node >= 0 && m.detach(l.node, l.type, -1, li))
                abort();
            l.node = -1;
            // Explicit detach leaves the descriptor open, and may hit a link that is already
            // detached, which must also return 0. Closing detaches as a side effect and frees the
            // model's slot.
            if (b & 0x80) {
                bpf_attach_link *link = bpf_link_from_handle(l.fd);
                if (IS_ERR(link) || link->kind_ops->detach(link))
                    abort();
                bpf_link_drop(link);
            } else {
                close_fd(l.fd);
                l = mlink{};
            }
            break;
        }
        case 6: { // mkdir below a live cgroup
            int i = 0;
            // A slot is used once per input: parent[] stays set after rmdir, so a removed cgroup,
            // still on its parent's list, is not overwritten.
            while (i < NODES && (m.live[i] || m.parent[i] >= 0))
                i++;
            if (i == NODES)
                break;
            m.parent[i] = n;
            m.live[i] = true;
            add_node(i, &nodes[n]);
            break;
        }
        case 7: { // rmdir of a leaf other than node 0
            if (n == 0 || has_children(m, n))
                break;
            remove_node(n);
            m.live[n] = false;
            for (int t2 = 0; t2 < TYPES; t2++) {
                m.list[n][t2].clear();
                m.flags[n][t2] = 0;
            }
            // Links outlive their cgroup: they stay open and keep their program reference, but
            // later updates must answer -ENOLINK.
            for (mlink &l : m.links)
                if (l.open && l.node == n)
                    l.node = -1;
            break;
        }
        default: { // query, effective or own, with a room that may be short
            const bool eff = b & 1;
            // At most 7 of the 8 id slots are offered, so at least one always shows a write past
            // the room.
            const u32 room = (b >> 1) & 7;
            u32 ids[8];
            memset(ids, 0xee, sizeof(ids));
            u32 flags = 0, count = 0;
            const int r = query(n, t, eff, room, ids, &flags, &count);
            std::vector<int> want;
            if (eff)
                want = m.effective(n, t);
            else
                for (const entry &e : m.list[n][t])
                    want.push_back(m.prog_of(e));
            // The flags are the node's own mode even for an effective query, and the count is the
            // full number even when the room is short.
            if (flags != m.flags[n][t] || count != want.size())
                abort();
            // Room 0 only asks for the count and succeeds. With five programs and room for three,
            // the answer is -ENOSPC, the first three ids are filled in and the count is 5.
            if (r != (room && room < want.size() ? -ENOSPC : 0))
                abort();
            const size_t copied = room ? std::min<size_t>(room, want.size()) : 0;
            for (size_t k = 0; k < copied; k++)
                if (ids[k] != (u32)want[k] + 1)
                    abort();
            // Slots beyond the copied ids must still hold the 0xee fill.
            for (size_t k = copied; k < 8; k++)
                if (ids[k] != 0xeeeeeeee)
                    abort();
            break;
        }
        }
        check(m);
    }

    // Everything goes: links closed, cgroups removed leaves first. Every
    // program is back to its own reference and nothing is attached.
    for (mlink &l : m.links)
        if (l.open) {
            if (l.node >= 0 && m.detach(l.node, l.type, -1, (int)(&l - m.links)))
                abort();
            close_fd(l.fd);
            l = mlink{};
        }
    // Removing a leaf can turn its parent into one, so passes repeat until one removes nothing.
    for (bool any = true; any;) {
        any = false;
        for (int i = NODES - 1; i >= 0; i--)
            if (m.live[i] && !has_children(m, i)) {
                remove_node(i);
                m.live[i] = false;
                for (int t = 0; t < TYPES; t++)
                    m.list[i][t].clear();
                any = true;
            }
    }
    // Covers every slot used by this input, including nodes removed during the steps; node 0 is
    // named separately because its parent is -1. The root outlives the input, and its list of
    // children must not keep pointing at a slot that is about to be cleared.
    for (int i = 0; i < NODES; i++)
        if (m.parent[i] >= 0 || i == 0)
            list_del(&nodes[i].self.sibling);
    for (int p = 0; p < PROGS; p++)
        if (atomic64_read(&progs[p]->aux->refcnt) != 1)
            abort();
    if (atomic_read(&cgroup_bpf_enabled_key) != 0 || atomic_read(&root()->bpf.refcnt) != 1)
        abort();
    return 0;
}
