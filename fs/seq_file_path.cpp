// Path printers of record files. Kept apart from the engine so users of
// record files that print no paths do not pull in the name space.
#include <morvu/seq_file.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/dcache.h>
#include <morvu/err.h>

// Path printers: the text is built at the end of the room and escaped
// forward into place.

// Text made by build at the end of the room, escaped into place; -1 and
// overflow when it does not fit.
template <typename Build> static int seq_escaped_text(seq_file *m, const char *esc, Build build)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *s = build(buf, (int)size);
        if (!IS_ERR(s)) {
            char *end = mangle_path(buf, s, esc);
            if (end)
                res = (int)(end - buf);
        }
    }
    seq_commit(m, res);
    return res;
}

int seq_path(seq_file *m, const path *p, const char *esc)
{
    return seq_escaped_text(m, esc, [p](char *buf, int size) { return d_path(p, buf, size); });
}

int seq_file_path(seq_file *m, file *f, const char *esc) { return seq_path(m, &f->f_location, esc); }

int seq_path_under_root(seq_file *m, const path *p, const path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *s = path_text_below_root(p, root, buf, (int)size);
        if (!s)
            return 1; // skip the record
        res = (int)PTR_ERR_OR_ZERO(s);
        if (!IS_ERR(s)) {
            char *end = mangle_path(buf, s, esc);
            if (end)
                res = (int)(end - buf);
            else
                res = -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(seq_file *m, dentry *d, const char *esc)
{
    return seq_escaped_text(m, esc, [d](char *buf, int size) { return dentry_path_raw(d, buf, size); });
}
