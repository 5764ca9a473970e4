// The descriptor lookup of the read and write calls, in line at them: the
// private table's plain look-up here, the shared table and the position
// lock out of line.
#pragma once
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/sched.h>
#include <asm/current.h>

// A referenced file from a table shared with other tasks, as a word.
unsigned long fd_lookup_shared_word(files_table *t, unsigned fd, u32 refuse);
// The position lock for a file others may reach, or a directory.
unsigned long fd_pos_lock_word(unsigned long w);

__always_inline unsigned long fd_lookup_light(unsigned fd, u32 refuse)
{
    files_table *t = get_current()->files;
    if (!t)
        return 0;
    if (likely(atomic_read(&t->count) == 1)) {
        file *f = fd_lookup_in_table(t, fd);
        if (!f || (f->f_modebits & refuse))
            return 0;
        return reinterpret_cast<unsigned long>(f);
    }
    return fd_lookup_shared_word(t, fd, refuse);
}

// A looked-up word with the position lock its file takes.
__always_inline unsigned long fd_word_with_pos(unsigned long w)
{
    file *f = fdword_file(w);
    if (f && (f->f_modebits & fm_atomic_pos))
        return fd_pos_lock_word(w);
    return w;
}

__always_inline unsigned long fd_lookup_with_pos(unsigned fd) { return fd_word_with_pos(fd_lookup_light(fd, fm_path)); }

// What fd_lookup_with_pos answers for f, found in a private table.
__always_inline unsigned long fd_private_with_pos(file *f)
{
    return fd_word_with_pos(f && !(f->f_modebits & fm_path) ? reinterpret_cast<unsigned long>(f) : 0);
}
