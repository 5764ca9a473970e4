// A driver stand-in that asks for firmware at load: its "file" parameter
// names it, and the load succeeds only when the bytes are those the user
// test writes through the sysfs fallback (5000 bytes, byte i = i * 13 + 1).
#include <morvu/module.h>
#include <morvu/errno.h>
#include <morvu/firmware.h>
#include <morvu/printk.h>

static char *file = const_cast<char *>("mod_fw.bin");
module_param(file, charp, 0444);

// Static, so that no address of a local is taken (no stack guard to resolve).
static const firmware_image *fw;

__init static int fw_init()
{
    int err = request_firmware(&fw, file, nullptr);
    if (err) {
        printk(KERN_INFO "mod_fw: %s failed %d\n", file, err);
        return err;
    }
    bool same = fw->size == 5000;
    for (u32 i = 0; same && i < fw->size; i++)
        same = fw->data[i] == (u8)(i * 13 + 1);
    printk(KERN_INFO "mod_fw: %s %u bytes%s\n", file, fw->size, same ? "" : ", wrong");
    release_firmware(fw);
    return same ? 0 : -EIO;
}

__section(".exit.text") static void fw_exit() {}

MODULE_RECORD("mod_fw", fw_init, fw_exit);
MODULE_INFO(name, "mod_fw");
