// Dynamic debug: the site tables, the query language that switches sites,
// the control file's handlers and the print back end.
#include <morvu/dynamic_debug.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/string_helpers.h>
#include <morvu/ctype.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/preempt.h>
#include <morvu/seq_buf.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/moduleparam.h>
#include <morvu/init.h>
#include <morvu/device.h>
#include <morvu/netdevice.h>

// Switches debug print sites by text queries and formats what the sites print. Control text or a
// module's parameter goes to dynamic_debug_exec_queries, which cuts it into queries;
// ddebug_exec_query splits each into words, takes the flags from the last word and the match terms
// from the others, and ddebug_change rewrites the flags of the matching sites. Modules' site
// tables join and leave a shared list under ddebug_lock. Parsing works in place, so query buffers
// must be writable. The print functions read a site's flags just to build the prefix.
constinit int dyndbg_verbose;
// 1 logs how queries are parsed and applied; 2 and above also logs each changed site and each
// module added or removed.
module_param_named("dynamic_debug", verbose, dyndbg_verbose, int, 0644);
constinit bool ddebug_init_success;

namespace {

LIST_HEAD(ddebug_tables);
// Guards the table list and the rewriting of site flags. The print functions read the flags
// without it.
DEFINE_MUTEX(ddebug_lock);

// Room for four keyword-value pairs and the flags word. A file value can carry a line range or
// function after a colon, which saves a pair.
constexpr int MAXWORDS = 9;
constexpr size_t DDEBUG_STRING_SIZE = 1024;
char ddebug_setup_string[DDEBUG_STRING_SIZE];

struct flag_letter {
    unsigned int flag;
    char letter;
};
// The '_' entry has no bit: it lets a query say "=_" to clear all flags, and it never matches when
// flags are turned back into letters.
constexpr flag_letter opt_array[] = {
    {DYNDBG_PRINT, 'p'}, {DYNDBG_MODNAME, 'm'}, {DYNDBG_FUNCNAME, 'f'},
    {DYNDBG_LINENO, 'l'}, {DYNDBG_TID, 't'},    {0, '_'},
};

// Storage supplied by the caller, so the returned text lasts as long as this object. Sized for one
// letter per table entry and the terminator.
struct flags_text {
    char buf[ARRAY_SIZE(opt_array) + 1];
};

// Letters of the set flags in table order; "_" when none is set.
const char *ddebug_describe_flags(unsigned int flags, flags_text *fb)
{
    char *p = fb->buf;
    for (const auto &o : opt_array)
        if (flags & o.flag)
            *p++ = o.letter;
    if (p == fb->buf)
        *p++ = '_';
    *p = '\0';
    return fb->buf;
}

const char *kbasename_of(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

void set_site_flags(dyndbg_site *s, unsigned int flags)
{
    // The flags sit in bits 6 to 13 of line_flags; the bits around them are kept.
    s->line_flags = (s->line_flags & ~(0xffu << 6)) | (flags & 0xffu) << 6;
}

void vpr_info_dq(const dyndbg_query *q, const char *msg)
{
    if (dyndbg_verbose < 1)
        return;
    // Trailing newlines of the format are left out, so the query stays on one log line.
    const char *fmt = q->format ? q->format : "";
    int fmtlen = static_cast<int>(strlen(fmt));
    while (fmtlen && fmt[fmtlen - 1] == '\n')
        fmtlen--;
    pr_info("dyndbg: %s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
            q->function ? q->function : "", q->filename ? q->filename : "", q->module ? q->module : "",
            fmtlen, fmt, q->first_lineno, q->last_lineno);
}

// Applies the flag change to every matching site; the count of matches.
int ddebug_change(const dyndbg_query *query, unsigned int pflags, unsigned int mask)
{
    int nfound = 0;
    // Held for the whole walk, so no table can be freed under it and no two queries mix their flag
    // updates.
    mutex_lock(&ddebug_lock);
    for (dyndbg_table *dt : list_items(&ddebug_tables, &dyndbg_table::link)) {
        if (query->module && !match_wildcard(query->module, dt->mod_name))
            continue;
        for (unsigned int i = 0; i < dt->num_sites; i++) {
            dyndbg_site *dp = &dt->sites[i];
            // The pattern may match the whole recorded path or just its last component, so "b.c"
            // finds "a/b.c".
            if (query->filename && !match_wildcard(query->filename, dp->filename) &&
                !match_wildcard(query->filename, kbasename_of(dp->filename)))
                continue;
            if (query->function && !match_wildcard(query->function, dp->function))
                continue;
            if (query->format) {
                // A leading '^' ties the text to the start of the format; without it the text may
                // occur anywhere. Wildcards are not used for formats.
                if (*query->format == '^') {
                    const char *start = query->format + 1;
                    if (strncmp(dp->format, start, strlen(start)))
                        continue;
                } else if (!strstr(dp->format, query->format)) {
                    continue;
                }
            }
            const unsigned int line = dyndbg_site_line(dp);
            // A bound of 0 means no limit on that side.
            if (query->first_lineno && line < query->first_lineno)
                continue;
            if (query->last_lineno && line > query->last_lineno)
                continue;
            // Counted before the flags are compared, so a site that already has the wanted flags
            // still counts as a match.
            nfound++;
            const unsigned int old = dyndbg_site_flags(dp);
            const unsigned int newflags = ((old & mask) | pflags) & 0xffu;
            if (newflags == old)
                continue;
            set_site_flags(dp, newflags);
            if (dyndbg_verbose >= 2) {
                flags_text fb;
                pr_info("dyndbg: changed %s:%d [%s]%s =%s\n", kbasename_of(dp->filename), line,
                        dt->mod_name, dp->function, ddebug_describe_flags(newflags, &fb));
            }
        }
    }
    mutex_unlock(&ddebug_lock);
    if (!nfound && dyndbg_verbose)
        pr_info("dyndbg: no matches for query\n");
    return nfound;
}

// Splits buf into words in place: quoted words run to the same quote, a
// '#' outside a word ends the query.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
    int nwords = 0;
    while (*buf) {
        buf = skip_spaces(buf);
        if (!*buf)
            break;
        // Tested only where a word begins, so the '#' in "a#b" is an ordinary character.
        if (*buf == '#')
            break;
        char *end;
        // The word starts after the opening quote, and its closing quote is overwritten by the
        // terminator. That lets a value contain spaces.
        if (*buf == '"' || *buf == '\'') {
            const int quote = *buf++;
            end = strchr(buf, quote);
            if (!end) {
                pr_err("dyndbg: unclosed quote: %s\n", buf);
                return -EINVAL;
            }
        } else {
            for (end = buf; *end && !isspace(*end); end++)
                ;
        }
        // Only an empty quoted word gets here, since an unquoted one starts on a character that is
        // not a space.
        if (end == buf) {
            pr_err("dyndbg: parse err after word:%d=%s\n", nwords, nwords ? words[nwords - 1] : "<none>");
            return -EINVAL;
        }
        // Tested before the store below, so words[] is never written past maxwords.
        if (nwords == maxwords) {
            pr_err("dyndbg: too many words, legal max <=%d\n", maxwords);
            return -EINVAL;
        }
        // At the end of the text end stays on the terminator, which stops the outer loop;
        // otherwise it moves past the character just cleared.
        if (*end)
            *end++ = '\0';
        words[nwords++] = buf;
        buf = end;
    }
    if (dyndbg_verbose) {
        pr_info("dyndbg: split into words:");
        for (int i = 0; i < nwords; i++)
            pr_cont(" \"%s\"", words[i]);
        pr_cont("\n");
    }
    return nwords;
}

int parse_lineno(const char *str, unsigned int *val)
{
    BUG_ON(str == nullptr);
    // An empty number is the open side of a range such as "10-" or "-20", and 0 stands for no
    // limit.
    if (*str == '\0') {
        *val = 0;
        return 0;
    }
    if (kstrtouint(str, 10, val) < 0) {
        pr_err("dyndbg: bad line-number: %s\n", str);
        return -EINVAL;
    }
    return 0;
}

int parse_linerange(dyndbg_query *query, bool *line_seen, char *first)
{
    if (*line_seen) {
        pr_err("dyndbg: match-spec: line used 2x\n");
        return -EINVAL;
    }
    *line_seen = true;
    char *last = strchr(first, '-');
    if (last)
        *last++ = '\0';
    if (parse_lineno(first, &query->first_lineno) < 0)
        return -EINVAL;
    if (last) {
        if (parse_lineno(last, &query->last_lineno) < 0)
            return -EINVAL;
        // Must come before the order check, or "100-" would be refused as 0 < 100. Results: "100-"
        // runs from 100 to the largest value, "-200" from 0 to 200, and "50-20" fails.
        if (query->last_lineno == 0)
            query->last_lineno = ~0u;
        if (query->last_lineno < query->first_lineno) {
            pr_err("dyndbg: last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
            return -EINVAL;
        }
    } else {
        query->last_lineno = query->first_lineno;
    }
    // A single "0" or an empty value selects every line; a single "100" gives 100 to 100.
    if (query->last_lineno == 0)
        query->last_lineno = ~0u;
    if (dyndbg_verbose)
        pr_info("dyndbg: parsed line %d-%d\n", query->first_lineno, query->last_lineno);
    return 0;
}

int check_set(const char **dest, char *src, const char *name)
{
    int rc = 0;
    // A repeated keyword still replaces the value, but the error makes the caller drop the query.
    // The pointer is stored without copying, so the words must outlive the query.
    if (*dest) {
        rc = -EINVAL;
        pr_err("dyndbg: match-spec:%s val:%s overridden by %s\n", name, *dest, src);
    }
    *dest = src;
    return rc;
}

// Keyword-value pairs into the query.
int ddebug_parse_query(char *words[], int nwords, dyndbg_query *query, const char *modname)
{
    // The flags word has already been taken off, so what is left must pair up.
    if (nwords % 2) {
        pr_err("dyndbg: expecting pairs of match-spec <value>\n");
        return -EINVAL;
    }
    bool line_seen = false;
    for (int i = 0; i < nwords; i += 2) {
        char *keyword = words[i];
        char *arg = words[i + 1];
        int rc;
        if (!strcmp(keyword, "func")) {
            rc = check_set(&query->function, arg, "func");
        } else if (!strcmp(keyword, "file")) {
            rc = check_set(&query->filename, arg, "file");
            if (rc)
                return rc;
            char *fline = strchr(query->filename, ':');
            if (!fline)
                continue;
            *fline++ = '\0';
            // What follows the colon is a function when it starts with a letter or wildcard,
            // otherwise a line range: "a.c:foo*" against "a.c:10-20".
            if (isalpha(*fline) || *fline == '*' || *fline == '?')
                rc = check_set(&query->function, fline, "func");
            else
                rc = parse_linerange(query, &line_seen, fline);
        } else if (!strcmp(keyword, "module")) {
            rc = check_set(&query->module, arg, "module");
        } else if (!strcmp(keyword, "format")) {
            // Unescaping never lengthens the text, so it can be done in place. A typed \n becomes
            // a real newline and so can match one in a site's format.
            string_unescape(arg, arg, 0, UNESC_WHITESPACE | UNESC_OCTAL | UNESC_SPECIAL);
            rc = check_set(&query->format, arg, "format");
        } else if (!strcmp(keyword, "line")) {
            rc = parse_linerange(query, &line_seen, arg);
        } else {
            pr_err("dyndbg: unknown keyword \"%s\"\n", keyword);
            return -EINVAL;
        }
        if (rc)
            return rc;
    }
    // Filled in after the loop, so an explicit module keyword wins over modname and is not
    // reported as a duplicate.
    if (!query->module && modname)
        query->module = modname;
    vpr_info_dq(query, "parsed");
    return 0;
}

// "+pfl": the flags and the mask that keeps the others.
int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
    const int op = *str++;
    if (op != '+' && op != '-' && op != '=') {
        pr_err("dyndbg: bad flag-op %c, at start of %s\n", op, str - 1);
        return -EINVAL;
    }
    if (dyndbg_verbose)
        pr_info("dyndbg: op='%c'\n", op);
    unsigned int flags = 0;
    // An empty list is accepted: "=" alone clears all flags, while "+" or "-" alone changes
    // nothing. Repeated letters have no further effect.
    for (; *str; ++str) {
        const flag_letter *found = nullptr;
        for (const auto &o : opt_array)
            if (*str == o.letter)
                found = &o;
        if (!found) {
            pr_err("dyndbg: unknown flag '%c'\n", *str);
            return -EINVAL;
        }
        flags |= found->flag;
    }
    if (dyndbg_verbose)
        pr_info("dyndbg: flags=0x%x\n", flags);
    // The results are used as (old & mask) | flags. For a site with p and m set, "-p" leaves m,
    // "+f" gives p, m and f, and "=f" leaves only f.
    switch (op) {
    case '=': *flagsp = flags; *maskp = 0; break;
    case '+': *flagsp = flags; *maskp = ~0u; break;
    default: *flagsp = 0; *maskp = ~flags; break;
    }
    if (dyndbg_verbose)
        pr_info("dyndbg: *flagsp=0x%x *maskp=0x%x\n", *flagsp, *maskp);
    return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
    char *words[MAXWORDS];
    const int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
    if (nwords <= 0) {
        pr_err("dyndbg: tokenize failed\n");
        return -EINVAL;
    }
    unsigned int flags = 0, mask = 0;
    if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
        pr_err("dyndbg: flags parse failed\n");
        return -EINVAL;
    }
    // Starts with every field null or 0, and ddebug_change skips the test for such a field.
    dyndbg_query query = {};
    if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
        pr_err("dyndbg: query parse failed\n");
        return -EINVAL;
    }
    const int nfound = ddebug_change(&query, flags, mask);
    vpr_info_dq(&query, nfound ? "applied" : "no-match");
    return nfound;
}

// The site's format with tab, carriage return, line feed and double quote
// as octal escapes.
void show_escaped_format(seq_buf *s, const char *fmt)
{
    for (; *fmt; fmt++) {
        const unsigned char c = static_cast<unsigned char>(*fmt);
        if (c == '\t' || c == '\r' || c == '\n' || c == '"') {
            // Always three octal digits: a line feed (10) becomes \012 and a double quote (34)
            // becomes \042, so each site stays on one line of output.
            const char esc[] = {'\\', static_cast<char>('0' + ((c >> 6) & 7)),
                                static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
            seq_buf_append_mem(s, esc, sizeof(esc));
        } else {
            seq_buf_append_char(s, static_cast<char>(c));
        }
    }
}

} // namespace

int dynamic_debug_exec_queries(char *query, const char *modname)
{
    int exitcode = 0, nfound = 0, i = 0, errs = 0;
    char *split;
    for (; query; query = split) {
        // The cut is made before quotes are looked at, so a ';' inside a quoted value also ends
        // the query.
        split = strpbrk(query, ";\n");
        if (split)
            *split++ = '\0';
        query = skip_spaces(query);
        if (!*query || *query == '#')
            continue;
        if (dyndbg_verbose)
            pr_info("dyndbg: query %d: \"%s\"\n", i, query);
        const int rc = ddebug_exec_query(query, modname);
        // An error does not stop the queries after it. With 2 matches, an error and 3 matches, the
        // result is the error although five matches were applied.
        if (rc < 0) {
            errs++;
            exitcode = rc;
        } else {
            nfound += rc;
        }
        i++;
    }
    if (dyndbg_verbose)
        pr_info("dyndbg: processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
    return exitcode ? exitcode : nfound;
}

int dynamic_debug_add_module(dyndbg_site *sites, unsigned int n, const char *modname)
{
    auto *dt = static_cast<dyndbg_table *>(kzalloc(sizeof(dyndbg_table), GFP_KERNEL));
    if (!dt) {
        pr_err("dyndbg: error adding module: %s\n", modname);
        return -ENOMEM;
    }
    // Name and site array are kept by pointer, so both must stay valid until
    // dynamic_debug_forget_module. The entry is filled before it is linked, so a walk never sees
    // it half built.
    dt->mod_name = modname;
    dt->num_sites = n;
    dt->sites = sites;
    mutex_lock(&ddebug_lock);
    list_add(&dt->link, &ddebug_tables);
    mutex_unlock(&ddebug_lock);
    if (dyndbg_verbose >= 2)
        pr_info("dyndbg: %3u debug prints in module %s\n", n, modname);
    return 0;
}

int dynamic_debug_forget_module(const char *modname)
{
    if (dyndbg_verbose >= 2)
        pr_info("dyndbg: removing module \"%s\"\n", modname);
    int ret = -ENOENT;
    mutex_lock(&ddebug_lock);
    for (dyndbg_table *dt : list_items(&ddebug_tables, &dyndbg_table::link)) {
        // Compares pointers, not text: the caller must pass the same name pointer it gave to
        // dynamic_debug_add_module.
        if (dt->mod_name == modname) {
            list_del(&dt->link);
            kfree(dt);
            ret = 0;
            // The walk has to end here, because the entry it stands on has just been freed.
            break;
        }
    }
    mutex_unlock(&ddebug_lock);
    return ret;
}

int dyndbg_module_param(char *param, char *val, const char *modname)
{
    if (dyndbg_verbose)
        pr_info("dyndbg: module: %s %s=\"%s\"\n", modname, param, val ? val : "");
    char *sep = strchr(param, '.');
    // Splits "foo.dyndbg" in place into module foo and parameter dyndbg; the prefix replaces the
    // modname passed in.
    if (sep) {
        *sep = '\0';
        modname = param;
        param = sep + 1;
    }
    // -ENOENT tells the caller that the parameter is not one for this code.
    if (strcmp(param, "dyndbg"))
        return -ENOENT;
    // The queries are split in place; the loader's value stays intact.
    char *copy = kstrdup(val ? val : "+p", GFP_KERNEL);
    if (copy) {
        // The result is dropped, so a bad query is only logged and the parameter still counts as
        // handled. Without a value the query is "+p", which turns on printing for all sites of the
        // module.
        dynamic_debug_exec_queries(copy, modname);
        kfree(copy);
    }
    return 0;
}

long dyndbg_control_write(const char __user *ubuf, size_t len, loff_t *offp)
{
    if (len == 0)
        return 0;
    // At most 4095 bytes, which leaves room for the terminator within 4096.
    if (len > 4096 - 1) {
        pr_warn("dyndbg: expected <%d bytes into control\n", 4096);
        return -E2BIG;
    }
    char *tmpbuf = memdup_user_nul(ubuf, len);
    if (IS_ERR(tmpbuf))
        return PTR_ERR(tmpbuf);
    if (dyndbg_verbose)
        pr_info("dyndbg: read %d bytes from userspace\n", static_cast<int>(len));
    const int ret = dynamic_debug_exec_queries(tmpbuf, nullptr);
    kfree(tmpbuf);
    // A query without matches is no error and the write succeeds. When a query fails the offset
    // stays put, though the other queries of the same write remain applied.
    if (ret < 0)
        return ret;
    *offp += static_cast<loff_t>(len);
    return static_cast<long>(len);
}

void dyndbg_control_show(seq_buf *s)
{
    seq_buf_printf(s, "# filename:lineno [module]function flags format\n");
    // Held until the last row, so a module's table cannot be freed while its sites are printed.
    mutex_lock(&ddebug_lock);
    for (dyndbg_table *dt : list_items(&ddebug_tables, &dyndbg_table::link)) {
        for (unsigned int i = 0; i < dt->num_sites; i++) {
            const dyndbg_site *dp = &dt->sites[i];
            flags_text fb;
            seq_buf_printf(s, "%s:%u [%s]%s =%s \"", dp->filename, dyndbg_site_line(dp), dt->mod_name,
                           dp->function, ddebug_describe_flags(dyndbg_site_flags(dp), &fb));
            show_escaped_format(s, dp->format);
            seq_buf_append_str(s, "\"\n");
        }
    }
    mutex_unlock(&ddebug_lock);
}

// Builds the prefix the site's flags ask for, such as "[42] foo:bar:7: ", in a buffer that must
// hold at least 64 bytes. With none of these flags set the result is an empty string.
char *dynamic_emit_prefix(const dyndbg_site *site, char *buf)
{
    constexpr size_t PREFIX_SIZE = 64;
    const unsigned int flags = dyndbg_site_flags(site);
    size_t pos = 0;
    auto add = [&](int n) {
        // snprintf returns the length it wanted, not what fitted. From position 60 a text of 10
        // would lead to 70; the clamp holds it at 63, so the remaining size never falls below 1.
        if (n > 0)
            pos = min(pos + static_cast<size_t>(n), PREFIX_SIZE - 1);
    };
    buf[0] = '\0';
    if (flags & DYNDBG_TID) {
        if (in_interrupt())
            add(snprintf(buf + pos, PREFIX_SIZE - pos, "<intr> "));
        else
            add(snprintf(buf + pos, PREFIX_SIZE - pos, "[%d] ", __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr)));
    }
    const size_t pos_after_tid = pos;
    if (flags & DYNDBG_MODNAME)
        add(snprintf(buf + pos, PREFIX_SIZE - pos, "%s:", site->modname));
    if (flags & DYNDBG_FUNCNAME)
        add(snprintf(buf + pos, PREFIX_SIZE - pos, "%s:", site->function));
    if (flags & DYNDBG_LINENO)
        add(snprintf(buf + pos, PREFIX_SIZE - pos, "%d:", dyndbg_site_line(site)));
    // The thread part already ends in a space, so another is added only when module, function or
    // line followed it.
    if (pos - pos_after_tid)
        add(snprintf(buf + pos, PREFIX_SIZE - pos, " "));
    buf[pos] = '\0';
    return buf;
}

void __dynamic_pr_debug(dyndbg_site *site, const char *fmt, ...)
{
    BUG_ON(!site);
    BUG_ON(!fmt);
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    char prefix[64];
    // %pV expands the caller's format and arguments inside this one call, so prefix and message
    // are printed together. vaf points at args, so va_end has to wait until after it.
    printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(site, prefix), &vaf);
    va_end(args);
}

void __dynamic_dev_dbg(dyndbg_site *site, const device *dev, const char *fmt, ...)
{
    BUG_ON(!site);
    BUG_ON(!fmt);
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    // Without a device there is no driver or device name to print, and the site's prefix is left
    // out too.
    if (!dev) {
        printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
    } else {
        char prefix[64];
        dev_printk_emit(7, dev, "%s%s %s: %pV", dynamic_emit_prefix(site, prefix),
                        dev_driver_string(dev), dev_name(dev), &vaf);
    }
    va_end(args);
}

void __dynamic_netdev_dbg(dyndbg_site *site, const net_device *dev, const char *fmt, ...)
{
    BUG_ON(!site);
    BUG_ON(!fmt);
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    if (!dev) {
        // Three forms: no device, a device with a parent, whose driver and name are printed along
        // with the interface, and a device without one, which shows just its name and registration
        // state.
        printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
    } else if (dev->dev.parent) {
        char prefix[64];
        dev_printk_emit(7, dev->dev.parent, "%s%s %s %s%s: %pV", dynamic_emit_prefix(site, prefix),
                        dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent), netdev_name(dev),
                        netdev_reg_state(dev), &vaf);
    } else {
        printk(KERN_DEBUG "%s%s: %pV", netdev_name(dev), netdev_reg_state(dev), &vaf);
    }
    va_end(args);
}

// Boot option "ddebug_query=": kept, not applied (no built-in sites).
int __init ddebug_setup_query(char *str)
{
    // Text of up to 1023 characters fits with its terminator; longer text is refused whole rather
    // than cut, since a shortened query could mean something else.
    if (strlen(str) >= DDEBUG_STRING_SIZE) {
        pr_warn("dyndbg: ddebug boot param string too large\n");
        return 0;
    }
    (void)strscpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
    return 1;
}
boot_option("ddebug_query=", ddebug_setup_query);

// Built-in sites would sit between these; the image has none, so the weak
// references stay null and the queries only ever see modules' tables.
extern dyndbg_site __start___dyndbg[] __attribute__((weak));
extern dyndbg_site __stop___dyndbg[] __attribute__((weak));

int __init ddebug_start()
{
    const dyndbg_site *start = __start___dyndbg, *stop = __stop___dyndbg;
    // With both weak symbols null the two bounds are equal, so this message is printed and startup
    // still succeeds.
    if (start == stop)
        pr_info("dyndbg: Ignore empty _ddebug table in a CONFIG_DYNAMIC_DEBUG_CORE build\n");
    ddebug_init_success = true;
    return 0;
}
early_startup_call(ddebug_start);
