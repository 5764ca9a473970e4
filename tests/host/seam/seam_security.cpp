// Host side of the vulnerability texts: no mitigation set-up runs on the
// host, so both files read as an unmitigated processor's would.
#include <asm/security_features.h>
#include <morvu/string.h>

ssize_t ppc_spectre_v1_text(char *buf)
{
    strcpy(buf, "Vulnerable\n");
    return 11;
}

ssize_t ppc_spectre_v2_text(char *buf)
{
    strcpy(buf, "Vulnerable\n");
    return 11;
}
