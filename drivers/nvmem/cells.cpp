// The consumer side of non-volatile memory: cells found by device-tree
// phandle or by a board's lookup entry, read into a fresh buffer with their
// bit run shifted down, and written back with the neighbouring bits kept. A
// consumer's cell holds a reference on its provider, not on the cell.
#include <morvu/nvmem.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

// Guards nvmem_lookups. nvmem_cell_get holds it while it calls into the provider functions, which
// take nvmem_providers_lock, so this lock comes first in the order.
DEFINE_MUTEX(nvmem_lookups_lock);
constinit list_head nvmem_lookups = LIST_HEAD_INIT(nvmem_lookups);

// The bit run moved down to bit 0 of the first byte, the bytes above it
// cleared.
void shift_read_buffer_in_place(const nvmem_cell *cell, u8 *buf)
{
    const int bytes = cell->bytes;
    const int b = cell->bit_offset;
    if (b) {
        // With bit_offset 2 and nbits 10 the cell spans two bytes: byte 0 moves down by 2 and
        // takes the low two bits of byte 1 on top, then byte 1 moves down by 2. A byte has to lend
        // its low bits before it is shifted itself.
        buf[0] >>= b;
        for (int i = 1; i < bytes; i++) {
            buf[i - 1] |= (u8)(buf[i] << (8 - b));
            buf[i] >>= b;
        }
    }
    int p = bytes - 1;
    // A run may touch more bytes than its value needs. With bit_offset 6 and nbits 4 the cell has
    // 2 bytes but the value fits in 1, so one top byte is cleared and p ends at byte 0, which is
    // then masked with 0x0f.
    for (int extra = bytes - (cell->nbits + 7) / 8; extra > 0 && p >= 0; extra--)
        buf[p--] = 0;
    if ((cell->nbits % 8) && p >= 0)
        buf[p] &= (u8)((1u << (cell->nbits % 8)) - 1);
}

int read_cell(nvmem_provider *nvmem, const nvmem_cell *cell, void *buf, size_t *len)
{
    if (!nvmem->reg_read)
        return -EINVAL;
    int rc = nvmem->reg_read(nvmem->priv, (unsigned int)cell->offset, buf, (size_t)cell->bytes);
    if (rc)
        return rc;
    if (cell->bit_offset || cell->nbits)
        shift_read_buffer_in_place(cell, static_cast<u8 *>(buf));
    // The length is the number of bytes the cell spans, not the number its bits would need after
    // shifting.
    if (len)
        *len = (size_t)cell->bytes;
    return 0;
}

// The buffer to write: the value shifted up into place, with the bits of
// the first and last bytes outside the run read back from the provider.
u8 *prepare_write_buffer(const nvmem_cell *cell, const u8 *in, size_t len)
{
    nvmem_provider *nvmem = cell->nvmem;
    const int b = cell->bit_offset;
    u8 *buf = static_cast<u8 *>(kzalloc((size_t)cell->bytes, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<u8>(-ENOMEM);
    // The caller has checked that len is not above cell->bytes; bytes past len stay zero from
    // kzalloc.
    memcpy(buf, in, len);
    int p = cell->bytes - 1;
    if (b) {
        // v keeps the unshifted byte, because its top b bits are carried into the next byte after
        // buf[0] has already been overwritten.
        u8 v = buf[0];
        buf[0] = (u8)(buf[0] << b);
        u8 pbyte;
        int rc = nvmem->reg_read(nvmem->priv, (unsigned int)cell->offset, &pbyte, 1);
        if (rc) {
            kfree(buf);
            return ERR_PTR<u8>(rc);
        }
        buf[0] |= (u8)(pbyte & ((1u << b) - 1));
        for (int i = 1; i < cell->bytes; i++) {
            const u8 carry = (u8)(v >> (8 - b));
            v = buf[i];
            buf[i] = (u8)((buf[i] << b) | carry);
        }
    }
    // The run ends inside the last byte, so the bits above it come from the provider. With
    // bit_offset 2 and nbits 3, the value 5 becomes 0x14, the low mask is 0x03 and the mask here
    // is 0xe0.
    if ((b + cell->nbits) % 8) {
        u8 pbyte;
        int rc = nvmem->reg_read(nvmem->priv, (unsigned int)(cell->offset + cell->bytes - 1), &pbyte, 1);
        if (rc) {
            kfree(buf);
            return ERR_PTR<u8>(rc);
        }
        buf[p] |= (u8)(pbyte & ~((1u << ((b + cell->nbits) % 8)) - 1));
    }
    return buf;
}

// Returns the caller's len on success, even when the bit path writes all cell->bytes bytes, and a
// negative error otherwise.
int write_cell(nvmem_cell *cell, const void *buf, size_t len)
{
    nvmem_provider *nvmem = cell->nvmem;
    if (!nvmem || nvmem->read_only)
        return -EINVAL;
    // A shorter value is padded with zeros; a longer one would not fit.
    if ((!cell->bit_offset && len != (size_t)cell->bytes) || len > (size_t)cell->bytes || !len)
        return -EINVAL;
    // A cell of whole bytes needs no merging and goes straight to the provider, so it can be
    // written even when the provider has no reg_read.
    if (!cell->bit_offset && !cell->nbits) {
        int rc = nvmem_write_through(nvmem, (unsigned int)cell->offset, const_cast<void *>(buf), len);
        return rc ? rc : (int)len;
    }
    if (!nvmem->reg_read)
        return -EINVAL;
    u8 *tmp = prepare_write_buffer(cell, static_cast<const u8 *>(buf), len);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    int rc = nvmem_write_through(nvmem, (unsigned int)cell->offset, tmp, (size_t)cell->bytes);
    kfree(tmp);
    return rc ? rc : (int)len;
}

} // namespace

// A null id selects the first phandle in "nvmem-cells". The phandle names the cell's node, and the
// provider is found through that node's parent. On success the caller owns one provider reference,
// to be dropped with nvmem_cell_put.
nvmem_cell *of_nvmem_cell_get(of_node *np, const char *id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-cell-names", id);
    // A name that is not listed leaves index negative, which ends as -ENOENT and not as a lookup
    // of some other cell.
    of_node *cell_np = index >= 0 ? of_parse_phandle(np, "nvmem-cells", index) : nullptr;
    if (!cell_np)
        return ERR_PTR<nvmem_cell>(-ENOENT);
    of_node *nvmem_np = of_get_parent(cell_np);
    if (!nvmem_np)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    nvmem_provider *nvmem = nvmem_find_provider(nvmem_np, device_match_of_node);
    if (IS_ERR(nvmem))
        return ERR_CAST<nvmem_cell>(nvmem);
    nvmem_cell *cell = nvmem_find_cell_by_node(nvmem, cell_np);
    if (!cell) {
        // The provider was found and referenced, so the reference has to go back when it has no
        // cell for this node.
        nvmem_release_provider(nvmem);
        return ERR_PTR<nvmem_cell>(-ENOENT);
    }
    return cell;
}

nvmem_cell *nvmem_cell_get(device *dev, const char *id)
{
    if (dev->of_node) {
        nvmem_cell *cell = of_nvmem_cell_get(dev->of_node, id);
        // A deferral is final here: the device tree names a provider that has not registered yet,
        // and falling back to the lookup list would hide that. Other errors go on to the list.
        if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
            return cell;
    }
    if (!id)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    // This stays the result when no entry matches, and also when the matching entry names a cell
    // its provider lacks. The first entry that matches both strings decides; later ones are not
    // tried.
    nvmem_cell *cell = ERR_PTR<nvmem_cell>(-ENOENT);
    const char *dev_id = dev_name(dev);
    mutex_lock(&nvmem_lookups_lock);
    nvmem_cell_lookup_rec *lookup;
    list_for_each_entry(lookup, &nvmem_lookups, node) {
        if (strcmp(lookup->dev_id, dev_id) || strcmp(lookup->con_id, id))
            continue;
        nvmem_provider *nvmem = nvmem_find_provider(lookup->nvmem_name, device_match_name);
        if (IS_ERR(nvmem)) {
            cell = ERR_CAST<nvmem_cell>(nvmem);
            break;
        }
        nvmem_cell *found = nvmem_find_cell_by_name(nvmem, lookup->cell_name);
        if (!found) {
            nvmem_release_provider(nvmem);
            break;
        }
        cell = found;
        break;
    }
    mutex_unlock(&nvmem_lookups_lock);
    return cell;
}

// The cell belongs to the provider and may be freed with it here if this was the last reference,
// so the caller must not use it afterwards.
void nvmem_cell_put(nvmem_cell *cell) { nvmem_release_provider(cell->nvmem); }

namespace {

void devm_nvmem_cell_release(device *, void *res) { nvmem_cell_put(*static_cast<nvmem_cell **>(res)); }
int devm_nvmem_cell_match(device *, void *res, void *data) { return *static_cast<nvmem_cell **>(res) == data; }

} // namespace

nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id)
{
    // The record is allocated before the cell is looked up, so that once the reference is held no
    // step is left that can fail and need it undone.
    auto **ptr = static_cast<nvmem_cell **>(devres_alloc(devm_nvmem_cell_release, sizeof(nvmem_cell *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<nvmem_cell>(-ENOMEM);
    nvmem_cell *cell = nvmem_cell_get(dev, id);
    if (IS_ERR(cell)) {
        devres_free(ptr);
        return cell;
    }
    *ptr = cell;
    devres_add(dev, ptr);
    return cell;
}

void devm_nvmem_cell_put(device *dev, nvmem_cell *cell)
{
    // Finds the record by cell pointer, runs the release callback and frees the record. The
    // warning fires when dev holds no such record.
    int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell);
    WARN_ON(ret);
}

// The caller owns the returned buffer and frees it with kfree. len may be null; it is written only
// on success.
void *nvmem_cell_read(nvmem_cell *cell, size_t *len)
{
    nvmem_provider *nvmem = cell->nvmem;
    if (!nvmem)
        return ERR_PTR(-EINVAL);
    u8 *buf = static_cast<u8 *>(kzalloc((size_t)cell->bytes, GFP_KERNEL));
    if (!buf)
        return ERR_PTR(-ENOMEM);
    int rc = read_cell(nvmem, cell, buf, len);
    if (rc) {
        kfree(buf);
        return ERR_PTR(rc);
    }
    return buf;
}

int nvmem_cell_write(nvmem_cell *cell, const void *buf, size_t len) { return write_cell(cell, buf, len); }

namespace {

int read_fixed(device *dev, const char *cell_id, void *val, size_t size)
{
    nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return (int)PTR_ERR(cell);
    size_t len = 0;
    void *buf = nvmem_cell_read(cell, &len);
    if (IS_ERR(buf)) {
        nvmem_cell_put(cell);
        return (int)PTR_ERR(buf);
    }
    int ret = 0;
    // The size must match the cell's span exactly, with no widening: a 2-byte cell read through
    // nvmem_cell_read_u32 gives -EINVAL and leaves val untouched.
    if (len != size)
        ret = -EINVAL;
    else
        memcpy(val, buf, size);
    kfree(buf);
    nvmem_cell_put(cell);
    return ret;
}

} // namespace

int nvmem_cell_read_u8(device *dev, const char *cell_id, u8 *val) { return read_fixed(dev, cell_id, val, 1); }
int nvmem_cell_read_u16(device *dev, const char *cell_id, u16 *val) { return read_fixed(dev, cell_id, val, 2); }
int nvmem_cell_read_u32(device *dev, const char *cell_id, u32 *val) { return read_fixed(dev, cell_id, val, 4); }
int nvmem_cell_read_u64(device *dev, const char *cell_id, u64 *val) { return read_fixed(dev, cell_id, val, 8); }

// Works on a temporary cell that is never added to the provider's list and takes no reference, so
// the caller must already hold the provider. buf needs room for the bytes the cell spans, which
// the bit fields may set in place of info->bytes.
ssize_t nvmem_device_cell_read(nvmem_provider *nvmem, const nvmem_cell_desc *info, void *buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell cell = {};
    int rc = nvmem_cell_from_desc(nvmem, info, &cell);
    if (rc)
        return rc;
    size_t len = 0;
    rc = read_cell(nvmem, &cell, buf, &len);
    return rc ? rc : (ssize_t)len;
}

int nvmem_device_cell_write(nvmem_provider *nvmem, const nvmem_cell_desc *info, void *buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell cell = {};
    int rc = nvmem_cell_from_desc(nvmem, info, &cell);
    if (rc)
        return rc;
    // The length is the full span of the cell, so buf must supply that many bytes even for a short
    // bit run.
    return write_cell(&cell, buf, (size_t)cell.bytes);
}

// The entries are linked in place, not copied, so they must stay in memory until
// nvmem_del_cell_lookups takes them out.
void nvmem_add_cell_lookups(nvmem_cell_lookup_rec *entries, size_t nentries)
{
    mutex_lock(&nvmem_lookups_lock);
    for (size_t i = 0; i < nentries; i++)
        list_add_tail(&entries[i].node, &nvmem_lookups);
    mutex_unlock(&nvmem_lookups_lock);
}

// Takes the same array that was added, since each entry is unlinked through its own node. Cells
// already handed out are not affected.
void nvmem_del_cell_lookups(nvmem_cell_lookup_rec *entries, size_t nentries)
{
    mutex_lock(&nvmem_lookups_lock);
    for (size_t i = 0; i < nentries; i++)
        list_del(&entries[i].node);
    mutex_unlock(&nvmem_lookups_lock);
}
