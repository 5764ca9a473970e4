// The congestion-control name registry. One algorithm is built in, "reno";
// its key is derived from the name so it stays the same across boots.
#include <net/tcp_cong.h>
#include <morvu/crc32.h>
#include <morvu/errno.h>
#include <morvu/module.h>
#include <morvu/string.h>

namespace {
struct tcp_ca_entry {
    const char *name;
    bool ecn;
};
constexpr tcp_ca_entry tcp_ca_builtin[] = {{"reno", false}};
constexpr size_t TCP_CA_NAME_MAX = 16;
// The default is the first built-in until set.
const tcp_ca_entry *tcp_ca_default = &tcp_ca_builtin[0];

u32 tcp_ca_key(const char *name)
{
    u32 key = crc32_le(~0u, reinterpret_cast<const u8 *>(name), strlen(name));
    return key ? key : 1;
}

const tcp_ca_entry *tcp_ca_find(const char *name)
{
    for (const tcp_ca_entry &e : tcp_ca_builtin)
        if (!strcmp(e.name, name))
            return &e;
    return nullptr;
}

void tcp_ca_list(char *buf, size_t maxlen)
{
    size_t offs = 0;
    buf[0] = '\0';
    for (const tcp_ca_entry &e : tcp_ca_builtin) {
        const size_t n = strlen(e.name) + (offs ? 1 : 0);
        if (offs + n + 1 > maxlen)
            break;
        if (offs)
            buf[offs++] = ' ';
        strcpy(buf + offs, e.name);
        offs += strlen(e.name);
    }
}
} // namespace

const char *tcp_ca_get_name_by_key(u32 key)
{
    for (const tcp_ca_entry &e : tcp_ca_builtin)
        if (tcp_ca_key(e.name) == key)
            return e.name;
    return nullptr;
}

u32 tcp_ca_get_key_by_name(net_namespace *, const char *name, bool *ecn_ca)
{
    const tcp_ca_entry *e = tcp_ca_find(name);
    if (!e && strlen(name) < TCP_CA_NAME_MAX) {
        // A module may bring it; none is built, but ask as the loader expects.
        (void)request_module("tcp_%s", name);
        e = tcp_ca_find(name);
    }
    if (!e)
        return 0;
    *ecn_ca = e->ecn;
    return tcp_ca_key(e->name);
}

const char *tcp_cong_default_get() { return tcp_ca_default->name; }

int tcp_cong_default_set(const char *name)
{
    const tcp_ca_entry *e = tcp_ca_find(name);
    if (!e)
        return -ENOENT;
    tcp_ca_default = e;
    return 0;
}

void tcp_cong_available_list(char *buf, size_t maxlen) { tcp_ca_list(buf, maxlen); }
void tcp_cong_allowed_list(char *buf, size_t maxlen) { tcp_ca_list(buf, maxlen); }

int tcp_cong_allowed_set(const char *val)
{
    // Every built-in is allowed; an unknown name in the list is refused.
    char name[TCP_CA_NAME_MAX];
    const char *p = val;
    while (*p) {
        while (*p == ' ' || *p == '\n')
            p++;
        size_t n = 0;
        while (p[n] && p[n] != ' ' && p[n] != '\n')
            n++;
        if (!n)
            break;
        if (n >= sizeof(name))
            return -ENOENT;
        memcpy(name, p, n);
        name[n] = '\0';
        if (!tcp_ca_find(name))
            return -ENOENT;
        p += n;
    }
    return 0;
}
