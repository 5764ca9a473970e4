// %p extensions that understand a kernel object behind the pointer:
// resources, network and socket addresses, flag words, device-tree nodes,
// times. Each formats into the caller's buffer or a small local text.
#include <morvu/fs.h>
#include <morvu/printf_engine.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/sprintf.h>
#include <morvu/ioport.h>
#include <morvu/of.h>
#include <morvu/rtc.h>
#include <morvu/time.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

inline char *put_char(char *out, char *end, char c)
{
    if (out < end)
        *out = c;
    return out + 1;
}

// A local text built with the engine's routines: the position may run past
// the end and the text is then cut.
struct local_text {
    char *buf;
    char *pos;
    char *end;
    local_text(char *b, size_t size) : buf(b), pos(b), end(b + size - 1) {}
    void put(char c) { pos = put_char(pos, end, c); }
    void str(const char *s, conv_spec spec = conv_plain_string) { pos = emit_string(pos, end, s, spec); }
    void num(u64 v, conv_spec spec) { pos = emit_number(pos, end, v, spec); }
    const char *finish()
    {
        *(pos < end ? pos : end) = '\0';
        return buf;
    }
};

// Resource text.
constexpr conv_spec io_spec = {CONV_LITERAL, 6, CONV_SPECIAL | CONV_SMALL | CONV_ZEROPAD, 16, -1};
constexpr conv_spec mem_spec = {CONV_LITERAL, 10, CONV_SPECIAL | CONV_SMALL | CONV_ZEROPAD, 16, -1};
constexpr conv_spec bus_spec = {CONV_LITERAL, 2, CONV_SMALL | CONV_ZEROPAD, 16, -1};
constexpr conv_spec type_word_spec = {CONV_LITERAL, -1, CONV_LEFT, 10, 10};

} // namespace

char *format_resource(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    const resource_node *res = static_cast<const resource_node *>(ptr);
    // "[mem size 0x00000000 64bit pref window disabled]" or the raw form with
    // the flags word: either fits.
    char text[64];
    local_text t(text, sizeof(text));
    bool decode = fmt[0] == 'R';
    conv_spec num_spec;
    const char *type;
    if (res->flags & IORESOURCE_IO) {
        type = "io  ";
        num_spec = io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        type = "mem ";
        num_spec = mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        type = "irq ";
        num_spec = conv_plain_decimal;
    } else if (res->flags & IORESOURCE_DMA) {
        type = "dma ";
        num_spec = conv_plain_decimal;
    } else if (res->flags & IORESOURCE_BUS) {
        type = "bus ";
        num_spec = bus_spec;
    } else {
        type = "??? ";
        num_spec = mem_spec;
        decode = false;
    }
    t.put('[');
    t.str(type, type_word_spec);
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        t.str("size ");
        t.num(static_cast<u64>(res->end - res->start) + 1, num_spec);
    } else {
        t.num(res->start, num_spec);
        if (res->start != res->end) {
            t.put('-');
            t.num(res->end, num_spec);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            t.str(" 64bit");
        if (res->flags & IORESOURCE_PREFETCH)
            t.str(" pref");
        if (res->flags & IORESOURCE_WINDOW)
            t.str(" window");
        if (res->flags & IORESOURCE_DISABLED)
            t.str(" disabled");
    } else {
        t.str(" flags ");
        t.num(res->flags, conv_flag_hex);
    }
    t.put(']');
    return copy_limited(out, end, t.finish(), spec);
}

// Network addresses.
namespace {

void ipv4_text(local_text &t, const u8 *addr, bool leading_zeros, bool reversed)
{
    constexpr conv_spec dec3 = {CONV_LITERAL, 3, CONV_ZEROPAD, 10, -1};
    for (int i = 0; i < 4; i++) {
        if (i)
            t.put('.');
        t.num(addr[reversed ? 3 - i : i], leading_zeros ? dec3 : conv_plain_decimal);
    }
}

// Wire-order fields, read byte by byte so the result is the same on any host.
inline u32 load_be(const void *p, int n)
{
    const u8 *b = static_cast<const u8 *>(p);
    u32 v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | b[i];
    return v;
}

inline u16 group_at(const u8 *addr, int i) { return static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]); }
inline u32 word_at(const u8 *addr, int i)
{
    return static_cast<u32>(addr[4 * i]) << 24 | static_cast<u32>(addr[4 * i + 1]) << 16 |
           static_cast<u32>(addr[4 * i + 2]) << 8 | addr[4 * i + 3];
}

void ipv6_full_text(local_text &t, const u8 *addr, bool separators)
{
    for (int i = 0; i < 16; i++) {
        if (separators && i && !(i & 1))
            t.put(':');
        t.put(hex_asc_hi(addr[i]));
        t.put(hex_asc_lo(addr[i]));
    }
}

} // namespace

// Compressed IPv6: the longest run of zero groups (the first of equals,
// longer than one) as "::"; IPv4-mapped and ISATAP addresses end in
// dotted decimal.
void ipv6_compressed_text(char *buf, size_t size, const u8 *addr)
{
    local_text t(buf, size);
    const bool v4 = (word_at(addr, 0) == 0 && word_at(addr, 1) == 0 && word_at(addr, 2) == 0x0000ffff) ||
                    (word_at(addr, 2) | 0x02000000) == 0x02005efe;
    const int groups = v4 ? 6 : 8;
    int zero_run[8] = {};
    for (int i = 0; i < groups; i++)
        for (int j = i; j < groups && group_at(addr, j) == 0; j++)
            zero_run[i]++;
    int longest = 1, colonpos = -1;
    for (int i = 0; i < groups; i++) {
        if (zero_run[i] > longest) {
            longest = zero_run[i];
            colonpos = i;
        }
    }
    constexpr conv_spec hex_group = {CONV_LITERAL, -1, CONV_SMALL, 16, -1};
    bool needcolon = false;
    for (int i = 0; i < groups; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                t.put(':');
            t.put(':');
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon)
            t.put(':');
        t.num(group_at(addr, i), hex_group);
        needcolon = true;
    }
    if (v4) {
        if (needcolon)
            t.put(':');
        ipv4_text(t, addr + 12, false, false);
    }
    t.finish();
}

namespace {

char *format_sockaddr(const char *fmt, char *out, char *end, const void *ptr, conv_spec spec)
{
    u16 family;
    __builtin_memcpy(&family, ptr, sizeof(family));
    if (family != AF_INET && family != AF_INET6)
        return emit_error_text(out, end, "(einval)", spec);
    bool port = false, flow = false, scope = false, compressed = false, reversed = false;
    for (const char *p = fmt + 2; isalpha(*p); p++) {
        switch (*p) {
        case 'p': port = true; break;
        case 'f': flow = true; break;
        case 's': scope = true; break;
        case 'c': compressed = true; break;
        case 'l': reversed = true; break;
        case 'h': case 'n': case 'b': reversed = false; break;
        default: break;
        }
    }
    // "[" 45 characters of address "]:" port "/" flow "%" scope: the numbers
    // may carry the conversion's width, which the local text cuts.
    char text[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]:65535/268435455%4294967295")];
    local_text t(text, sizeof(text));
    if (family == AF_INET) {
        const sockaddr_in *sa = static_cast<const sockaddr_in *>(ptr);
        ipv4_text(t, reinterpret_cast<const u8 *>(&sa->sin_addr), fmt[0] == 'i', reversed);
        if (port) {
            t.put(':');
            t.num(load_be(&sa->sin_port, 2), spec);
        }
        return copy_limited(out, end, t.finish(), spec);
    }
    const sockaddr_in6 *sa = static_cast<const sockaddr_in6 *>(ptr);
    const bool brackets = port || flow || scope;
    if (brackets)
        t.put('[');
    if (fmt[0] == 'I' && compressed) {
        char addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
        ipv6_compressed_text(addr, sizeof(addr), sa->sin6_addr.s6_addr);
        t.str(addr);
    } else {
        ipv6_full_text(t, sa->sin6_addr.s6_addr, fmt[0] == 'I');
    }
    if (brackets)
        t.put(']');
    if (port) {
        t.put(':');
        t.num(load_be(&sa->sin6_port, 2), spec);
    }
    if (flow) {
        t.put('/');
        t.num(load_be(&sa->sin6_flowinfo, 4) & 0x0fffffff, spec);
    }
    if (scope) {
        t.put('%');
        t.num(sa->sin6_scope_id, spec);
    }
    return copy_limited(out, end, t.finish(), spec);
}

} // namespace

char *format_ip_address(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    const char *bad = fmt[0] == 'I' ? "(%pI?)" : "(%pi?)";
    if (fmt[1] != '4' && fmt[1] != '6' && fmt[1] != 'S')
        return emit_error_text(out, end, bad, spec);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    if (fmt[1] == 'S')
        return format_sockaddr(fmt, out, end, ptr, spec);
    char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:xxxx")];
    const u8 *addr = static_cast<const u8 *>(ptr);
    if (fmt[1] == '4') {
        local_text t(text, sizeof(text));
        ipv4_text(t, addr, fmt[0] == 'i', fmt[2] == 'l');
        return copy_limited(out, end, t.finish(), spec);
    }
    if (fmt[0] == 'I' && fmt[2] == 'c') {
        ipv6_compressed_text(text, sizeof(text), addr);
        return copy_limited(out, end, text, spec);
    }
    local_text t(text, sizeof(text));
    ipv6_full_text(t, addr, fmt[0] == 'I');
    return copy_limited(out, end, t.finish(), spec);
}

// Flag names.
namespace {

struct flag_name {
    u32 mask;
    const char *name;
};

constexpr flag_name page_flag_names[] = {
    {0x1, "locked"},        {0x80, "waiters"},        {0x100, "error"},        {0x2, "referenced"},
    {0x4, "uptodate"},      {0x8, "dirty"},           {0x10, "lru"},           {0x20, "active"},
    {0x40, "workingset"},   {0x200, "slab"},          {0x400, "owner_priv_1"}, {0x800, "arch_1"},
    {0x1000, "reserved"},   {0x2000, "private"},      {0x4000, "private_2"},   {0x8000, "writeback"},
    {0x10000, "head"},      {0x20000, "mappedtodisk"}, {0x40000, "reclaim"},   {0x80000, "swapbacked"},
    {0x100000, "unevictable"}, {0x200000, "mlocked"},
};
static_assert(ARRAY_SIZE(page_flag_names) == 22, "one name per page state bit");

// Composite masks first: they are matched whole before the single bits.
constexpr flag_name gfp_flag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"},
    {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"},
    {0x100cc2, "GFP_HIGHUSER"},
    {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"},
    {0xcc0, "GFP_KERNEL"},
    {0xc40, "GFP_NOFS"},
    {0xa20, "GFP_ATOMIC"},
    {0xc00, "GFP_NOIO"},
    {0x800, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x200, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"},
    {0x8000, "__GFP_NOFAIL"},
    {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"},
    {0x100, "__GFP_ZERO"},
    {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"},
    {0x100000, "__GFP_HARDWALL"},
    {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"},
    {0xc00, "__GFP_RECLAIM"},
    {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"},
};
static_assert(ARRAY_SIZE(gfp_flag_names) == 35, "allocation flag names");

constexpr flag_name vma_flag_names[] = {
    {0x1, "read"},           {0x2, "write"},          {0x4, "exec"},           {0x8, "shared"},
    {0x10, "mayread"},       {0x20, "maywrite"},      {0x40, "mayexec"},       {0x80, "mayshare"},
    {0x100, "growsdown"},    {0x200, "uffd_missing"}, {0x400, "pfnmap"},       {0x800, "denywrite"},
    {0x1000, "uffd_wp"},     {0x2000, "locked"},      {0x4000, "io"},          {0x8000, "seqread"},
    {0x10000, "randread"},   {0x20000, "dontcopy"},   {0x40000, "dontexpand"}, {0x80000, "lockonfault"},
    {0x100000, "account"},   {0x200000, "noreserve"}, {0x400000, "hugetlb"},   {0x800000, "sync"},
    {0x1000000, "sao"},      {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"}, {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
};
static_assert(ARRAY_SIZE(vma_flag_names) == 31, "mapping flag names");

template <size_t N>
char *flag_names(char *out, char *end, u32 flags, const flag_name (&names)[N])
{
    for (size_t i = 0; i < N && flags; i++) {
        const u32 mask = names[i].mask;
        if ((flags & mask) != mask)
            continue;
        out = emit_string(out, end, names[i].name, conv_plain_string);
        flags &= ~mask;
        if (flags)
            out = put_char(out, end, '|');
    }
    if (flags)
        out = emit_number(out, end, flags, conv_flag_hex);
    return out;
}

} // namespace

char *format_flags(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (fmt[1] != 'p' && fmt[1] != 'g' && fmt[1] != 'v')
        return emit_error_text(out, end, "(%pG?)", spec);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    u32 flags;
    __builtin_memcpy(&flags, ptr, sizeof(flags));
    switch (fmt[1]) {
    case 'p': return flag_names(out, end, flags & 0x3fffff, page_flag_names);
    case 'g': return flag_names(out, end, flags, gfp_flag_names);
    default: return flag_names(out, end, flags, vma_flag_names);
    }
}

// Device-tree nodes.
namespace {

constexpr unsigned long OF_NODE_DYNAMIC_BIT = 1;

const char *node_basename(const of_node *np)
{
    const char *name = np->full_name ? np->full_name : "";
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// The path from the root down; the root alone is "/".
char *node_full_path(char *out, char *end, const of_node *np, conv_spec str_spec)
{
    const of_node *chain[64];
    int depth = 0;
    for (const of_node *n = np; n && n->parent && depth < static_cast<int>(ARRAY_SIZE(chain)); n = n->parent)
        chain[depth++] = n;
    if (!depth)
        return emit_string(out, end, "/", str_spec);
    while (depth--) {
        out = put_char(out, end, '/');
        out = emit_string(out, end, node_basename(chain[depth]), str_spec);
    }
    return out;
}

// The node's "compatible" value, read straight from its property list (the
// tree is never freed, so no reference is needed).
const char *node_compatible(const of_node *np, int *len)
{
    for (const of_property *pp = np->properties; pp; pp = pp->next) {
        if (pp->name && !strcmp(pp->name, "compatible")) {
            *len = pp->length;
            return static_cast<const char *>(pp->value);
        }
    }
    *len = 0;
    return nullptr;
}

bool is_node_item(char c) { return c && strchr("fnpPFcC", c); }

} // namespace

char *format_of_node(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (fmt[1] != 'F')
        return emit_error_text(out, end, "(%pO?)", spec);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    const of_node *np = static_cast<const of_node *>(ptr);
    conv_spec str_spec = spec;
    str_spec.field_width = -1;
    str_spec.flags &= ~CONV_LEFT;
    char *start = out;
    const char *items = fmt + 2;
    if (!is_node_item(*items))
        items = "f";
    bool first = true;
    for (; is_node_item(*items); items++) {
        if (!first)
            out = put_char(out, end, ':');
        first = false;
        switch (*items) {
        case 'f':
            out = node_full_path(out, end, np, str_spec);
            break;
        case 'n': {
            const char *name = node_basename(np);
            const size_t len = static_cast<size_t>(strchrnul(name, '@') - name);
            conv_spec n_spec = str_spec;
            if (n_spec.precision < 0 || static_cast<size_t>(n_spec.precision) > len)
                n_spec.precision = static_cast<int>(min<size_t>(len, CONV_MAX_PRECISION));
            out = emit_string(out, end, name, n_spec);
            break;
        }
        case 'p':
            out = emit_number(out, end, np->phandle, conv_plain_decimal);
            break;
        case 'P': {
            const char *name = node_basename(np);
            out = emit_string(out, end, strlen(name) < 2 && !np->parent ? "/" : name, str_spec);
            break;
        }
        case 'F':
            out = put_char(out, end, of_node_check_flag(np, OF_NODE_DYNAMIC_BIT) ? 'D' : '-');
            out = put_char(out, end, of_node_check_flag(np, OF_NODE_DETACHED) ? 'd' : '-');
            out = put_char(out, end, of_node_check_flag(np, OF_NODE_POPULATED) ? 'P' : '-');
            out = put_char(out, end, of_node_check_flag(np, OF_NODE_POPULATED_BUS) ? 'B' : '-');
            break;
        case 'c':
        case 'C': {
            int len;
            const char *p = node_compatible(np, &len);
            bool more = false;
            while (p && len > 0) {
                if (*items == 'c') {
                    // Only a terminated first string counts.
                    if (strnlen(p, static_cast<size_t>(len)) < static_cast<size_t>(len))
                        out = emit_string(out, end, p, str_spec);
                    break;
                }
                const size_t l = strnlen(p, static_cast<size_t>(len));
                if (more)
                    out = put_char(out, end, ',');
                out = put_char(out, end, '"');
                // A last string without its terminator is shown only up to
                // the property's end.
                conv_spec c_spec = str_spec;
                if (c_spec.precision < 0 || static_cast<size_t>(c_spec.precision) > l)
                    c_spec.precision = static_cast<int>(min<size_t>(l, CONV_MAX_PRECISION));
                out = emit_string(out, end, p, c_spec);
                out = put_char(out, end, '"');
                more = true;
                p += l + 1;
                len -= static_cast<int>(l) + 1;
            }
            break;
        }
        }
    }
    return pad_field(out, static_cast<int>(out - start), end, spec);
}

// Times.
char *format_time(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (fmt[1] != 'R' && fmt[1] != 'T')
        return emit_error_text(out, end, "(%pt?)", spec);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    int year, mon, mday, hour, minute, sec;
    if (fmt[1] == 'T') {
        s64 secs;
        __builtin_memcpy(&secs, ptr, sizeof(secs));
        broken_down_time tm;
        time64_to_tm(secs, 0, &tm);
        year = tm.tm_year, mon = tm.tm_mon, mday = tm.tm_mday, hour = tm.tm_hour, minute = tm.tm_min, sec = tm.tm_sec;
    } else {
        rtc_calendar_time tm;
        __builtin_memcpy(&tm, ptr, sizeof(tm));
        year = tm.year, mon = tm.month, mday = tm.day, hour = tm.hour, minute = tm.minute, sec = tm.second;
    }
    bool date = true, time = true, raw = false;
    if (fmt[2] == 'd') {
        time = false;
    } else if (fmt[2] == 't') {
        date = false;
    }
    if (fmt[2] == 'r' || ((fmt[2] == 'd' || fmt[2] == 't') && fmt[3] == 'r'))
        raw = true;
    if (date) {
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(year + (raw ? 0 : 1900))),
                          conv_dec4);
        out = put_char(out, end, '-');
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(mon + (raw ? 0 : 1))), conv_dec2);
        out = put_char(out, end, '-');
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(mday)), conv_dec2);
    }
    if (date && time)
        out = put_char(out, end, 'T');
    if (time) {
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(hour)), conv_dec2);
        out = put_char(out, end, ':');
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(minute)), conv_dec2);
        out = put_char(out, end, ':');
        out = emit_number(out, end, static_cast<u64>(static_cast<s64>(sec)), conv_dec2);
    }
    return out;
}

// Clocks: no clock framework is built in.
char *format_clock(const char *, char *out, char *end, void *, conv_spec spec)
{
    return emit_error_text(out, end, "(%pC?)", spec);
}

// Directory entries: the names from up to four levels, highest first,
// joined by '/'; the root counts as an empty name unless it is the first.
char *format_dentry(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    const dentry *d = static_cast<const dentry *>(ptr);
    if (fmt[0] == 'D') {
        if (check_pointer_arg(&out, end, ptr, spec))
            return out;
        d = static_cast<const file *>(ptr)->f_location.dentry;
    }
    int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
    const char *names[4];
    int n = 0;
    for (int i = 0; i < depth; i++) {
        if (check_pointer_arg(&out, end, d, spec))
            return out;
        const dentry *p = READ_ONCE(d->d_parent);
        const char *name = reinterpret_cast<const char *>(READ_ONCE(d->d_name.name));
        if (!(i && p == d) && check_pointer_arg(&out, end, name, spec))
            return out;
        names[n++] = (i && p == d) ? "" : name;
        if (p == d)
            break;
        d = p;
    }
    int count = 0;
    long room = spec.precision < 0 ? -1 : spec.precision;
    for (int i = n - 1; i >= 0 && room; i--) {
        for (const char *c = names[i]; *c && room; c++, room--, count++)
            out = put_char(out, end, *c);
        if (i && room) {
            out = put_char(out, end, '/');
            room--;
            count++;
        }
    }
    return pad_field(out, count, end, spec);
}

// Files, block devices and firmware nodes: their records come with the
// block and device cores; until then a usable pointer prints "(einval)".
char *format_object_waiting(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (fmt[0] == 'f' && fmt[1] != 'w')
        return emit_error_text(out, end, "(%pf?)", spec);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    return emit_error_text(out, end, "(einval)", spec);
}
