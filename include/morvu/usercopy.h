// The hardened user-copy check: the kernel side of every variable-size
// copy to or from user space must lie inside one object (the task's stack,
// a slab object's user-copy window) and outside kernel text.
#pragma once
#include <morvu/types.h>

void __check_object_size(const void *ptr, unsigned long n, bool to_user);

// Stack verdicts of usercopy_stack_check.
constexpr int USERCOPY_NOT_STACK = 0;
constexpr int USERCOPY_GOOD_FRAME = 1;
constexpr int USERCOPY_GOOD_STACK = 2;
constexpr int USERCOPY_BAD_STACK = -1;
int usercopy_stack_check(const void *obj, unsigned long len);

// Prints the report and stops the current task.
void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                           unsigned long len);
// Reports once and lets the copy proceed.
void usercopy_report_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
                          unsigned long len);

extern bool usercopy_checks_wanted;
// The "hardened_usercopy=" boot option.
int usercopy_option_parse(char *s);
