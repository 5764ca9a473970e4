// Magic SysRq: one-character emergency commands, dispatched from
// /proc/sysrq-trigger or through handle_sysrq.
#pragma once
#include <morvu/types.h>

struct sysrq_action {
    void (*handler)(int key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

constexpr int SYSRQ_ENABLE_LOG = 0x2, SYSRQ_ENABLE_DUMP = 0x8, SYSRQ_ENABLE_SYNC = 0x10,
              SYSRQ_ENABLE_REMOUNT = 0x20, SYSRQ_ENABLE_SIGNAL = 0x40, SYSRQ_ENABLE_BOOT = 0x80,
              SYSRQ_ENABLE_RTNICE = 0x100;
constexpr unsigned int SYSRQ_KEY_SLOTS = 62;

extern u8 sysrq_always_enabled;
int sysrq_mask();
int sysrq_toggle_support(int enable_mask);
void handle_sysrq(int key);
void sysrq_dispatch(int key, bool check_mask);
int register_sysrq_key(int key, const sysrq_action *op);
int unregister_sysrq_key(int key, const sysrq_action *op);
int sysrq_key_slot(int key);
