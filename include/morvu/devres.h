// Managed device resources: records tied to a device and released newest
// first when its driver unbinds or its probe fails. Groups roll back only
// what was taken since a mark.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/compiler.h>

// Ties memory, pages, per-CPU data and callbacks to a device, so that they can be undone together.
// A caller makes a record with devres_alloc, fills it in and hands it over with devres_add; later
// lookups name it by release function, match function and match data. The devm_ calls take the
// device up front and cover the common resources. The group calls mark a stretch of records by an
// id.
struct device;

using dr_release_t = void (*)(device *dev, void *res);
using dr_match_t = int (*)(device *dev, void *res, void *match_data);

// No device is passed, so the record belongs to none until devres_add. One given up before that
// goes to devres_free, which takes no device either.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
inline void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) { return devres_alloc_node(release, size, gfp, -1); }
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// No release function is passed, so the kind of record sought can only come from new_res.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *dev, void *res, void *data), void *data);
// Unbinding: every record, newest first. The count, or -ENODEV for a
// device record that was never initialised.
int devres_release_every(device *dev);

void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, const void *p);
void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
// The 0 tells the compiler that the arguments sit in a va_list: the format string is checked, the
// arguments are not.
__printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);
unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
void *__devm_alloc_percpu(device *dev, size_t size, size_t align);
void devm_free_percpu(device *dev, void *pdata);
[[nodiscard]] int devm_add_action(device *dev, void (*action)(void *), void *data);
void devm_remove_action(device *dev, void (*action)(void *), void *data);
void devm_release_action(device *dev, void (*action)(void *), void *data);
