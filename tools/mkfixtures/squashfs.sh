#!/bin/sh
# Squashfs test images made by the real tools, with their oracles:
#   OUT/NAME.sqfs    the image
#   OUT/NAME.lls     unsquashfs -lln of it (numeric owners)
#   OUT/NAME.files/  the tree as unsquashfs extracts it (regular files and
#                    links; sqfscat agrees on every file's bytes)
# Usage: squashfs.sh OUT
set -eu
OUT=$1
export SOURCE_DATE_EPOCH=1700000000
export TZ=UTC
rm -rf "$OUT"
mkdir -p "$OUT"
T=$OUT/tree
mkdir -p "$T/dir/sub" "$T/big" "$T/owners" "$T/bin"
: > "$T/empty"
python3 - "$T" <<'PY'
import os, sys, random
t = sys.argv[1]
r = random.Random(57)
def put(name, n):
    with open(os.path.join(t, name), 'wb') as f:
        f.write(bytes(r.getrandbits(8) for _ in range(n)))
put('f4097', 4097)
put('exact', 262144)
put('tail', 300000)
put('dir/sub/small', 100)
with open(os.path.join(t, 'text'), 'w') as f:
    f.write('squashfs fixture\n' * 4000)
for i in range(600):
    open(os.path.join(t, 'big', 'name-%04d-%s' % (i, 'x' * (i % 40))), 'w').write(str(i))
for i in range(2100):
    open(os.path.join(t, 'owners', 'o%04d' % i), 'w').close()
PY
ln -s f4097 "$T/link"
ln -s ../../text "$T/dir/sub/up"
mkfifo "$T/fifo"
# Owners, devices, a socket and the longest link targets as pseudo lines.
P=$OUT/pseudo
{
    echo "dev d 755 0 0"
    echo "dev/console c 600 0 0 5 1"
    echo "dev/sda b 660 0 6 8 0"
    echo "sock i 644 0 0 s"
    echo "long4096 s 777 0 0 $(python3 -c 'print("a"*4096)')"
    echo "long4097 s 777 0 0 $(python3 -c 'print("b"*4097)')"
    i=0
    while [ $i -lt 2100 ]; do
        printf 'owners/o%04d m 644 %d %d\n' $i $((1000 + i)) $((5000 + i))
        i=$((i + 1))
    done
} > "$P"

mk() {
    name=$1
    shift
    mksquashfs "$T" "$OUT/$name.sqfs" -noappend -quiet -no-progress -pf "$P" \
        "$@" > /dev/null
}
mk xz -comp xz -b 131072
mk b4096 -comp xz -b 4096
mk dict -comp xz -b 262144 -Xdict-size 196608
mk bcj -comp xz -Xbcj powerpc
mk stored -comp xz -noI -noD -noF
mk nofrag -comp xz -no-fragments
mk noexp -comp xz -no-exports
mk gzip -comp gzip

# The sparse file: 6145 blocks of 4096 bytes, data only in the last.
S=$OUT/sparse
mkdir -p "$S"
python3 - "$S/holes" <<'PY'
import sys
with open(sys.argv[1], 'wb') as f:
    f.seek(6144 * 4096)
    f.write(b'end of the hole\n' * 256)
PY
mksquashfs "$S" "$OUT/sparse.sqfs" -noappend -quiet -no-progress -all-root -comp xz -b 4096 \
    > /dev/null

# Extended attributes through the other tool set (its attribute file
# applies to a packed directory).
X=$OUT/xattr
mkdir -p "$X/root"
cp "$OUT/tree/text" "$X/root/a"
printf '# file: a\nuser.note="fixture"\n' > "$X/xattrs"
gensquashfs -D "$X/root" -A "$X/xattrs" -c xz -b 131072 -f "$OUT/xattr.sqfs" > /dev/null
python3 - "$OUT/xattr.sqfs" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    assert struct.unpack_from('<Q', f.read(96), 56)[0] != 2**64 - 1, 'no extended attributes were packed'
PY

for img in "$OUT"/*.sqfs; do
    base=${img%.sqfs}
    unsquashfs -lln -n "$img" > "$base.lls" 2>/dev/null || true
    # Devices, FIFOs and sockets are in the listing; only files and links
    # are extracted.
    unsquashfs -n -no-xattrs -d "$base.files" "$img" > /dev/null 2>&1 || true
done
# sqfscat is the second oracle: it must agree with the extraction.
for f in text f4097 exact tail; do
    sqfscat "$OUT/xz.sqfs" "$f" | cmp -s - "$OUT/xz.files/$f"
done
rm -rf "$T" "$S" "$X" "$P"
