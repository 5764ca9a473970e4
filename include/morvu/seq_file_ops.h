// The operations of a read-only file whose whole text is one record: show
// gets the inode's private word.
#pragma once
#include <morvu/fs.h>
#include <morvu/seq_file.h>

template <int (*Show)(seq_file *, void *)> int single_show_open(inode *in, file *f)
{
    return single_open(f, Show, in->i_private);
}

template <int (*Show)(seq_file *, void *)>
constexpr file_operations single_show_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = single_show_open<Show>,
    .release = single_release,
};
