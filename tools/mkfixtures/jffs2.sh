#!/bin/sh
# JFFS2 images made by the real tool, in both byte orders, over one tree:
#   OUT/tree/          the source tree
#   OUT/rtime-be.img   mkfs.jffs2 -b (rtime and uncompressed nodes)
#   OUT/rtime-le.img   the same with -l
#   OUT/sum-be.img, OUT/sum-le.img  sumtool -p over those, padded with 0xFF
#                      to the partition (sumtool stops after its last block)
#   OUT/xattr-be.img, OUT/xattr-le.img  mkfs.jffs2 --with-xattr over OUT/xtree,
#                      a small tree with "user." and "trusted." attributes
# 64 KiB erase blocks, padded to 1 MiB.
# Usage: jffs2.sh OUT
set -eu
OUT=$1
export SOURCE_DATE_EPOCH=1700000000
rm -rf "$OUT"
mkdir -p "$OUT"
T=$OUT/tree
mkdir -p "$T/dir/sub"
: > "$T/empty"
python3 - "$T" <<'PY'
import os, sys, random
t = sys.argv[1]
r = random.Random(69)
def put(name, data):
    with open(os.path.join(t, name), 'wb') as f:
        f.write(data)
put('noise', bytes(r.getrandbits(8) for _ in range(10000)))
# Enough to fill several blocks: sumtool summarises the full ones.
put('big', bytes(r.getrandbits(8) for _ in range(200000)))
put('runs', b''.join(bytes([r.getrandbits(8)]) * r.randint(1, 40) for _ in range(800)))
put('text', b'jffs2 fixture line\n' * 700)
put('dir/small', b'small file\n')
put('dir/sub/page', bytes(i % 251 for i in range(4096)))
PY
ln -s dir/small "$T/link"
for order in b l; do
    name=rtime-be
    [ $order = l ] && name=rtime-le
    mkfs.jffs2 -$order -e 0x10000 --pad=0x100000 -x zlib -q -r "$T" -o "$OUT/$name.img"
    sum=sum-be
    [ $order = l ] && sum=sum-le
    sumtool -$order -e 0x10000 -p -i "$OUT/$name.img" -o "$OUT/$sum.img"
    python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(0, 2); f.write(b"\xff" * (0x100000 - f.tell()))' "$OUT/$sum.img"
done
# Attributes need a file system that keeps user ones (the build tree or a
# tmpfs) and root for the trusted one: say so rather than make a short image.
X=$OUT/xtree
mkdir -p "$X/dir"
printf 'first\n' > "$X/a"
printf 'second\n' > "$X/dir/b"
printf 'plain\n' > "$X/c"
python3 - "$X" <<'PY'
import os, sys
x = sys.argv[1]
try:
    os.setxattr(os.path.join(x, 'a'), 'user.colour', b'blue')
    os.setxattr(os.path.join(x, 'dir/b'), 'user.colour', b'blue')
    os.setxattr(os.path.join(x, 'a'), 'trusted.owner', b'lead')
    os.setxattr(os.path.join(x, 'dir'), 'user.long', bytes(65 + i % 26 for i in range(300)))
except OSError as e:
    sys.exit('jffs2.sh: cannot set attributes on %s (%s)' % (x, e))
PY
for order in b l; do
    name=xattr-be
    [ $order = l ] && name=xattr-le
    mkfs.jffs2 -$order -e 0x10000 --pad=0x100000 -x zlib -q --with-xattr -r "$X" -o "$OUT/$name.img"
done
