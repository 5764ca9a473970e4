// Program execution: the exec request record, binary formats and the
// operations a format's loader calls, plus the pure pieces (script line,
// string limits, auxiliary vector) the host tests check.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct file;
struct mm_struct;
struct vm_area_struct;
struct credentials;
struct module;
struct filename;
struct task_struct;
struct path;

constexpr unsigned BINPRM_BUF_SIZE = 256;
// Longest single string on the new stack, terminator included.
constexpr u32 MAX_ARG_STRLEN = 0x20000;
constexpr int MAX_ARG_STRINGS = 0x7fffffff;
// Format passes before an interpreter chain counts as a loop.
constexpr int BINPRM_MAX_RECURSION = 6;

// Flag bits, packed from the most significant bit of the word.
constexpr u32 BPRM_HAVE_EXECFD = 0x80000000u;
constexpr u32 BPRM_EXECFD_CREDS = 0x40000000u;
constexpr u32 BPRM_SECUREEXEC = 0x20000000u;
constexpr u32 BPRM_POINT_OF_NO_RETURN = 0x10000000u;

constexpr int LSM_UNSAFE_SHARE = 0x1;
constexpr int LSM_UNSAFE_PTRACE = 0x2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 0x4;

constexpr u32 BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;
constexpr u32 BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4;

// Personality bits dropped when an exec raises privilege.
constexpr u32 PER_CLEAR_ON_SETID = 0x0740000;
constexpr u32 READ_IMPLIES_EXEC = 0x0400000;
constexpr u32 ADDR_NO_RANDOMIZE_PERS = 0x0040000;
constexpr u32 MMAP_PAGE_ZERO = 0x0100000;

struct bprm {
    vm_area_struct *vma;
    u32 vma_pages;
    mm_struct *mm;
    u32 p;
    u32 argmin;
    u32 flags;
    struct file *executable;
    struct file *interpreter;
    struct file *file;
    credentials *cred;
    int unsafe;
    u32 per_clear;
    int argc, envc;
    const char *filename;
    const char *interp;
    char *fdpath;
    u32 interp_flags;
    int execfd;
    u32 loader, exec;
    u32 rlim_stack_cur, rlim_stack_max;
    u8 buf[BINPRM_BUF_SIZE];
};

struct dump_params;
struct binfmt {
    list_head lh;
    module *owner;
    int (*load_binary)(bprm *b);
    int (*load_shlib)(file *f);
    int (*core_dump)(dump_params *cprm);
    u32 min_coredump;
};

void __register_binfmt(binfmt *fmt, int insert);
inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt *fmt);
void binfmt_module_put(binfmt *fmt);
extern binfmt script_format;
extern binfmt elf_format;
// The ELF core writer: 1 once it has started writing, 0 when it failed before.
int elf_core_write(dump_params *cprm);
int script_format_init();
int elf_format_init();

[[nodiscard]] file *open_exec(const char *name);
void would_dump(bprm *b, file *f);
void setup_new_exec(bprm *b);
[[nodiscard]] int setup_arg_pages(bprm *b, u32 stack_top, int executable_stack);
void finalize_exec(bprm *b);
[[nodiscard]] int begin_new_exec(bprm *b);
[[nodiscard]] int bprm_change_interp(const char *interp, bprm *b);
void set_binfmt(binfmt *fmt);
[[nodiscard]] int copy_string_kernel(const char *arg, bprm *b);
[[nodiscard]] int remove_arg_zero(bprm *b);
char *__get_task_comm(char *buf, size_t size, task_struct *t);
void task_set_comm(task_struct *t, const char *name);
bool path_forbids_exec(const path *p);
void mm_set_dumpable(mm_struct *mm, int value);
int kernel_exec_program(const char *name, const char *const *argv, const char *const *envp);
long execve_syscall(const char *ufilename, const char *const *uargv, const char *const *uenvp);
long execveat_syscall(int fd, const char *ufilename, const char *const *uargv, const char *const *uenvp, int flags);

// The exec credential rules for the file being run: 0 or an error.
[[nodiscard]] int exec_caps_from_file(bprm *b, const file *f);

// The "#!" line of a header buffer: offsets into it.
struct script_line {
    unsigned interp;   // first byte of the interpreter path
    unsigned interp_end; // where the path ends (separator or line end)
    unsigned arg;      // first byte of the optional argument
    unsigned end;      // line end: one past the last byte kept
    bool has_arg;
};
// 0 or -ENOEXEC. buf holds len bytes (the header buffer).
[[nodiscard]] int script_line_parse(const u8 *buf, unsigned len, script_line *out);

// The room the strings may take below the cursor, or -E2BIG: limit from the
// soft stack limit less the pointer space of argc (at least 1) and envc.
[[nodiscard]] long exec_string_room(u32 stack_soft, int argc, int envc);

// The processor facts and ids the auxiliary vector carries.
struct auxv_inputs {
    u32 dcache_bsize, icache_bsize, ucache_bsize;
    u32 vdso_base;
    u32 hwcap, hwcap2;
    u32 phdr_addr, phnum;
    u32 interp_base;
    u32 entry;
    u32 uid, euid, gid, egid;
    u32 secure;
    u32 random_addr;
    u32 execfn;
    u32 platform;      // 0: none
    u32 base_platform; // 0: none
    bool have_execfd;
    u32 execfd;
};
constexpr unsigned AUXV_WORDS = 70;
// Fills words[AUXV_WORDS] (unused words zero); returns the words used up to
// and including the terminating pair.
unsigned auxv_build(const auxv_inputs &in, u32 *words);
