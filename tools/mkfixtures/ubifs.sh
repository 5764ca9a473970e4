#!/bin/sh
# UBIFS volumes made by mkfs.ubifs over one source tree:
#   OUT/tree/            text, random data, a sparse file, 255-byte names, a
#                        symbolic link and two names with one R5 hash
#   OUT/NAME.img         the bare LEB sequence mkfs.ubifs writes
#   OUT/NAME.args        the mkfs.ubifs arguments of that image
#   OUT/fuzz.img         the mount fuzzer's image: 16 KiB LEBs, 24 at most
#   OUT/rootfs.ubi       a ubinize image of small-lzo.img (dynamic "rootfs")
# Device nodes come from the -D table, so no root is needed.
# Usage: ubifs.sh OUT DEVTABLE
set -eu
OUT=$1
DEVTABLE=$2
export SOURCE_DATE_EPOCH=1700000000
rm -rf "$OUT"
mkdir -p "$OUT"
T=$OUT/tree
mkdir -p "$T/dir/sub"
python3 - "$T" <<'PY'
import os, sys, random
t = sys.argv[1]
r = random.Random(70)
def put(name, data):
    with open(os.path.join(t, name), 'wb') as f:
        f.write(data)
put('text', b'ubifs fixture line of text\n' * 1200)
put('random', bytes(r.getrandbits(8) for _ in range(40000)))
put('dir/small', b'small file\n')
put('dir/sub/page', bytes(i % 251 for i in range(4096)))
put('dir/' + 'n' * 255, b'long name\n')
with open(os.path.join(t, 'sparse'), 'wb') as f:
    f.write(b'head')
    f.seek(300000)
    f.write(b'tail')
# Two names with one R5 hash, found by search.
def r5(s):
    a = 0
    for ch in s:
        b = ch - 256 if ch >= 128 else ch
        a = (a + (b << 4) + (b >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    a &= 0x1FFFFFFF
    return a + 3 if a <= 2 else a
seen = {}
while True:
    name = bytes(r.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(8))
    h = r5(name)
    if h in seen and seen[h] != name:
        put('dir/' + seen[h].decode(), b'first of a pair\n')
        put('dir/' + name.decode(), b'second of a pair\n')
        break
    seen[h] = name
PY
ln -s dir/small "$T/link"
mk() {
    name=$1
    shift
    echo "$*" > "$OUT/$name.args"
    mkfs.ubifs -q -r "$T" -D "$DEVTABLE" "$@" -o "$OUT/$name.img"
}
NAND="-m 2048 -e 126976"
mk small-lzo $NAND -c 40 -x lzo
mk small-none $NAND -c 40 -x none
mk small-zlib $NAND -c 40 -x zlib
mk small-zstd $NAND -c 40 -x zstd
mk small-favor $NAND -c 40 -x favor_lzo
mk small-test $NAND -c 40 -x lzo -k test
mk small-fixup $NAND -c 40 -x lzo -F
mk small-f3 $NAND -c 40 -x lzo -f 3
mk nor $NAND -c 40 -x lzo -m 1 -e 130944
mk big $NAND -c 100000 -x lzo
# 16 KiB LEBs of 512-byte units for a 24-LEB volume: the mount fuzzer's base.
mk fuzz -m 512 -e 16384 -c 24 -x lzo
cat > "$OUT/rootfs.ini" <<INI
[rootfs]
mode=ubi
image=$OUT/small-lzo.img
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=5MiB
INI
ubinize -p 128KiB -m 2048 -O 2048 -o "$OUT/rootfs.ubi" "$OUT/rootfs.ini" >/dev/null
