// The in-kernel exec up to its point of no return, over files in a tmpfs
// reached through the working directory: missing and unreadable formats,
// script chains and their depth limit, ELF refusals, the string limit,
// busy files, and that a refused exec leaves the caller as it was.
#include <morvu/ktest.h>
#include <morvu/binfmts.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_struct.h>
#include <morvu/module.h>
#include <morvu/module.h>
#include <morvu/mount.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <asm/current.h>
#include "ktest_cred.h"
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_tmpfs.h"

namespace {

// A tmpfs made the working directory for the case's lifetime.
struct exec_dir : ktest::tmpfs_mount {
    path saved_pwd = {};
    exec_dir()
    {
        if (!mnt)
            return;
        fs_struct *fs = get_current()->fs;
        saved_pwd = fs->pwd;
        fs->pwd = {mnt, root};
    }
    ~exec_dir()
    {
        if (mnt)
            get_current()->fs->pwd = saved_pwd;
    }
    bool ok() const { return mnt != nullptr; }
    // Creates name with the bytes and mode; true on success.
    bool put(const char *name, const void *bytes, size_t len, u32 mode = 0755)
    {
        file *f = file_open_root(root, mnt, name, open_creat | open_trunc | open_write_only, mode);
        if (IS_ERR(f))
            return false;
        kvec kv = {const_cast<void *>(bytes), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        kiocb iocb = {};
        iocb.ki_filp = f;
        ssize_t n = f->f_ops->write_iter(&iocb, &it);
        fput(f);
        flush_delayed_fput();
        return n == (ssize_t)len;
    }
    bool put(const char *name, const char *text) { return put(name, text, strlen(text)); }
};

const char *const one_arg[] = {"prog", nullptr};
const char *const no_env[] = {nullptr};

int run(const char *name, const char *const *argv = one_arg) { return kernel_exec_program(name, argv, no_env); }

// A 256-byte big-endian ELF header with the given type, machine and count
// of 32-byte program headers at offset 52, followed by the table.
// The bytes live on the heap: a few images would overflow the stack.
struct elf_image {
    u8 *bytes;
    size_t size = 52;
    elf_image(const elf_image &) = delete;
    elf_image &operator=(const elf_image &) = delete;
    ~elf_image() { kfree(bytes); }
    static void put16(u8 *p, u16 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
    static void put32(u8 *p, u32 v) { p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v; }
    elf_image(u16 machine, u16 phnum) : bytes(static_cast<u8 *>(kzalloc(52 + 130 * 32, GFP_KERNEL)))
    {
        if (!bytes) {
            size = 0;
            return;
        }
        memcpy(bytes, "\x7f" "ELF\x01\x02\x01", 7);
        put16(bytes + 16, 2);
        put16(bytes + 18, machine);
        put32(bytes + 24, 0x10000000);
        put32(bytes + 28, 52);
        put16(bytes + 42, 32);
        put16(bytes + 44, phnum);
        size = 52 + phnum * 32u;
    }
    // Header i names an interpreter path stored after the table.
    void interp(unsigned i, const char *name, size_t len)
    {
        if (!bytes)
            return;
        u8 *ph = bytes + 52 + i * 32;
        put32(ph, 3);
        put32(ph + 4, (u32)size);
        put32(ph + 16, (u32)len);
        memcpy(bytes + size, name, len);
        size += len;
    }
};

} // namespace

KTEST(exec, refusals_before_any_format_loads)
{
    exec_dir d;
    KT_EXPECT(d.ok());
    if (!d.ok())
        return;
    mm_struct *mm_before = get_current()->mm;
    KT_EXPECT(d.put("text", "plain words\n"));
    KT_EXPECT(d.put("binary", "\x01\x02\x03\x04 not any format", 24));
    KT_EXPECT_EQ(run("missing"), -ENOENT);
    KT_EXPECT_EQ(run("text"), -ENOEXEC);
    KT_EXPECT_EQ(run("binary"), -ENOEXEC);
    KT_EXPECT_EQ(run("."), -EACCES);
    KT_EXPECT_EQ(run("text", nullptr), -EINVAL);
    const char *const empty[] = {nullptr};
    KT_EXPECT_EQ(run("text", empty), -EINVAL);

    // Writers and the exec exclude each other.
    file *w = file_open_root(d.root, d.mnt, "text", open_write_only, 0);
    KT_EXPECT(!IS_ERR(w));
    if (!IS_ERR(w)) {
        KT_EXPECT_EQ(run("text"), -ETXTBSY);
        inode *in = file_inode(w);
        fput(w);
        flush_delayed_fput();
        KT_EXPECT_EQ(atomic_read(&in->i_writecount), 0);
    }
    // Every refusal left the caller's address space and names alone.
    KT_EXPECT(get_current()->mm == mm_before);
}

KTEST(exec, unknown_binary_headers_ask_for_a_format_module_once)
{
    exec_dir d;
    KT_EXPECT(d.ok());
    if (!d.ok())
        return;
    KT_EXPECT(d.put("text", "plain words\n"));
    elf_image other_machine(21, 1);
    KT_EXPECT(d.put("other", other_machine.bytes, other_machine.size));
    // The request runs a loader that cannot start; the format search then
    // gives up as it would with no module to load.
    char saved[sizeof(module_loader_path)];
    strcpy(saved, module_loader_path);
    strcpy(module_loader_path, "/kt-no-such-loader");
    KT_EXPECT_EQ(run("text"), -ENOEXEC);
    KT_EXPECT_EQ(run("other"), -ENOEXEC);
    strcpy(module_loader_path, saved);
}

KTEST(exec, script_chains_stop_after_six_files)
{
    exec_dir d;
    KT_EXPECT(d.ok());
    if (!d.ok())
        return;
    // s1 -> s2 -> ... -> s6 -> text: each script names the next file.
    KT_EXPECT(d.put("text", "not a program\n"));
    KT_EXPECT(d.put("s6", "#!text\n"));
    KT_EXPECT(d.put("s5", "#! s6 -a -b\n"));
    KT_EXPECT(d.put("s4", "#!s5\n"));
    KT_EXPECT(d.put("s3", "#!s4\n"));
    KT_EXPECT(d.put("s2", "#!s3\n"));
    KT_EXPECT(d.put("s1", "#!s2\n"));
    KT_EXPECT(d.put("self", "#!self\n"));
    KT_EXPECT(d.put("to-missing", "#!missing\n"));
    KT_EXPECT(d.put("bare", "#!  \n"));
    struct {
        const char *name;
        int want;
    } const cases[] = {
        {"s2", -ENOEXEC},   // five scripts, then the last file: six passes
        {"s1", -ELOOP},     // one more script: a seventh pass
        {"self", -ELOOP},
        {"to-missing", -ENOENT},
        {"bare", -ENOEXEC},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(run(c.name), c.want);
    // The interpreter files got their writers back.
    file *f = file_open_root(d.root, d.mnt, "s3", open_write_only, 0);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f))
        fput(f);
}

KTEST(exec, elf_files_refused_before_the_point_of_no_return)
{
    exec_dir d;
    KT_EXPECT(d.ok());
    if (!d.ok())
        return;
    char words[64];
    memset(words, 'w', sizeof(words));
    KT_EXPECT(d.put("words", words, sizeof(words)));
    KT_EXPECT(d.put("text", "short\n"));
    elf_image many(20, 129);
    elf_image other_machine(21, 1);
    elf_image no_table(20, 0);
    elf_image to_words(20, 1);
    to_words.interp(0, "words", 6);
    elf_image to_short(20, 1);
    to_short.interp(0, "text", 5);
    elf_image unterminated(20, 1);
    unterminated.interp(0, "text", 4);
    elf_image to_missing(20, 1);
    to_missing.interp(0, "missing", 8);
    elf_image short_name(20, 1);
    short_name.interp(0, "", 1);
    struct {
        const char *name;
        const elf_image *image;
        int want;
    } const cases[] = {
        {"many", &many, -ENOEXEC},
        {"other", &other_machine, -ENOEXEC},
        {"notable", &no_table, -ENOEXEC},
        {"to-words", &to_words, -ELIBBAD}, // not an ELF file
        {"to-short", &to_short, -EIO},     // shorter than an ELF header
        {"unterminated", &unterminated, -ENOEXEC},
        {"to-missing", &to_missing, -ENOENT},
        {"short-name", &short_name, -ENOEXEC},
    };
    for (const auto &c : cases) {
        KT_EXPECT(d.put(c.name, c.image->bytes, c.image->size));
        KT_EXPECT_EQ(run(c.name), c.want);
    }
}

KTEST(exec, a_single_string_may_fill_128_kib)
{
    exec_dir d;
    KT_EXPECT(d.ok());
    if (!d.ok())
        return;
    KT_EXPECT(d.put("text", "not a program\n"));
    char *big = static_cast<char *>(kmalloc(MAX_ARG_STRLEN + 1, GFP_KERNEL));
    KT_EXPECT(big != nullptr);
    if (!big)
        return;
    memset(big, 'x', MAX_ARG_STRLEN + 1);
    big[MAX_ARG_STRLEN - 1] = '\0'; // 131072 bytes with the terminator
    const char *const argv[] = {"prog", big, nullptr};
    KT_EXPECT_EQ(run("text", argv), -ENOEXEC);
    big[MAX_ARG_STRLEN - 1] = 'x';
    big[MAX_ARG_STRLEN] = '\0';
    KT_EXPECT_EQ(run("text", argv), -E2BIG);
    kfree(big);
}

// A set-user-id-root exec by uid 1000: the ids and capabilities it gains
// unless the exec is unsafe, where only a caller holding CAP_SETUID (and
// not under no_new_privs) keeps the new ids.
KTEST(exec, set_id_credentials_fall_back_when_the_exec_is_unsafe)
{
    static const cred_fs_identity plain = {1000, 1000, 0, {}, 0};
    static const cred_fs_identity setuid_holder = {1000, 1000, 0, {}, 1ull << CAP_SETUID};
    struct {
        const cred_fs_identity *caller;
        int unsafe;
        kuid_t euid;
        bool full_caps;
    } const cases[] = {
        {&plain, 0, 0, true},
        {&plain, LSM_UNSAFE_PTRACE, 0, true}, // no tracer credentials: nobody to refuse
        {&plain, LSM_UNSAFE_SHARE, 1000, false},
        {&plain, LSM_UNSAFE_NO_NEW_PRIVS, 1000, false},
        {&plain, LSM_UNSAFE_SHARE | LSM_UNSAFE_PTRACE, 1000, false},
        {&setuid_holder, LSM_UNSAFE_SHARE, 0, false},
        {&setuid_holder, LSM_UNSAFE_NO_NEW_PRIVS, 1000, false},
    };
    for (const auto &c : cases) {
        cred_fs_override = c.caller;
        bprm b = {};
        b.filename = "showid";
        b.unsafe = c.unsafe;
        b.cred = prepare_creds();
        KT_EXPECT(b.cred != nullptr);
        if (!b.cred)
            break;
        b.cred->euid = 0; // the file's owner through its set-user-id bit
        KT_EXPECT_EQ(exec_caps_from_file(&b, nullptr), 0);
        KT_EXPECT_EQ(b.cred->euid, c.euid);
        KT_EXPECT_EQ(b.cred->suid, c.euid);
        KT_EXPECT_EQ(b.cred->fsuid, c.euid);
        KT_EXPECT_EQ(b.cred->uid, 1000u);
        KT_EXPECT_EQ(cap_raised(b.cred->cap_permitted, CAP_SYS_ADMIN), c.full_caps);
        // The caller's own CAP_SETUID survives the intersection.
        KT_EXPECT_EQ(cap_raised(b.cred->cap_permitted, CAP_SETUID), c.full_caps || c.caller == &setuid_holder);
        KT_EXPECT(b.flags & BPRM_SECUREEXEC);
        abort_creds(b.cred);
        cred_fs_override = nullptr;
    }
}
