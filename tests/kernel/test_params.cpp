// Parameters as the image has them: an unsafe one taints through the
// kernel's own taint word.
#include <morvu/ktest.h>
#include <morvu/moduleparam.h>
#include <morvu/panic.h>

KTEST(params, setting_an_unsafe_parameter_taints_the_kernel)
{
    static int value;
    static const kparam_record rec = {"ktest.unsafe", nullptr, &param_ops_int, 0644, -1,
                                      KERNEL_PARAM_FL_UNSAFE, &value};
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    char args[] = "ktest.unsafe=7";
    KT_EXPECT(param_args_parse("ktest", args, &rec, 1, -1, -1, nullptr, nullptr) == nullptr);
    KT_EXPECT_EQ(value, 7);
    KT_EXPECT_EQ(taint_mask_get(), 1UL << TAINT_USER);
    tainted_mask = saved;
}
