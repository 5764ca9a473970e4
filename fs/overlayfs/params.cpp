// Overlay mount options: splitting, the option table, the dependencies
// between options, the option display, and the module parameters that
// give new mounts their defaults.
#include "overlayfs.h"
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/moduleparam.h>
#include <morvu/parser.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Turns the comma-separated option text of a mount into an ovl_options record, and that record
// back into text for display. ovl_options_defaults has to run first: it fills the record from the
// module parameters and allocates the redirect word that the parser later reads. ovl_parse_options
// then overrides fields in text order and, once the whole text is read, settles the options that
// depend on each other. The strings in the record are heap copies that belong to it until
// ovl_options_free. The parameters are read again at display time, so changing one alters which
// options existing mounts show.
bool ovl_redirect_dir_def = false;
module_param_named("overlay", redirect_dir, ovl_redirect_dir_def, bool, 0644);
// While true, redirect_dir=off still follows redirects that exist; when false, off sets no flag,
// just like nofollow.
bool ovl_redirect_always_follow = true;
module_param_named("overlay", redirect_always_follow, ovl_redirect_always_follow, bool, 0644);
u16 ovl_redirect_max = 256;
module_param_named("overlay", redirect_max, ovl_redirect_max, ushort, 0644);
bool ovl_index_def = false;
module_param_named("overlay", index, ovl_index_def, bool, 0644);
bool ovl_nfs_export_def = false;
module_param_named("overlay", nfs_export, ovl_nfs_export_def, bool, 0644);
bool ovl_xino_auto_def = false;
module_param_named("overlay", xino_auto, ovl_xino_auto_def, bool, 0644);
bool ovl_metacopy_def = false;
module_param_named("overlay", metacopy, ovl_metacopy_def, bool, 0644);

// Kept so that old command lines and scripts still load; it does nothing.
static int ovl_check_copy_up_set(const char *, const kparam_record *)
{
    pr_warn("overlayfs: \"check_copy_up\" module option is obsolete\n");
    return 0;
}

// A getter fills the buffer and returns the length without the terminating zero, here 2 for the
// letter and the newline.
static int ovl_check_copy_up_get(char *buffer, const kparam_record *)
{
    buffer[0] = 'N';
    buffer[1] = '\n';
    buffer[2] = 0;
    return 2;
}

static const kparam_ops ovl_check_copy_up_ops = {0, ovl_check_copy_up_set, ovl_check_copy_up_get, nullptr};
__kparam_define("overlay.", check_copy_up, ovl_check_copy_up_ops, nullptr, 0644, 0);

enum {
    OPT_LOWERDIR,
    OPT_UPPERDIR,
    OPT_WORKDIR,
    OPT_DEFAULT_PERMISSIONS,
    OPT_REDIRECT_DIR,
    OPT_INDEX_ON,
    OPT_INDEX_OFF,
    OPT_NFS_EXPORT_ON,
    OPT_NFS_EXPORT_OFF,
    OPT_XINO_ON,
    OPT_XINO_OFF,
    OPT_XINO_AUTO,
    OPT_METACOPY_ON,
    OPT_METACOPY_OFF,
    OPT_VOLATILE,
    OPT_ERR,
};

// match_token returns the first row that fits, and a null pattern fits anything, so the OPT_ERR
// row must stay last. The on and off forms are literal rows: index=yes fits none of them and ends
// as OPT_ERR.
static const option_token_pattern ovl_tokens[] = {
    {OPT_LOWERDIR, "lowerdir=%s"},
    {OPT_UPPERDIR, "upperdir=%s"},
    {OPT_WORKDIR, "workdir=%s"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_REDIRECT_DIR, "redirect_dir=%s"},
    {OPT_INDEX_ON, "index=on"},
    {OPT_INDEX_OFF, "index=off"},
    {OPT_NFS_EXPORT_ON, "nfs_export=on"},
    {OPT_NFS_EXPORT_OFF, "nfs_export=off"},
    {OPT_XINO_ON, "xino=on"},
    {OPT_XINO_OFF, "xino=off"},
    {OPT_XINO_AUTO, "xino=auto"},
    {OPT_METACOPY_ON, "metacopy=on"},
    {OPT_METACOPY_OFF, "metacopy=off"},
    {OPT_VOLATILE, "volatile"},
    {OPT_ERR, nullptr},
};

// Indexed by the xino value in ovl_options_show, so the order must follow the numeric values of
// OVL_XINO_OFF, OVL_XINO_AUTO and OVL_XINO_ON.
static const char *const ovl_xino_names[] = {"off", "auto", "on"};

// Wipes the record without freeing anything, so use it on a new record or after ovl_options_free;
// strings still held would leak. On -ENOMEM redirect_word is null, and the record must not go on
// to the parser or the display, which both compare that word.
int ovl_options_defaults(ovl_options *o)
{
    *o = ovl_options{};
    o->index_on = ovl_index_def;
    o->nfs_export_on = ovl_nfs_export_def;
    o->xino = ovl_xino_auto_def ? OVL_XINO_AUTO : OVL_XINO_OFF;
    o->metacopy_on = ovl_metacopy_def;
    // Copied even though it is a literal, because the parser and ovl_options_free both pass this
    // pointer to kfree.
    o->redirect_word = kstrdup(ovl_redirect_dir_def ? "on" : "off", GFP_KERNEL);
    return o->redirect_word ? 0 : -ENOMEM;
}

void ovl_options_free(ovl_options *o)
{
    kfree(o->lower_spec);
    kfree(o->upper_spec);
    kfree(o->work_spec);
    kfree(o->redirect_word);
    // With the pointers cleared, a second call does nothing, as kfree accepts null.
    o->lower_spec = o->upper_spec = o->work_spec = o->redirect_word = nullptr;
}

// The next comma-ended item; backslashes stay in the text.
static char *ovl_next_opt(char **s)
{
    char *start = *s;
    // The position becomes null after the last item, which ends the parser's loop on the next
    // call. Text that ends in a comma gives one more item, an empty one, which the parser skips.
    if (!start)
        return nullptr;
    for (char *p = start; *p; p++) {
        // The character after a backslash is stepped over, so an escaped comma does not end the
        // item: upperdir=/a\,b,volatile gives upperdir=/a\,b and then volatile.
        if (*p == '\\') {
            p++;
            if (!*p)
                break;
        } else if (*p == ',') {
            *p = 0;
            *s = p + 1;
            return start;
        }
    }
    *s = nullptr;
    return start;
}

// Sets flags but never clears them, so both must be false on entry; the wipe in
// ovl_options_defaults sees to that. The word nofollow is accepted and leaves both false.
static int ovl_parse_redirect_word(ovl_options *o, const char *word)
{
    if (!strcmp(word, "on")) {
        o->redirect_create = o->follow_redirects = true;
    } else if (!strcmp(word, "follow")) {
        o->follow_redirects = true;
    } else if (!strcmp(word, "off")) {
        if (ovl_redirect_always_follow)
            o->follow_redirects = true;
    } else if (strcmp(word, "nofollow")) {
        pr_err("overlayfs: bad mount option \"redirect_dir=%s\"\n", word);
        return -EINVAL;
    }
    return 0;
}

// Cuts the text in place, so the buffer must be writable. A later option overrides an earlier one:
// index=on,index=off leaves the index off. On an error the record stays partly filled and its
// strings still need ovl_options_free.
int ovl_parse_options(char *text, ovl_options *o)
{
    // These flags tell a written option from a module default. In the checks after the loop, a
    // clash between two written options can fail the mount, while a default gives way.
    bool redirect_given = false, index_given = false, nfs_given = false, metacopy_given = false;
    char *p;

    while ((p = ovl_next_opt(&text)) != nullptr) {
        if (!*p)
            continue;
        option_substring args[MAX_OPT_ARGS];
        int token = match_token(p, ovl_tokens, args);
        char **dest = nullptr;
        switch (token) {
        case OPT_LOWERDIR:
            dest = &o->lower_spec;
            break;
        case OPT_UPPERDIR:
            dest = &o->upper_spec;
            break;
        case OPT_WORKDIR:
            dest = &o->work_spec;
            break;
        case OPT_REDIRECT_DIR:
            dest = &o->redirect_word;
            redirect_given = true;
            break;
        case OPT_DEFAULT_PERMISSIONS:
            o->default_permissions = true;
            break;
        case OPT_INDEX_ON:
        case OPT_INDEX_OFF:
            o->index_on = token == OPT_INDEX_ON;
            index_given = true;
            break;
        case OPT_NFS_EXPORT_ON:
        case OPT_NFS_EXPORT_OFF:
            o->nfs_export_on = token == OPT_NFS_EXPORT_ON;
            nfs_given = true;
            break;
        case OPT_XINO_ON:
            o->xino = OVL_XINO_ON;
            break;
        case OPT_XINO_OFF:
            o->xino = OVL_XINO_OFF;
            break;
        case OPT_XINO_AUTO:
            o->xino = OVL_XINO_AUTO;
            break;
        case OPT_METACOPY_ON:
        case OPT_METACOPY_OFF:
            o->metacopy_on = token == OPT_METACOPY_ON;
            metacopy_given = true;
            break;
        case OPT_VOLATILE:
            o->is_volatile = true;
            break;
        default:
            pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
            return -EINVAL;
        }
        if (dest) {
            // The %s patterns also match an empty value, as in "upperdir=", which is refused here.
            if (args[0].from == args[0].to) {
                pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
                return -EINVAL;
            }
            char *value = match_strdup(&args[0]);
            if (!value)
                return -ENOMEM;
            // Frees the default redirect word or the value of a repeated option. The copy is made
            // first, so after -ENOMEM the record still owns its old string.
            kfree(*dest);
            *dest = value;
        }
    }

    if (!o->upper_spec) {
        if (o->work_spec) {
            pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n", o->work_spec);
            kfree(o->work_spec);
            o->work_spec = nullptr;
        }
        // Forgetting that index was given matters below: index_on is cleared next, and
        // nfs_export=on would otherwise be reported as conflicting with an index=off that nobody
        // wrote.
        if (index_given && o->index_on) {
            pr_info("overlayfs: option \"index=on\" is useless in a non-upper mount, ignore\n");
            index_given = false;
        }
        o->index_on = false;
        if (o->is_volatile) {
            pr_info("overlayfs: option \"volatile\" is meaningless in a non-upper mount, ignoring it.\n");
            o->is_volatile = false;
        }
    }

    // Runs after the loop because only the last redirect word counts.
    int err = ovl_parse_redirect_word(o, o->redirect_word);
    if (err)
        return err;
    // Without an upper layer, following is enough for metacopy. So redirect_dir=follow,metacopy=on
    // passes the next check there, but with an upperdir it is a conflict and gives -EINVAL.
    if (!o->upper_spec && o->follow_redirects)
        o->redirect_create = true;

    if (o->metacopy_on && !o->redirect_create) {
        if (metacopy_given && redirect_given) {
            pr_err("overlayfs: conflicting options: metacopy=on,redirect_dir=%s\n", o->redirect_word);
            return -EINVAL;
        }
        // Here metacopy is only a default, so the written redirect option wins.
        if (redirect_given) {
            o->metacopy_on = false;
            pr_info("overlayfs: disabling metacopy due to redirect_dir=%s\n", o->redirect_word);
        } else {
            o->redirect_create = o->follow_redirects = true;
        }
    }

    // Comes after the step that may clear index_on and before the metacopy check, since nfs_export
    // may be dropped here. With an upperdir and index off by default, nfs_export=on alone switches
    // the index on; adding index=off gives -EINVAL; index=off against a default nfs_export
    // switches nfs_export off.
    if (o->nfs_export_on && !o->index_on) {
        if (!o->upper_spec && o->follow_redirects) {
            pr_info("overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back to nfs_export=off.\n");
            o->nfs_export_on = false;
        } else if (nfs_given && index_given) {
            pr_err("overlayfs: conflicting options: nfs_export=on,index=off\n");
            return -EINVAL;
        } else if (index_given) {
            pr_info("overlayfs: disabling nfs_export due to index=off\n");
            o->nfs_export_on = false;
        } else {
            o->index_on = true;
        }
    }

    // The two exclude each other. When neither was written, or only nfs_export was, metacopy is
    // the one dropped.
    if (o->nfs_export_on && o->metacopy_on) {
        if (nfs_given && metacopy_given) {
            pr_err("overlayfs: conflicting options: nfs_export=on,metacopy=on\n");
            return -EINVAL;
        }
        if (metacopy_given) {
            pr_info("overlayfs: disabling nfs_export due to metacopy=on\n");
            o->nfs_export_on = false;
        } else {
            pr_info("overlayfs: disabling metacopy due to nfs_export=on\n");
            o->metacopy_on = false;
        }
    }
    return 0;
}

// Works in place and leaves the parts one after another, each ended by a zero byte: /a:/b\:c
// becomes /a and /b:c, and the result is 2. Writing never overtakes reading, since the text can
// only shrink. An empty string counts as one empty part, and a backslash at the very end is
// dropped.
unsigned ovl_split_lowerdirs(char *s)
{
    unsigned count = 1;
    char *out = s;
    for (char *p = s; *p; p++) {
        if (*p == '\\') {
            if (!p[1])
                break;
            *out++ = *++p;
        } else if (*p == ':') {
            *out++ = 0;
            count++;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
    return count;
}

// Removes one level of backslashes in place, so /a\,b becomes /a,b; a lone one at the end is
// dropped.
void ovl_unescape(char *s)
{
    char *out = s;
    for (char *p = s; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
        }
        *out++ = *p;
    }
    *out = 0;
}

static void ovl_show_value(seq_file *m, const char *name, const char *value)
{
    seq_putc(m, ',');
    seq_escape(m, name, ",= \t\n\\");
    if (value) {
        seq_putc(m, '=');
        // Separators inside a value come out as octal escapes: /a,b is shown as /a\054b and cannot
        // be read as two options.
        seq_escape(m, value, ", \t\n\\");
    }
}

void ovl_options_show(seq_file *m, const ovl_options *o, bool has_upper, int ino_mode)
{
    ovl_show_value(m, "lowerdir", o->lower_spec);
    if (has_upper) {
        ovl_show_value(m, "upperdir", o->upper_spec);
        ovl_show_value(m, "workdir", o->work_spec);
    }
    if (o->default_permissions)
        seq_puts(m, ",default_permissions");
    // This option and the ones below are shown only where they differ from the present defaults.
    // The word needs no escaping, because the parser accepts just four fixed words.
    if (strcmp(o->redirect_word, ovl_redirect_dir_def ? "on" : "off"))
        seq_printf(m, ",redirect_dir=%s", o->redirect_word);
    if (o->index_on != ovl_index_def)
        seq_printf(m, ",index=%s", o->index_on ? "on" : "off");
    if (o->nfs_export_on != ovl_nfs_export_def)
        seq_printf(m, ",nfs_export=%s", o->nfs_export_on ? "on" : "off");
    if (o->metacopy_on != ovl_metacopy_def)
        seq_printf(m, ",metacopy=%s", o->metacopy_on ? "on" : "off");
    int xino_def = ovl_xino_auto_def ? OVL_XINO_AUTO : OVL_XINO_OFF;
    // With ino_mode 0 the xino setting is left out, whatever was asked for.
    if (o->xino != xino_def && ino_mode != 0)
        seq_printf(m, ",xino=%s", ovl_xino_names[o->xino]);
    if (o->is_volatile)
        seq_puts(m, ",volatile");
}
