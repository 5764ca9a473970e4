// The rules for names given by the user: paths end at their first NUL,
// abstract names count every byte and hash into the bound half of the
// socket table.
#include <net/af_unix.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/string.h>

unsigned int unix_abstract_hash(const void *name, int len)
{
    const unsigned int c = csum_fold(csum_partial(name, len, 0));
    return (c ^ (c >> 8)) & (UNIX_HASH_SIZE - 1);
}

int unix_name_check(sockaddr_un *name, int len, unsigned int *hashp)
{
    *hashp = 0;
    if (len <= (int)sizeof(u16) || len > UNIX_ADDR_MAX || !name || name->sun_family != AF_UNIX)
        return -EINVAL;
    if (name->sun_path[0]) {
        reinterpret_cast<char *>(name)[len] = 0;
        return (int)strnlen(name->sun_path, (size_t)(len - (int)sizeof(u16))) + 1 + (int)sizeof(u16);
    }
    *hashp = unix_abstract_hash(name, len);
    return len;
}
