// Random queue limits and multi-page bios through splitting, merging both
// ways and scatter-list mapping: the pieces add up to the bio, each fits
// the limits, the counted segments are at least the scatter entries, and
// no entry crosses a segment boundary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/backing-dev.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/scatterlist.h>
#include "../../block/blk.h"

namespace {

// Derives queue limits and one bio from the input, then cuts the bio piece by piece as the
// splitter directs, checking and mapping each piece. The iterators of the pieces are kept, and
// neighbouring ones are later rebuilt as bios and offered for merging. The pages are only
// descriptors in this array: addresses are computed from their index, and no page contents are
// read or written.
page fake_map[512];

// Yields zeros once the input is used up, so a short input still describes a complete queue and
// bio.
struct input {
    const uint8_t *p;
    size_t left;
    u32 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    u32 word() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }
};

// The page's index in the map serves as its frame number, so page 2 with offset 512 is address
// 0x2200.
inline u64 phys(const page *pg, u32 off) { return ((u64)(pg - mem_map) << 12) + off; }

// Maps the request and checks each entry by itself, then the end marker, the byte total and the
// entry count against a fresh segment count.
void check_sg(request_queue *q, request *rq, u32 bytes)
{
    static sg_entry sgl[1024];
    sg_init_table(sgl, 1024);
    sg_entry *last = nullptr;
    int n = __blk_rq_map_sg(q, rq, sgl, &last);
    u64 total = 0;
    const u64 mask = q->limits.segment_boundary_mask;
    for (int i = 0; i < n; i++) {
        u64 a = phys(sg_page(&sgl[i]), sgl[i].offset);
        if (sgl[i].offset >= 4096 || !sgl[i].length)
            abort();
        // Setting the low mask bits names the window an address lies in: with mask 0xfff, 0x1e00
        // for 0x400 bytes ends at 0x21ff, giving 0x1fff against 0x2fff, a crossing.
        if ((a | mask) != ((a + sgl[i].length - 1) | mask))
            abort();
        if (sgl[i].length > q->limits.max_segment_size)
            abort();
        total += sgl[i].length;
    }
    if (n && !sg_is_last(&sgl[n - 1]))
        abort();
    if (total != bytes)
        abort();
    if ((unsigned)n > recount_segments(rq))
        abort();
}

// Wraps a single bio as both head and tail, so that the merge calls can extend the request at
// either end.
void make_rq(request *rq, request_queue *q, bio *b, unsigned segs)
{
    *rq = request{};
    rq->queue = q;
    rq->op_flags = b->opf;
    rq->sector = b->iter.sector;
    rq->data_len = b->iter.size;
    rq->bio = rq->biotail = b;
    rq->disk = b->disk;
    rq->phys_segments = (u16)segs;
    rq->tag = rq->sched_tag = -1;
    INIT_LIST_HEAD(&rq->queue_link);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mem_map = fake_map;
    input in = {data, size};
    request_queue q{};
    backing_dev_info bdi{};
    gendisk disk{};
    q.backing_dev = &bdi;
    disk.queue = &q;
    // Defaults come first, since the assignments below override only some of the limits.
    blk_set_default_limits(&q.limits);
    blk_limits &l = q.limits;
    // Both sector limits are multiples of 8 from 8 to 512, so a 4096-byte block always fits in one
    // piece.
    l.max_hw_sectors = 8 + 8 * (in.byte() % 64);
    l.max_sectors = min(l.max_hw_sectors, 8 + 8 * (in.byte() % 64));
    l.max_segments = (u16)(1 + in.byte() % 16);
    static const u32 masks[] = {0xfff, 0x1fff, 0x3fff, 0xffff, 0xffffffff};
    l.segment_boundary_mask = masks[in.byte() % 5];
    l.max_segment_size = 4096u * (1 + in.byte() % 16);
    if (in.byte() % 4 == 0)
        blk_queue_virt_boundary(&q, 4095);
    u32 chunk = in.byte() % 8;
    // Half the values mean no chunk limit; 4 to 7 give 8, 16, 32 and 64 sectors.
    l.chunk_sectors = chunk < 4 ? 0 : 8u << (chunk - 4);
    if (in.byte() & 1)
        l.physical_block_size = l.io_min = 4096;
    l.max_discard_sectors = l.max_hw_discard_sectors = in.word() % 4096;
    l.discard_granularity = 512u << (in.byte() % 5);
    // The remainder keeps the alignment below the granularity: 2560 with granularity 1024 becomes
    // 512.
    l.discard_alignment = 512 * (in.byte() % 8) % l.discard_granularity;
    l.max_discard_segments = (u16)(1 + in.byte() % 4);
    l.max_write_zeroes_sectors = in.byte() % 4 ? 0 : in.word() % 512;

    static const u32 ops[] = {req_op_read, req_op_write, req_op_discard, req_op_write_zeroes};
    const u32 op = ops[in.byte() % 4];
    static bio_vector vecs[64];
    static bio b;
    bio_init(&b, vecs, 64);
    b.disk = &disk;
    b.opf = op;
    const bool data_op = op == req_op_read || op == req_op_write;
    b.iter.sector = in.word() % (1u << 20);
    if (l.physical_block_size == 4096 && data_op)
        b.iter.sector &= ~7ull;
    if (data_op) {
        unsigned n = 1 + in.byte() % 16;
        for (unsigned i = 0; i < n; i++) {
            // The longest vector, offset 3584 plus 12288 bytes, touches four pages, so starting
            // below 480 keeps it inside the 512-entry map.
            page *pg = &fake_map[in.byte() % 480];
            u32 off = 512 * (in.byte() % 8);
            u32 len = 512 * (1 + in.byte() % 24);
            if (!bio_add_page(&b, pg, len, off))
                break;
        }
        // With 4096-byte blocks the size is cut to whole blocks, as the start sector was: 4608
        // becomes 4096, and 3584 leaves nothing to test.
        if (l.physical_block_size == 4096)
            b.iter.size &= ~4095u;
        if (!b.iter.size)
            return 0;
    } else {
        b.iter.size = 512 * (1 + in.word() % 8192);
    }

    const u32 total = b.iter.size;
    u32 sum = 0;
    std::vector<std::pair<bio_iter, unsigned>> pieces;
    for (int round = 0; round < 10000 && b.iter.size; round++) {
        unsigned segs = 0;
        unsigned pos = bio_split_position(&q, &b, &segs);
        // Position 0 means no split is needed, so the piece is all that remains.
        const u32 sectors = pos ? pos : bio_sectors(&b);
        if (!sectors)
            abort();
        if (data_op) {
            // A lone vector within one page, on a queue without chunks, is excused from the sector
            // and segment check.
            bool fast = !l.chunk_sectors && b.vcnt == 1 && b.vecs[0].offset + b.vecs[0].len <= 4096;
            if (!fast && (sectors > l.max_sectors || segs > l.max_segments))
                abort();
            // No piece may cross a chunk: with chunks of 32 sectors, one starting at sector 40 may
            // hold at most 24.
            if (l.chunk_sectors && (b.iter.sector % l.chunk_sectors) + sectors > l.chunk_sectors)
                abort();
        } else if (op == req_op_discard && l.max_discard_sectors && sectors > l.max_discard_sectors && pos) {
            // An overlong discard fails only if the splitter gave a position; one left whole
            // passes.
            abort();
        } else if (op == req_op_write_zeroes && l.max_write_zeroes_sectors && sectors > l.max_write_zeroes_sectors) {
            abort();
        }
        // Copied before the bio advances, so it keeps the place in the vectors where this piece
        // starts.
        bio_iter piece = b.iter;
        piece.size = sectors << 9;
        pieces.push_back({piece, segs});
        if (data_op) {
            static bio pb;
            bio_init(&pb, b.vecs, b.max_vecs);
            pb.disk = &disk;
            pb.opf = op;
            pb.iter = piece;
            request rq;
            make_rq(&rq, &q, &pb, segs);
            check_sg(&q, &rq, piece.size);
        }
        sum += piece.size;
        bio_advance(&b, piece.size);
        if (!pos)
            break;
    }
    // Also catches a split that stops early or uses up the 10000 rounds.
    if (sum != total)
        abort();

    // Joining neighbouring pieces both ways keeps within the limits.
    for (size_t i = 0; data_op && i + 1 < pieces.size(); i++) {
        static bio b1, b2;
        bio_init(&b1, vecs, 64);
        bio_init(&b2, vecs, 64);
        b1.disk = b2.disk = &disk;
        b1.opf = b2.opf = op;
        b1.iter = pieces[i].first;
        b2.iter = pieces[i + 1].first;
        request rq;
        make_rq(&rq, &q, &b1, pieces[i].second);
        // A refused merge is acceptable; only an accepted one is held to the limits, and its
        // mapping must cover both pieces.
        if (bio_back_merge(&rq, &b2, pieces[i + 1].second)) {
            if (blk_rq_sectors(&rq) > request_max_sectors(&rq, rq.sector) || rq.phys_segments > l.max_segments)
                abort();
            check_sg(&q, &rq, rq.data_len);
        }
        // The back merge may have chained the two bios, so the links are cleared and the request
        // rebuilt before trying the other direction.
        b1.next = b2.next = nullptr;
        make_rq(&rq, &q, &b2, pieces[i + 1].second);
        if (bio_front_merge(&rq, &b1, pieces[i].second)) {
            if (blk_rq_sectors(&rq) > request_max_sectors(&rq, rq.sector) || rq.phys_segments > l.max_segments)
                abort();
            // Joining at the front must move the request's start back to the first piece.
            if (rq.sector != b1.iter.sector)
                abort();
            check_sg(&q, &rq, rq.data_len);
        }
    }
    return 0;
}
