// "ubi.mtd" values and byte counts from the input: a value is taken whole
// or refused with the table unchanged, an entry holds what the value said,
// and a byte count is a non-negative int or -EINVAL.
#include "ubi_fuzz.h"
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ubifuzz;
    if (size < 1 || size > 200)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    if (data[0] & 1) {
        const int r = ubi_bytes_parse(text.c_str());
        check(r == -EINVAL || r >= 0);
        return 0;
    }
    ubi_attach_param_count = data[0] >> 1 & 31;
    const int before = ubi_attach_param_count;
    const int r = ubi_mtd_param_set(text.c_str(), nullptr);
    check(r == 0 || r == -EINVAL);
    if (r || text.empty()) {
        check(ubi_attach_param_count == before);
    } else {
        check(ubi_attach_param_count == before + 1);
        const ubi_attach_param &p = ubi_attach_params[before];
        check(text.compare(0, strlen(p.mtd_name), p.mtd_name) == 0);
        check(p.vid_hdr_offs >= 0);
        check(p.ubi_num == -1 || text.find(',') != std::string::npos);
    }
    ubi_attach_param_count = 0;
    return 0;
}
