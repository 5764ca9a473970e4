// Stand-ins for the start-up services the early tree scan calls: the boot
// command line, the early option pass (only the options of the tree scan
// and the early memory map).
#include <morvu/of_fdt.h>
#include <morvu/memblock.h>
#include <morvu/string.h>

constinit char boot_command_line[BOOT_COMMAND_LINE_SIZE];
constinit bool static_key_initialized = false;

int early_parse_mem(char *p);

void parse_early_param()
{
    static char tmp[BOOT_COMMAND_LINE_SIZE];
    memcpy(tmp, boot_command_line, sizeof(tmp));
    tmp[sizeof(tmp) - 1] = 0;
    char *p = tmp;
    while (*p) {
        while (*p == ' ')
            p++;
        char *word = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
        if (!strncmp(word, "mem=", 4))
            early_parse_mem(word + 4);
        else if (!strcmp(word, "mem"))
            early_parse_mem(nullptr);
        else if (!strncmp(word, "memblock=", 9))
            early_memblock(word + 9);
    }
}
