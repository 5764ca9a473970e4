// The ELF core writer: header, one note segment with the threads' states,
// then the snapshot's regions page by page.
#include <morvu/binfmts.h>
#include <morvu/coredump.h>
#include <morvu/cred.h>
#include <morvu/elf.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/mm_types.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/mm_util.h>
#include <asm/ptrace_arch.h>

namespace {

// Builds the notes in memory before emitting a byte, because the program headers ahead of them
// must already state the notes' size and where region data begins. elf_core_write drives it:
// notes_collect chains the notes on a note_list, which sums their padded sizes, and then headers,
// notes and pages go out in file order. Offsets are computed in advance, so the sizes promised
// must match what is emitted later. The current thread's notes come first, followed by those of
// the threads linked from mm->core_state.
constexpr u32 nt_prstatus = 1, nt_prpsinfo = 3, nt_auxv = 6, nt_siginfo = 0x53494749, nt_file = 0x46494c45;
constexpr u32 nt_fpregset = 2;
constexpr u32 pt_note = 4;
constexpr u16 et_core = 4;
constexpr u32 core_page = 4096;

// Emitted exactly as it lies in memory, like the records below, so field order and widths are the
// file format. The size asserts catch padding slipped in by a changed field.
struct core_ehdr {
    u8 ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(core_ehdr) == ELF_HEADER_SIZE);

struct core_phdr {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(core_phdr) == ELF_PHDR_SIZE);

struct core_shdr {
    u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(core_shdr) == 40);

struct core_timeval {
    u32 sec, usec;
};

// pad fills the two bytes after cursig that alignment would otherwise leave unnamed, keeping
// sigpend at offset 16.
struct elf_prstatus {
    s32 signo, code, err;
    s16 cursig;
    u16 pad;
    u32 sigpend, sighold;
    s32 pid, ppid, pgrp, sid;
    core_timeval utime, stime, cutime, cstime;
    u32 regs[48];
    s32 fpvalid;
};
static_assert(sizeof(elf_prstatus) == 268);

struct elf_prpsinfo {
    u8 state, sname, zomb;
    s8 nice;
    u32 flag;
    u32 uid, gid;
    s32 pid, ppid, pgrp, sid;
    char fname[16];
    char psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128);

// name is not copied and not freed, so it must outlive the list; string literals are used here.
// size is the unpadded length of data.
struct core_note {
    const char *name;
    u32 type;
    u32 size;
    void *data; // kmalloc'ed
    core_note *next;
};

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
u32 pad4(u32 n) { return (n + 3) & ~3u; }

// Must agree byte for byte with notes_write. A \"CORE\" status note takes 12 for its three words,
// 8 for the 5-byte name and 268 for the data: 288 bytes.
u32 note_size(const core_note *n) { return 12 + pad4((u32)strlen(n->name) + 1) + pad4(n->size); }

// Microseconds are cut, not rounded: 2345678901 ns becomes 2 s and 345678 us.
core_timeval ns_to_timeval(u64 ns)
{
    return {(u32)(ns / 1000000000ull), (u32)(ns % 1000000000ull / 1000)};
}

// A singly linked list kept in insertion order. tail points at the link to fill next and at first
// at the object's own head, so a list must be passed by pointer, never copied.
struct note_list {
    core_note *head = nullptr, **tail = &head;
    u32 total = 0;

    // Takes ownership of data even when it fails, so callers must not free it afterwards.
    bool add(const char *name, u32 type, void *data, u32 size)
    {
        auto *n = static_cast<core_note *>(kmalloc(sizeof(core_note), GFP_KERNEL));
        if (!n) {
            kfree(data);
            return false;
        }
        *n = {name, type, size, data, nullptr};
        *tail = n;
        tail = &n->next;
        total += note_size(n);
        return true;
    }
    void free()
    {
        while (head) {
            core_note *n = head;
            head = n->next;
            kfree(n->data);
            kfree(n);
        }
    }
};

void *copy_of(const void *src, u32 size)
{
    void *p = kmalloc(size ? size : 1, GFP_KERNEL);
    if (p)
        memcpy(p, src, size);
    return p;
}

// A thread's status note; false when its general registers cannot be read.
bool thread_status(note_list *notes, task_struct *t, const dump_params *cprm, const user_regset_view *view)
{
    auto *st = static_cast<elf_prstatus *>(kzalloc(sizeof(elf_prstatus), GFP_KERNEL));
    if (!st)
        return false;
    // Process ids are translated into the dumping task's namespace, so all threads' notes number
    // processes alike.
    pid_namespace *ns = task_active_pid_ns(get_current());
    st->signo = cprm->siginfo ? cprm->siginfo->si_signo : 0;
    st->cursig = (s16)st->signo;
    st->sigpend = (u32)t->pending.signal;
    st->sighold = (u32)t->blocked;
    st->pid = __task_pid_nr_ns(t, PIDTYPE_PID, ns);
    st->ppid = t->real_parent ? __task_pid_nr_ns(t->real_parent, PIDTYPE_TGID, ns) : 0;
    st->pgrp = __task_pid_nr_ns(t, PIDTYPE_PGID, ns);
    st->sid = __task_pid_nr_ns(t, PIDTYPE_SID, ns);
    u64 utime = t->utime, stime = t->stime;
    // The group leader's note reports the whole group: the totals kept in the signal group plus
    // the times of the threads still listed. Other threads report only their own.
    if (t == t->group_leader) {
        signal_group *sig = t->signal;
        utime = sig->utime;
        stime = sig->stime;
        task_struct *th;
        list_for_each_entry(th, &sig->thread_head, thread_node) {
            utime += th->utime;
            stime += th->stime;
        }
    }
    st->utime = ns_to_timeval(utime);
    st->stime = ns_to_timeval(stime);
    st->cutime = ns_to_timeval(t->signal->cutime);
    st->cstime = ns_to_timeval(t->signal->cstime);
    // Set 0 holds the general registers, which elf_core_write has checked. Until add is called the
    // note belongs to this function, so the failure path frees it.
    if (view->regsets[0].get(t, st->regs, sizeof(st->regs))) {
        kfree(st);
        return false;
    }
    return notes->add("CORE", nt_prstatus, st, sizeof(*st));
}

// The thread's register sets beyond the general ones.
bool thread_regsets(note_list *notes, task_struct *t, const user_regset_view *view, elf_prstatus *st)
{
    // Starts at 1 because set 0 already went into the status note.
    for (unsigned i = 1; i < view->n; i++) {
        const user_regset *rs = &view->regsets[i];
        if (!rs->core_note_type)
            continue;
        if (rs->active && rs->active(t) <= 0)
            continue;
        const u32 size = rs->n * rs->size;
        void *buf = kzalloc(size, GFP_KERNEL);
        if (!buf)
            return false;
        // A set that cannot be read is left out and the dump goes on; running out of memory, in
        // contrast, fails the collection.
        if (rs->get(t, buf, size)) {
            kfree(buf);
            continue;
        }
        const bool fp = rs->core_note_type == nt_fpregset;
        if (!notes->add(fp ? "CORE" : "MORVU", rs->core_note_type, buf, size))
            return false;
        // The status note is already on the list but not yet written, so its flag can still be
        // changed through st.
        if (fp && st)
            st->fpvalid = 1;
    }
    return true;
}

void *process_info(task_struct *leader, u32 *size)
{
    auto *ps = static_cast<elf_prpsinfo *>(kzalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
    if (!ps)
        return nullptr;
    pid_namespace *ns = task_active_pid_ns(get_current());
    const unsigned state = leader->state;
    unsigned num = 0;
    // Turns the lowest set state bit into an index: 0 stays 0 and gives 'R', while state 2 has one
    // trailing zero, so num is 2 and the letter 'D'.
    if (state)
        num = 1 + (unsigned)__builtin_ctz(state);
    ps->state = (u8)num;
    ps->sname = num > 5 ? '.' : "RSDTZW"[num];
    ps->zomb = ps->sname == 'Z';
    ps->nice = (s8)task_nice(leader);
    ps->flag = (u32)leader->flags;
    const credentials *cred = leader->cred;
    ps->uid = from_kuid(cred->user_ns, cred->uid);
    ps->gid = from_kgid(cred->user_ns, cred->gid);
    ps->pid = __task_pid_nr_ns(leader, PIDTYPE_PID, ns);
    ps->ppid = leader->real_parent ? __task_pid_nr_ns(leader->real_parent, PIDTYPE_TGID, ns) : 0;
    ps->pgrp = __task_pid_nr_ns(leader, PIDTYPE_PGID, ns);
    ps->sid = __task_pid_nr_ns(leader, PIDTYPE_SID, ns);
    memcpy(ps->fname, leader->comm, sizeof(ps->fname));
    mm_struct *mm = get_current()->mm;
    // At most 79 bytes are taken, leaving room for the final null.
    u32 len = (u32)(mm->arg_end - mm->arg_start);
    if (len > sizeof(ps->psargs) - 1)
        len = sizeof(ps->psargs) - 1;
    if (_copy_from_user(ps->psargs, (const void *)mm->arg_start, len))
        len = 0;
    // Arguments are separated by nulls in memory; blanks make them one readable string, so \"ls\",
    // \"-l\" becomes \"ls -l \".
    for (u32 i = 0; i < len; i++)
        if (!ps->psargs[i])
            ps->psargs[i] = ' ';
    ps->psargs[len] = 0;
    *size = sizeof(*ps);
    return ps;
}

// The mapped-files note, or null when it is skipped or memory runs out.
void *mapped_files(const dump_params *cprm, u32 *out_size)
{
    const u32 count = (u32)cprm->region_count;
    if (count >= 0x4000000u)
        return nullptr;
    // A first guess of 64 bytes per region, rounded up to pages. The limit on count keeps the
    // product within 32 bits; if the rounding wraps, the result is 0 and the test below gives up.
    u32 size = (64 * count + core_page - 1) & ~(core_page - 1);
    for (;;) {
        // The buffer grows by a quarter on each retry, 4096 to 5120 for example, until the names
        // fit or it reaches 4 MB, when the note is skipped.
        if (!size || size >= 4u << 20)
            return nullptr;
        auto *data = static_cast<u8 *>(kvmalloc(size, GFP_KERNEL));
        if (!data)
            return nullptr;
        u32 files = 0;
        for (int i = 0; i < cprm->region_count; i++)
            files += cprm->regions[i].vm_file != nullptr;
        // Two leading words, count and page size, then three words per file, then the names in the
        // same order. Three files put the first name at offset 44.
        const u32 head = 8 + 12 * files;
        if (head > size) {
            kvfree(data);
            size += size / 4;
            continue;
        }
        u32 *words = reinterpret_cast<u32 *>(data);
        words[0] = files;
        words[1] = core_page;
        char *names = reinterpret_cast<char *>(data) + head;
        u32 left = size - head, w = 2;
        bool fits = true;
        for (int i = 0; i < cprm->region_count && fits; i++) {
            const dump_region *r = &cprm->regions[i];
            if (!r->vm_file)
                continue;
            char *p = d_path(&r->vm_file->f_location, names, (int)left);
            if (IS_ERR(p)) {
                fits = false;
                break;
            }
            const u32 n = (u32)strlen(p) + 1;
            // d_path may return a string further along in the free space, so it is moved down to
            // follow the previous name. The ranges can overlap, which rules out memcpy.
            memmove(names, p, n);
            names += n;
            left -= n;
            words[w++] = r->start;
            words[w++] = r->end;
            words[w++] = r->pgoff;
        }
        if (!fits) {
            kvfree(data);
            size += size / 4;
            continue;
        }
        *out_size = size - left;
        return data;
    }
}

// The notes in the writer's order; false on any failure.
bool notes_collect(note_list *notes, const dump_params *cprm, const user_regset_view *view)
{
    task_struct *tsk = get_current();
    mm_struct *mm = tsk->mm;
    if (!thread_status(notes, tsk, cprm, view))
        return false;
    // The first note added is this thread's status, so it is at the head of the list. It is kept
    // for thread_regsets, which runs after the process-wide notes.
    auto *own_status = static_cast<elf_prstatus *>(notes->head->data);
    u32 size;
    void *ps = process_info(tsk->group_leader, &size);
    if (!ps || !notes->add("CORE", nt_prpsinfo, ps, size))
        return false;
    u8 si[128] = {};
    if (cprm->siginfo)
        memcpy(si, cprm->siginfo, sizeof(kernel_siginfo));
    if (!notes->add("CORE", nt_siginfo, copy_of(si, sizeof(si)), sizeof(si)))
        return false;
    u32 n = 0;
    // Steps over id and value pairs up to the zero id. With two pairs before it n ends at 4, and n
    // + 2 words, 24 bytes, include the closing pair.
    while (n + 1 < sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]) && mm->saved_auxv[n])
        n += 2;
    if (!notes->add("CORE", nt_auxv, copy_of(mm->saved_auxv, (n + 2) * 4), (n + 2) * 4))
        return false;
    // A null here only leaves the file list out; the dump continues without it.
    if (void *files = mapped_files(cprm, &size)) {
        // The list frees its data with kfree, while this buffer came from kvmalloc, so the
        // contents are moved to a kmalloc'ed copy.
        void *copy = copy_of(files, size);
        kvfree(files);
        if (!notes->add("CORE", nt_file, copy, size))
            return false;
    }
    if (!thread_regsets(notes, tsk, view, own_status))
        return false;
    core_state *cs = mm->core_state;
    for (core_thread *ct = cs ? cs->dumper.next : nullptr; ct; ct = ct->next) {
        // Remembers the link that the next add will fill. Once thread_status succeeds, *before is
        // this thread's status note, whatever came earlier in the list.
        core_note **before = notes->tail;
        if (!thread_status(notes, ct->task, cprm, view))
            return false;
        auto *st = static_cast<elf_prstatus *>((*before)->data);
        if (!thread_regsets(notes, ct->task, view, st))
            return false;
    }
    return true;
}

bool notes_write(dump_params *cprm, const note_list *notes)
{
    static const u8 zero[4] = {};
    // Three words, the name and the data, the last two each filled with zeroes to a multiple of
    // four. namesz and n->size state the lengths without that filling.
    for (const core_note *n = notes->head; n; n = n->next) {
        const u32 namesz = (u32)strlen(n->name) + 1;
        const u32 hdr[3] = {namesz, n->size, n->type};
        if (!dump_emit(cprm, hdr, sizeof(hdr)) || !dump_emit(cprm, n->name, namesz) ||
            !dump_emit(cprm, zero, pad4(namesz) - namesz) || !dump_emit(cprm, n->data, n->size) ||
            !dump_emit(cprm, zero, pad4(n->size) - n->size))
            return false;
    }
    return true;
}

} // namespace

int elf_core_write(dump_params *cprm)
{
    const user_regset_view *view = task_user_regset_view(get_current());
    const u32 segs = (u32)cprm->region_count + 1;
    // The header's 16-bit phnum cannot hold such a count, and 0xffff itself is the mark for \"look
    // elsewhere\", so a count of exactly 0xffff also takes the extended form.
    const bool extended = segs >= 0xffff;
    // thread_status relies on set 0 being the status set, so anything else is refused before
    // output starts.
    if (!view->n || view->regsets[0].core_note_type != nt_prstatus) {
        pr_warn("elf_core_write: the register-set view has no status set\n");
        return 0;
    }
    note_list notes;
    if (!notes_collect(&notes, cprm, view)) {
        notes.free();
        return 0;
    }
    // Region data starts on a page boundary after the notes. One region makes 2 segments, so the
    // notes begin at 52 + 64 = 116; with 900 bytes of them the data starts at 4096.
    const u32 notes_at = ELF_HEADER_SIZE + ELF_PHDR_SIZE * segs;
    const u32 data_at = (notes_at + notes.total + core_page - 1) & ~(core_page - 1);

    core_ehdr eh = {};
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF is one.
    memcpy(eh.ident, "\x7f" "ELF\x01\x02\x01", 7);
    eh.type = et_core;
    eh.machine = view->e_machine;
    eh.version = 1;
    eh.phoff = ELF_HEADER_SIZE;
    // The section header, present only in the extended form, comes after the last region's data.
    eh.shoff = extended ? data_at + cprm->region_data_size : 0;
    eh.flags = view->e_flags;
    eh.ehsize = ELF_HEADER_SIZE;
    eh.phentsize = ELF_PHDR_SIZE;
    eh.phnum = extended ? 0xffff : (u16)segs;
    eh.shentsize = extended ? sizeof(core_shdr) : 0;
    eh.shnum = extended ? 1 : 0;

    bool ok = dump_emit(cprm, &eh, sizeof(eh));
    core_phdr ph = {pt_note, notes_at, 0, 0, notes.total, 0, 0, 0};
    ok = ok && dump_emit(cprm, &ph, sizeof(ph));
    u32 offset = data_at;
    for (int i = 0; ok && i < cprm->region_count; i++) {
        const dump_region *r = &cprm->regions[i];
        // The file size may be smaller than the memory size: dump_size counts the bytes written,
        // while end - start keeps the region's full extent for a reader.
        ph = {PT_LOAD, offset, r->start, 0, r->dump_size, r->end - r->start, 0, core_page};
        if (r->flags & VM_READ)
            ph.flags |= PF_R;
        if (r->flags & VM_WRITE)
            ph.flags |= PF_W;
        if (r->flags & VM_EXEC)
            ph.flags |= PF_X;
        // Advances by what the later loop will emit, so both loops must visit the regions in the
        // same order with the same dump_size.
        offset += r->dump_size;
        ok = dump_emit(cprm, &ph, sizeof(ph));
    }
    // Fills the space from the end of the notes to data_at, where the first region's program
    // header says its data begins.
    ok = ok && notes_write(cprm, &notes) && dump_skip(cprm, data_at - (u32)cprm->pos);
    for (int i = 0; ok && i < cprm->region_count; i++) {
        const dump_region *r = &cprm->regions[i];
        ok = dump_user_pages(cprm, r->start, r->dump_size);
    }
    if (ok)
        dump_truncate(cprm);
    if (ok && extended) {
        // One otherwise empty section header carries the true segment count in info, where ELF
        // readers look when phnum is 0xffff.
        core_shdr sh = {};
        sh.size = 1;
        sh.info = segs;
        dump_emit(cprm, &sh, sizeof(sh));
    }
    notes.free();
    // Returns 1 once output has been attempted, even if an emit failed; 0 is kept for giving up
    // before the first byte.
    return 1;
}
