// Netpoll configuration texts of arbitrary bytes: the parser returns 0 or -1,
// says where it stopped on failure, never writes outside the text or the
// record, and on success reports addresses that read back to the stored ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include <net/netpoll.h>
#include <morvu/string.h>
#include <morvu/net_utils.h>

namespace {

using namespace std::string_view_literals;

const std::string_view seeds[] = {
    "6665@10.0.0.1/ktnet0,6666@10.0.0.2/02:11:22:33:44:55"sv,
    "@/,@fe80::1/"sv,
    "@fe80::2/eth0,514@2001:db8::1:0:0:1/"sv,
    "1@10.0.0.1/eth0,2@fe80::2/"sv,        // local IPv4, remote IPv6
    "@/, 6666@10.0.0.2/"sv,                 // leading space in the remote port
    "65536@/,@10.0.0.2/"sv,                 // port past 16 bits
    "@/averyveryverylongdevicename0,@10.0.0.2/"sv,
    "@/,@10.0.0.2/02:11:22:33:44"sv,        // short hardware address
    "@/,@::/"sv,
    "@/,@10.0.0.2"sv,                        // no slash after the address
    "@/,@/"sv,
    "\0@/,@10.0.0.2/"sv,
};

// The address a report line names after "<what> address ".
bool reported(const char *log, const char *what, char *out, size_t len)
{
    const char *p = strstr(log, what);
    if (!p)
        return false;
    p += strlen(what);
    size_t n = 0;
    while (p[n] && p[n] != '\n' && n + 1 < len)
        n++;
    memcpy(out, p, n);
    out[n] = 0;
    return true;
}

void check_reads_back(const char *log, const char *what, const inet_addr *want, bool ipv6)
{
    char text[64];
    if (!reported(log, what, text, sizeof(text)))
        abort();
    u8 got[16] = {};
    const char *end;
    if (ipv6) {
        if (in6_pton(text, -1, got, -1, &end) <= 0 || *end || memcmp(got, want->in6, 16))
            abort();
    } else if (in4_pton(text, -1, got, -1, &end) <= 0 || *end || memcmp(got, &want->ip, 4)) {
        abort();
    }
}

int one_text(const uint8_t *data, size_t size)
{
    if (size > 256)
        return 0;
    // An exact-size copy, so a read or write past the terminator is caught.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    netpoll np{};
    np.name = "fz";
    (void)fuzz_log_since_last();
    const int rc = netpoll_parse_options(&np, text);
    const char *log = fuzz_log_since_last();
    if (rc != 0 && rc != -1)
        abort();
    if (memchr(np.dev_name, 0, sizeof(np.dev_name)) == nullptr)
        abort();
    if (rc == -1) {
        if (!strstr(log, "netpoll: fz: couldn't parse config at '"))
            abort();
    } else {
        check_reads_back(log, np.ipv6 ? "remote IPv6 address " : "remote IPv4 address ", &np.remote_ip, np.ipv6);
        check_reads_back(log, np.ipv6 ? "local IPv6 address " : "local IPv4 address ", &np.local_ip, np.ipv6);
        if (!strstr(log, "netpoll: fz: remote ethernet address "))
            abort();
    }
    free(text);
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_text);
    return one_text(data, size);
}
