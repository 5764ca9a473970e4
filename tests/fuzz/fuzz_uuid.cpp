// Fuzzed text through the UUID checks: a text is parsed exactly when it is
// valid, and the parsed bytes print back as the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include "host_names.h"
#include <morvu/uuid.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    const bool valid = uuid_is_valid(s.c_str());
    uuid_bytes u;
    guid_bytes g;
    const int ru = uuid_parse(s.c_str(), &u);
    const int rg = guid_parse(s.c_str(), &g);
    if ((ru == 0) != valid || (rg == 0) != valid)
        abort();
    if (!valid)
        return 0;
    char text[64];
    snprintf(text, sizeof(text), "%pUb", &u);
    if (strncasecmp(text, s.c_str(), UUID_STRING_LEN))
        abort();
    snprintf(text, sizeof(text), "%pUl", &g);
    if (strncasecmp(text, s.c_str(), UUID_STRING_LEN))
        abort();
    return 0;
}
