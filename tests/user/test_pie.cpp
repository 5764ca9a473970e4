// Position-independent programs: a static one runs, and one whose
// interpreter is a freestanding loader runs through it with AT_BASE set;
// without address randomisation it runs at 0x400000 plus its entry.
#include "lib/user.h"

namespace {

constexpr unsigned long ADDR_NO_RANDOMIZE = 0x0040000;
constexpr int LOADER_SAW_NO_BASE = 3;

// Runs path in a child (after setting persona); its exit code, and the
// first word it wrote to descriptor 1 in *word.
long run(const char *path, unsigned long persona, u32 *word)
{
    int p[2];
    if (sys(__NR_pipe, p))
        return -1;
    long pid = sys_fork();
    if (pid == 0) {
        sys(__NR_dup2, p[1], 1);
        if (persona && sys_failed(sys(__NR_personality, persona)))
            sys_exit(90);
        char *args[] = {const_cast<char *>(path), nullptr};
        sys_execve(path, args, nullptr);
        sys_exit(91);
    }
    sys_close(p[1]);
    *word = 0;
    sys_read(p[0], word, sizeof(*word));
    sys_close(p[0]);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    return wait_exited(status) ? wait_exit_code(status) : 200 + wait_term_signal(status);
}

// The program's entry from its ELF header (big-endian, at byte 24).
u32 entry_of(const char *path)
{
    unsigned char h[28] = {};
    long fd = sys_open(path, O_RDONLY);
    sys_read((int)fd, h, sizeof(h));
    sys_close((int)fd);
    return (u32)h[24] << 24 | (u32)h[25] << 16 | (u32)h[26] << 8 | h[27];
}

} // namespace

int main(int, char **, char **)
{
    u32 at = 0;
    CHECK_EQ("a static position-independent program runs (the loader, without a base)",
             run("/bin/pie_loader", 0, &at), LOADER_SAW_NO_BASE);
    CHECK_EQ("a program with the loader as interpreter runs through it with AT_BASE set",
             run("/bin/pie_program", 0, &at), 42);
    CHECK("and it runs above the null page", at >= 0x10000);

    const u32 entry = entry_of("/bin/pie_program");
    CHECK("its header has an entry", entry != 0);
    CHECK_EQ("without randomisation", run("/bin/pie_program", ADDR_NO_RANDOMIZE, &at), 42);
    CHECK_EQ("it starts at 0x400000 plus its entry", at, 0x400000 + entry);
    return 0;
}
