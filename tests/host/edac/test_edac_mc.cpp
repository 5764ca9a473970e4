// The memory-controller core and its sysfs tree: DIMM layout and labels,
// the one-owner rule, report text and counters, the software scrub, the
// poll period, and the files of controllers, DIMMs and rows.
#include "edac/edac_test_util.h"
#include <morvu/mm.h>
#include <morvu/jiffies.h>
#include <cstring>

extern void *seam_scrub_va;
extern u32 seam_scrub_words;
extern unsigned int seam_scrub_calls;

namespace {

const char mod_a[] = "mod_a";
const char mod_b[] = "mod_b";

const edac_layer_desc rows4[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};

std::string mc(int idx, const std::string &file) { return "devices/system/edac/mc/mc" + std::to_string(idx) + "/" + file; }

struct EdacMc : EdacFixture {
    std::vector<edac_memctl *> mcis;

    void TearDown() override
    {
        for (edac_memctl *m : mcis) {
            edac_mc_del_mc(m->pdev);
            edac_mc_free(m);
        }
        mcis.clear();
        EdacFixture::TearDown();
        EXPECT_EQ(edac_get_owner(), nullptr);
    }
    // A controller with every DIMM populated (pages each) unless told
    // otherwise.
    edac_memctl *make(u32 idx, u32 n, const edac_layer_desc *layers, u32 pages = 0x4000)
    {
        edac_memctl *m = edac_mc_alloc(idx, n, layers, 16);
        EXPECT_NE(m, nullptr);
        if (!m)
            return nullptr;
        m->mod_name = mod_a;
        m->ctl_name = "test_mc";
        m->dev_name = "test_dev";
        for (u32 i = 0; i < m->tot_dimms; i++) {
            m->dimms[i]->nr_pages = pages;
            m->dimms[i]->grain = 8;
            m->dimms[i]->mtype = MEM_DDR3;
            m->dimms[i]->dtype = DEV_X32;
            m->dimms[i]->edac_mode = EDAC_SECDED;
        }
        return m;
    }
    int add(edac_memctl *m, const char *parent_name)
    {
        m->pdev = parent(parent_name);
        int err = edac_mc_add_mc(m);
        if (!err)
            mcis.push_back(m);
        return err;
    }
};

TEST_F(EdacMc, four_virtual_rows_of_one_channel_are_labelled_and_placed_in_order)
{
    edac_memctl *m = make(0, 2, rows4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tot_dimms, 4u);
    EXPECT_EQ(m->nr_csrows, 4u);
    EXPECT_EQ(m->num_cschannel, 1u);
    EXPECT_TRUE(m->csbased);
    EXPECT_NE(m->pvt_info, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->pvt_info) % 8, 0u);
    for (u32 i = 0; i < 4; i++) {
        edac_dimm_rec *d = m->dimms[i];
        EXPECT_EQ(std::string(d->label), "mc#0csrow#" + std::to_string(i) + "channel#0");
        EXPECT_EQ(d->location[0], i);
        EXPECT_EQ(d->location[1], 0u);
        EXPECT_EQ(d->csrow, i);
        EXPECT_EQ(d->cschannel, 0u);
        EXPECT_EQ(m->csrows[i]->channels[0]->dimm, d);
    }
    EXPECT_EQ(m->op_state, OP_ALLOC);
    edac_mc_free(m);

    // A channel-first layout fills rows before channels.
    const edac_layer_desc chan_first[2] = {{EDAC_MC_LAYER_CHANNEL, 2, false}, {EDAC_MC_LAYER_SLOT, 3, true}};
    m = make(7, 2, chan_first);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->csbased);
    EXPECT_EQ(std::string(m->dimms[4]->label), "mc#7channel#1slot#1");
    EXPECT_EQ(m->dimms[4]->csrow, 1u);
    EXPECT_EQ(m->dimms[4]->cschannel, 1u);
    edac_mc_free(m);

    EXPECT_EQ(edac_mc_alloc(0, 0, rows4, 0), nullptr);
    EXPECT_EQ(edac_mc_alloc(0, 4, rows4, 0), nullptr);
}

TEST_F(EdacMc, one_module_owns_the_controllers_and_indexes_and_parents_are_unique)
{
    edac_memctl *a = make(0, 2, rows4);
    ASSERT_EQ(add(a, "edac-pa"), 0);
    EXPECT_EQ(edac_get_owner(), mod_a);
    EXPECT_EQ(a->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_TRUE(log_has("EDAC MC0: Giving out device to module mod_a controller test_mc: DEV test_dev (INTERRUPT)"));

    edac_memctl *b = make(1, 2, rows4);
    b->mod_name = mod_b;
    EXPECT_EQ(add(b, "edac-pb"), -EPERM);
    b->mod_name = mod_a;
    edac_memctl *dup = make(0, 2, rows4);
    EXPECT_EQ(add(dup, "edac-pc"), -EINVAL);
    EXPECT_TRUE(log_has("duplicate mc_idx 0 in add_mc_to_global_list()"));
    edac_mc_free(dup);
    edac_memctl *same_parent = make(3, 2, rows4);
    same_parent->pdev = a->pdev;
    EXPECT_EQ(edac_mc_add_mc(same_parent), -EINVAL);
    EXPECT_TRUE(log_has("already assigned 0"));
    edac_mc_free(same_parent);
    ASSERT_EQ(add(b, "edac-pd"), 0);
    EXPECT_EQ(edac_mc_find(1), b);
    EXPECT_EQ(find_mci_by_dev(a->pdev), a);
    EXPECT_TRUE(edac_has_mcs());
}

TEST_F(EdacMc, reports_name_their_dimms_and_count_by_their_count)
{
    edac_memctl *m = make(0, 2, rows4);
    ASSERT_EQ(add(m, "edac-p0"), 0);
    seam_log_clear();
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 3, 0x10, 0x20, 0x5, 2, 0, -1, "msg", nullptr);
    EXPECT_TRUE(log_has("EDAC MC0: 3 CE msg on mc#0csrow#2channel#0 (csrow:2 channel:0 page:0x10 offset:0x20 "
                        "grain:8 syndrome:0x5)"))
        << seam_log();
    EXPECT_EQ(m->ce_mc, 3u);
    EXPECT_EQ(m->dimms[2]->ce_count, 3u);
    EXPECT_EQ(m->csrows[2]->ce_count, 3u);
    EXPECT_EQ(m->csrows[2]->channels[0]->ce_count, 3u);
    EXPECT_EQ(m->ce_noinfo_count, 0u);

    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m, 1, 0, 0, 0, -1, -1, -1, "", "detail");
    EXPECT_TRUE(log_has("EDAC MC0: 1 UE on any memory ( page:0x0 offset:0x0 grain:8 - detail)")) << seam_log();
    EXPECT_EQ(m->ue_noinfo_count, 1u);
    EXPECT_EQ(m->ue_mc, 1u);

    // A position out of range is logged and taken as unknown.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 1, 0, 0, 0, 9, 0, -1, "", "");
    EXPECT_TRUE(log_has("EDAC MC0: INTERNAL ERROR: csrow value is out of range (9 >= 4)"));
    EXPECT_TRUE(log_has("1 CE on mc#0csrow#0channel#0 or mc#0csrow#1channel#0 or mc#0csrow#2channel#0 or "
                        "mc#0csrow#3channel#0 (channel:0 "))
        << seam_log();
    EXPECT_EQ(m->ce_noinfo_count, 1u);

    // Not logged with log_ce off, still counted.
    edac_mc_log_ce = 0;
    seam_log_clear();
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 1, 0, 0, 0, 1, 0, -1, "", "");
    edac_mc_log_ce = 1;
    EXPECT_FALSE(log_has(" CE "));
    EXPECT_EQ(m->dimms[1]->ce_count, 1u);
}

TEST_F(EdacMc, nine_matching_dimms_are_unknown_memory)
{
    const edac_layer_desc grid[2] = {{EDAC_MC_LAYER_SLOT, 9, true}, {EDAC_MC_LAYER_CHANNEL, 2, false}};
    edac_memctl *m = make(0, 2, grid);
    ASSERT_EQ(add(m, "edac-p0"), 0);
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 1, 0, 0, 0, -1, 1, -1, "", "");
    EXPECT_TRUE(log_has("1 CE on unknown memory (channel:1 page:")) << seam_log();
    // Mixed rows: no row counter moves.
    for (u32 r = 0; r < m->nr_csrows; r++)
        EXPECT_EQ(m->csrows[r]->ce_count, 0u);
    // Eight are still named.
    const edac_layer_desc eight[1] = {{EDAC_MC_LAYER_SLOT, 8, true}};
    edac_memctl *m2 = make(1, 1, eight);
    ASSERT_EQ(add(m2, "edac-p1"), 0);
    seam_log_clear();
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m2, 1, 0, 0, 0, -1, -1, -1, "", "");
    EXPECT_TRUE(log_has("on any memory")) << seam_log();
}

TEST_F(EdacMc, software_scrub_rewrites_the_grain_of_the_corrected_word)
{
    std::vector<page> pages(8);
    page *saved_map = mem_map;
    unsigned long saved_nr = max_mapnr;
    mem_map = pages.data();
    max_mapnr = pages.size();
    edac_memctl *m = make(0, 2, rows4);
    m->scrub_mode = SCRUB_SW_SRC;
    ASSERT_EQ(add(m, "edac-p0"), 0);
    seam_scrub_calls = 0;
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 1, 5, 0x40, 0, 0, 0, -1, "", "");
    EXPECT_EQ(seam_scrub_calls, 1u);
    EXPECT_EQ(seam_scrub_words, 2u);
    EXPECT_EQ(seam_scrub_va, static_cast<u8 *>(page_address(&pages[5])) + 0x40);
    // A page the kernel does not map is left alone, and so are uncorrected errors.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 1, 8, 0, 0, 0, 0, -1, "", "");
    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m, 1, 5, 0, 0, 0, 0, -1, "", "");
    EXPECT_EQ(seam_scrub_calls, 1u);
    mem_map = saved_map;
    max_mapnr = saved_nr;
}

int checks;
void count_check(edac_memctl *) { checks++; }

TEST_F(EdacMc, poll_period_below_a_second_is_refused_and_a_change_rearms_polled_controllers)
{
    edac_memctl *m = make(0, 2, rows4);
    m->edac_check = count_check;
    ASSERT_EQ(add(m, "edac-p0"), 0);
    EXPECT_EQ(m->op_state, OP_RUNNING_POLL);
    EXPECT_TRUE(delayed_work_pending(&m->work));
    EXPECT_EQ(edac_set_poll_msec("999", nullptr), -EINVAL);
    EXPECT_EQ(edac_set_poll_msec(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(edac_set_poll_msec("12x", nullptr), -EINVAL);
    EXPECT_EQ(edac_mc_poll_msec, 1000u);
    EXPECT_EQ(edac_set_poll_msec("2000", nullptr), 0);
    EXPECT_EQ(edac_mc_poll_msec, 2000u);
    EXPECT_EQ(m->work.timer.expires - jiffies, msecs_to_jiffies(2000));
    EXPECT_EQ(edac_set_poll_msec("1000", nullptr), 0);
}

TEST_F(EdacMc, controller_dimm_and_row_files)
{
    const edac_layer_desc one_chan[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
    edac_memctl *m = make(0, 2, one_chan);
    m->dimms[3]->nr_pages = 0; // an empty slot
    ASSERT_EQ(add(m, "edac-p0"), 0);
    EXPECT_EQ(rd(mc(0, "mc_name")), "test_mc\n");
    EXPECT_EQ(rd(mc(0, "size_mb")), "192\n");
    EXPECT_EQ(rd(mc(0, "max_location")), "csrow 3 channel 0 \n");
    EXPECT_FALSE(exists(mc(0, "sdram_scrub_rate")));
    EXPECT_TRUE(exists(mc(0, "rank0/dimm_label")));
    EXPECT_FALSE(exists(mc(0, "rank3/size")));
    EXPECT_FALSE(exists(mc(0, "csrow3/size_mb")));
    EXPECT_EQ(rd(mc(0, "rank1/dimm_location")), "csrow 1 channel 0 \n");
    EXPECT_EQ(rd(mc(0, "rank1/dimm_mem_type")), "Unbuffered-DDR3\n");
    EXPECT_EQ(rd(mc(0, "rank1/dimm_dev_type")), "x32\n");
    EXPECT_EQ(rd(mc(0, "rank1/dimm_edac_mode")), "SECDED\n");
    EXPECT_EQ(rd(mc(0, "rank1/size")), "64\n");
    EXPECT_EQ(rd(mc(0, "csrow1/size_mb")), "64\n");
    EXPECT_EQ(rd(mc(0, "csrow1/mem_type")), "Unbuffered-DDR3\n");
    // One channel: only channel 0's files.
    EXPECT_TRUE(exists(mc(0, "csrow1/ch0_ce_count")));
    EXPECT_TRUE(exists(mc(0, "csrow1/ch0_dimm_label")));
    EXPECT_FALSE(exists(mc(0, "csrow1/ch1_ce_count")));
    EXPECT_FALSE(exists(mc(0, "csrow1/ch1_dimm_label")));

    // Labels: a final newline is dropped; empty and long ones are refused
    // and change nothing.
    EXPECT_EQ(wr(mc(0, "rank1/dimm_label"), "ABCD\n"), 5);
    EXPECT_EQ(std::string(m->dimms[1]->label), "ABCD");
    EXPECT_EQ(rd(mc(0, "csrow1/ch0_dimm_label")), "ABCD\n");
    EXPECT_EQ(wr(mc(0, "rank1/dimm_label"), std::string(32, 'x').c_str()), -EINVAL);
    EXPECT_EQ(wr(mc(0, "rank1/dimm_label"), "\n"), -EINVAL);
    EXPECT_EQ(std::string(m->dimms[1]->label), "ABCD");
    EXPECT_EQ(wr(mc(0, "csrow1/ch0_dimm_label"), std::string(31, 'y').c_str()), 31);
    EXPECT_EQ(rd(mc(0, "rank1/dimm_label")), std::string(31, 'y') + "\n");

    // Counters and their reset.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m, 2, 0, 0, 0, 1, 0, -1, "", "");
    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m, 1, 0, 0, 0, 1, 0, -1, "", "");
    EXPECT_EQ(rd(mc(0, "ce_count")), "2\n");
    EXPECT_EQ(rd(mc(0, "ue_count")), "1\n");
    EXPECT_EQ(rd(mc(0, "rank1/dimm_ce_count")), "2\n");
    EXPECT_EQ(rd(mc(0, "csrow1/ch0_ce_count")), "2\n");
    EXPECT_EQ(rd(mc(0, "csrow1/ue_count")), "1\n");
    seam_jiffies_advance(500);
    EXPECT_EQ(rd(mc(0, "seconds_since_reset")), "5\n");
    EXPECT_EQ(wr(mc(0, "reset_counters"), "x"), 1);
    EXPECT_EQ(rd(mc(0, "seconds_since_reset")), "0\n");
    EXPECT_EQ(rd(mc(0, "ce_count")), "0\n");
    EXPECT_EQ(rd(mc(0, "rank1/dimm_ce_count")), "0\n");
    EXPECT_EQ(rd(mc(0, "csrow1/ce_count")), "0\n");
    EXPECT_EQ(rd(mc(0, "csrow1/ue_count")), "0\n");
}

int scrub_bw = 100;
int get_bw(edac_memctl *) { return scrub_bw; }
int set_bw(edac_memctl *, u32 bw)
{
    if (bw > 1000)
        return -EINVAL;
    scrub_bw = (int)bw;
    return scrub_bw;
}

TEST_F(EdacMc, scrub_rate_file_follows_the_callbacks)
{
    edac_memctl *m = make(0, 2, rows4);
    m->get_sdram_scrub_rate = get_bw;
    m->set_sdram_scrub_rate = set_bw;
    ASSERT_EQ(add(m, "edac-p0"), 0);
    EXPECT_EQ(rd(mc(0, "sdram_scrub_rate")), "100\n");
    EXPECT_EQ(wr(mc(0, "sdram_scrub_rate"), "200\n"), 4);
    EXPECT_EQ(rd(mc(0, "sdram_scrub_rate")), "200\n");
    EXPECT_EQ(wr(mc(0, "sdram_scrub_rate"), "2x"), -EINVAL);
    EXPECT_EQ(wr(mc(0, "sdram_scrub_rate"), "5000"), -EINVAL);
    EXPECT_TRUE(log_has("EDAC MC: Error setting scrub rate to: 5000"));
    EXPECT_EQ(scrub_bw, 200);
}

} // namespace
