// Option text and volume names through the mount's two parsers: only the
// parsers' errors come back, the parsed state stays within its fields, and
// a name either reaches UBI or is refused with -EINVAL.
#include "fuzz_ubifs.h"
#include <morvu/err.h>
#include <morvu/slab.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    std::string copy = text;
    int err = ubifs_options_parse(c, copy.data(), data[0] & 1);
    if (err && err != -EINVAL && err != -ENOMEM)
        abort();
    if (c->default_compr < 0 || c->default_compr > 3 || c->assert_mode > 2)
        abort();
    kfree(c->auth_key_name);
    kfree(c->auth_hash_name);
    c->auth_key_name = c->auth_hash_name = nullptr;

    fake_ubi_opens.clear();
    ubi_volume_desc *d = ubifs_volume_open_by_name(text.c_str(), UBI_OPEN_READ);
    if (!IS_ERR(d))
        abort();
    long e = PTR_ERR(d);
    // The fake refuses every volume: a form UBI saw gives -ENODEV.
    if (e != -EINVAL && e != -ENODEV)
        abort();
    if (text.empty() != fake_ubi_opens.empty())
        abort();
    if ((e == -ENODEV) != (fake_ubi_opens.size() == 2))
        abort();
    return 0;
}
