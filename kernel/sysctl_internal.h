// Shared by the value handlers, the base table and the registry.
#pragma once
#include <morvu/sysctl.h>

[[nodiscard]] int sysctl_get_number(char **buf, size_t *size, u32 *val, bool *neg, const char *perm_tr,
                                    size_t perm_tr_len, char *tr);
void sysctl_put_number(char **buf, size_t *size, u64 val, bool neg);
void sysctl_put_char(char **buf, size_t *size, char c);

// Services of later owners that the special handlers call.
int sysrq_mask();
int sysrq_toggle_support(int enable_mask);
unsigned int pipe_size_round(unsigned int size);
extern static_key bpf_stats_enabled_key;
