// The open sequence's plain case, in line where the open walk takes it;
// open_calls.cpp holds the general sequence.
#pragma once
#include <morvu/compiler.h>
#include <morvu/file_ra_init.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/pagemap.h>
#include <morvu/stat.h>

// refs_held: the caller handed its own references on the path to the file.
int file_open_sequence(file *f, int (*open)(inode *, file *), bool refs_held = false);

// The sequence's first steps: the inode, its mapping and both error
// cursors. Answers the mapping it stored.
__always_inline address_space *open_sequence_head(file *f, inode *in)
{
    address_space *mapping = in->i_mapping;
    f->f_inode = in;
    f->f_pagecache = mapping;
    f->f_wb_err = filemap_sample_wb_err(mapping);
    f->f_sb_err = errseq_sample(&in->i_sb->s_wb_err);
    return mapping;
}

// The steps after the open operation, up to the direct-I/O check. The
// record is still the opener's own: its mode is built once and stored once,
// and the reader count, the one step others see, comes after the record's
// stores, so that its barriers make nothing load back. mapping is the
// record's as it stands after the open operation.
__always_inline void open_sequence_tail(file *f, inode *in, address_space *mapping)
{
    const file_operations *ops = f->f_ops;
    u32 mode = f->f_modebits | fm_opened;
    // Most tables give only the iterator forms: those are asked first.
    if ((mode & fm_read) && (ops->read_iter || ops->read))
        mode |= fm_can_read;
    if ((mode & fm_write) && (ops->write_iter || ops->write))
        mode |= fm_can_write;
    f->f_modebits = mode;
    f->f_write_hint = 0;
    f->f_oflags &= ~(open_creat | open_excl | open_noctty | open_trunc);
    file_ra_state_init_inline(&f->f_ra, mapping->host->i_mapping);
    if ((mode & (fm_read | fm_write)) == fm_read)
        readcount_add(in, 1);
}

// No write access to take, no module to pin, no lease context, no open
// operation, no direct I/O and not path-only: the steps of the general
// sequence that make calls are all skipped, and the rest run here without
// its frame.
__always_inline bool open_sequence_is_plain(const file *f, const inode *in, const file_operations *ops)
{
    return likely(!(f->f_oflags & (open_path_only | open_direct))) && likely(!(f->f_modebits & fm_write)) &&
           likely(ops) && likely(!ops->owner) && likely(!in->i_flctx) && likely(!ops->open);
}

__always_inline void open_sequence_plain(file *f, inode *in, const file_operations *ops)
{
    // No open operation runs to change the record's mapping: the tail
    // takes the one stored here.
    address_space *mapping = open_sequence_head(f, in);
    if (S_ISREG(in->i_mode) || S_ISDIR(in->i_mode))
        f->f_modebits |= fm_atomic_pos;
    f->f_ops = ops;
    f->f_modebits |= fm_seek | fm_pread | fm_pwrite;
    open_sequence_tail(f, in, mapping);
}

// file_open_on_held_path: the plain open without the general sequence's
// frame.
// The path is cleared after the file's stores, so that a caller reading it
// back (the walk's end) finds the zeros without loads.
__always_inline int file_open_on_held_path_inline(path *p, file *f)
{
    f->f_location = *p;
    inode *in = f->f_location.dentry->d_inode;
    const file_operations *ops = in->i_fop;
    if (open_sequence_is_plain(f, in, ops)) {
        open_sequence_plain(f, in, ops);
        *p = {nullptr, nullptr};
        return 0;
    }
    *p = {nullptr, nullptr};
    return file_open_sequence(f, nullptr, true);
}
