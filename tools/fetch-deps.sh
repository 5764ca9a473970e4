#!/usr/bin/env bash
# Unpacks the Debian source packages the kernel compiles in (tools/deps.list:
# a short name and the source package per line) into build/deps/NAME, then
# keeps only what tools/deps-keep/NAME.keep lists (the sources that are
# compiled and the licences). The downloaded files stay in
# build/deps/.archives/NAME, so a tree trimmed again after its keep list
# changed is unpacked from them, not fetched anew. Nothing fetched here is
# ever committed.
set -euo pipefail
cd "$(dirname "$0")/.."
deps_dir=build/deps
mkdir -p "$deps_dir"

# The keep list a tree was trimmed with is stored beside it; a tree trimmed
# with another list is unpacked again.
keep_stamp=.morvu-keep

need=()
while read -r name pkg; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    keep=tools/deps-keep/$name.keep
    if [ -d "$deps_dir/$name" ] && [ -f "$keep" ] && ! cmp -s "$keep" "$deps_dir/$name/$keep_stamp"; then
        rm -rf "${deps_dir:?}/$name"
    fi
    [ -d "$deps_dir/$name" ] || need+=("$name:$pkg")
done < tools/deps.list
[ ${#need[@]} -eq 0 ] && exit 0

ensure_deb_src() {
    if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "fetch-deps: no deb-src entry; as root this adds /etc/apt/sources.list.d/morvu-src.sources" >&2
        exit 1
    fi
    # Mirror the configured Debian suites as source entries, in a file of
    # their own so that the binary index stays as it is.
    local src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        sed -n '/^Types: deb$/,/^$/p' "$src" | sed 's/^Types: deb$/Types: deb-src/' \
            > /etc/apt/sources.list.d/morvu-src.sources
    else
        grep '^deb ' /etc/apt/sources.list | grep debian | sed 's/^deb /deb-src /' \
            > /etc/apt/sources.list.d/morvu-src.list
    fi
    apt-get update -qq
}

# Deletes every file of the tree that no keep pattern names or that a drop
# pattern ("!pattern") names; patterns are shell globs over the path from
# the tree's root, and '*' also matches '/'. A line "<GLOB" names an archive
# inside the source package (packages that wrap the upstream tarball): its
# kept members replace the package's own files, its top directory dropped.
trim_tree() {
    local dir=$1 list=$2
    local keep=() drop=() inner=() line
    while read -r line; do
        [[ -z "$line" || "$line" == \#* ]] && continue
        if [[ "$line" == !* ]]; then drop+=("${line#!}");
        elif [[ "$line" == \<* ]]; then inner+=("${line#<}");
        else keep+=("$line"); fi
    done < "$list"
    local f rel pat kept
    if [ ${#inner[@]} -gt 0 ]; then
        local members=() arc found=()
        for pat in "${keep[@]}"; do members+=("*/$pat"); done
        for pat in "${inner[@]}"; do
            # shellcheck disable=SC2206
            found+=("$dir"/$pat)
        done
        local up
        up=$(mktemp -d "$dir/.inner.XXXXXX")
        for arc in "${found[@]}"; do
            [ -f "$arc" ] || { echo "fetch-deps: no archive $arc" >&2; exit 1; }
            tar -xf "$arc" -C "$up" --strip-components=1 --wildcards "${members[@]}" 2>/dev/null || true
        done
        find "$dir" -mindepth 1 -maxdepth 1 ! -name "$(basename "$up")" ! -name debian -exec rm -rf {} +
        cp -a "$up"/. "$dir"/
        rm -rf "$up"
    fi
    while IFS= read -r -d '' f; do
        rel=${f#"$dir"/}
        kept=0
        for pat in "${keep[@]}"; do
            # shellcheck disable=SC2053
            [[ "$rel" == $pat ]] && kept=1 && break
        done
        for pat in "${drop[@]}"; do
            # shellcheck disable=SC2053
            [[ "$rel" == $pat ]] && kept=0 && break
        done
        [ $kept -eq 1 ] || rm -f "$f"
    done < <(find "$dir" \( -type f -o -type l \) -print0)
    find "$dir" -mindepth 1 -type d -empty -delete
    cp "$list" "$dir/$keep_stamp"
}

# Downloads a source package's files into build/deps/.archives/NAME once:
# each published version is tried, newest first, until one downloads.
download() {
    local name=$1 pkg=$2 dst=$deps_dir/.archives/$1
    if ls "$dst"/*.dsc >/dev/null 2>&1; then
        return 0
    fi
    ensure_deb_src
    rm -rf "$dst"
    mkdir -p "$dst"
    echo "fetch-deps: apt-get source $pkg"
    for ver in $(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
        if (cd "$dst" && apt-get source --download-only -qq "$pkg=$ver" >/dev/null 2>&1); then
            return 0
        fi
        rm -rf "${dst:?}"/*
    done
    echo "fetch-deps: no version of source package $pkg could be fetched" >&2
    rm -rf "$dst"
    exit 1
}

for item in "${need[@]}"; do
    name=${item%%:*}
    pkg=${item#*:}
    download "$name" "$pkg"
    tmp=$(mktemp -d "$deps_dir/.fetch.XXXXXX")
    dsc=$(ls "$deps_dir/.archives/$name"/*.dsc | head -n 1)
    # The checksums of the .dsc (itself checked by apt against the signed
    # index) are verified as it unpacks.
    if ! dpkg-source -x "$dsc" "$tmp/src" >/dev/null 2>&1; then
        echo "fetch-deps: $dsc does not unpack" >&2
        rm -rf "$tmp"
        exit 1
    fi
    dir=$tmp/src
    [ -f "tools/deps-keep/$name.keep" ] && trim_tree "$dir" "tools/deps-keep/$name.keep"
    mv "$dir" "$deps_dir/$name"
    rm -rf "$tmp"
done
