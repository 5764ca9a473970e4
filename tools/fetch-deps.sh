#!/usr/bin/env bash
# Unpacks the Debian source packages the kernel compiles in (tools/deps.list:
# a short name and the source package per line) into build/deps/NAME.
# Nothing fetched here is ever committed.
set -euo pipefail
cd "$(dirname "$0")/.."
deps_dir=build/deps
mkdir -p "$deps_dir"

need=()
while read -r name pkg; do
    [[ -z "$name" || "$name" == \#* ]] && continue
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

ensure_deb_src
for item in "${need[@]}"; do
    name=${item%%:*}
    pkg=${item#*:}
    tmp=$(mktemp -d "$deps_dir/.fetch.XXXXXX")
    echo "fetch-deps: apt-get source $pkg"
    # The mirror may lack some versions' files: try each published version,
    # newest first, until one unpacks.
    ok=0
    for ver in $(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
        if (cd "$tmp" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1); then
            ok=1
            break
        fi
        rm -rf "${tmp:?}"/*
    done
    if [ $ok -eq 0 ]; then
        echo "fetch-deps: no version of source package $pkg could be fetched" >&2
        rm -rf "$tmp"
        exit 1
    fi
    dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    mv "$dir" "$deps_dir/$name"
    rm -rf "$tmp"
done
