// The "#!" format: turns a script into an exec of its interpreter with the
// interpreter path, its optional argument and the script's path in front of
// the caller's arguments.
#include <morvu/binfmts.h>
#include <morvu/err.h>
#include <morvu/errno.h>

static int script_binary_load(bprm *b)
{
    script_line l;
    int ret = script_line_parse(b->buf, BINPRM_BUF_SIZE, &l);
    if (ret)
        return ret;
    // The script would be read through a descriptor closed by this exec.
    if (b->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    ret = remove_arg_zero(b);
    if (ret)
        return ret;
    ret = copy_string_kernel(b->interp, b);
    if (ret < 0)
        return ret;
    b->argc++;
    char *buf = reinterpret_cast<char *>(b->buf);
    buf[l.end] = '\0';
    if (l.has_arg) {
        buf[l.interp_end] = '\0';
        ret = copy_string_kernel(buf + l.arg, b);
        if (ret < 0)
            return ret;
        b->argc++;
    }
    buf[l.interp_end] = '\0';
    const char *interp = buf + l.interp;
    ret = copy_string_kernel(interp, b);
    if (ret)
        return ret;
    b->argc++;
    ret = bprm_change_interp(interp, b);
    if (ret < 0)
        return ret;
    file *f = open_exec(interp);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    b->interpreter = f;
    return 0;
}

constinit binfmt script_format = {
    .lh = {nullptr, nullptr},
    .owner = nullptr,
    .load_binary = script_binary_load,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

// Registered by the exec core's start-up, before the ELF format.
int script_format_init()
{
    register_binfmt(&script_format);
    return 0;
}
