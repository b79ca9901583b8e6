#!/usr/bin/env bash
# Writes cmake/startup.order: the functions of ov-instrument-host that run from a host's start
# to its first reply, which optimised Linux builds link together (cmake/dependencies.cmake).
# Each link name answers one ping under callgrind; every function of the program it ran is
# listed, by its symbol name, sorted. Run it again when the start-up path changes; a stale
# list costs only speed (see docs/performance.md).
#   bash scripts/startup-order.sh [BUILD_DIR]   (default build-release, configured if missing)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build-release}
command -v valgrind >/dev/null || { echo "startup-order: needs valgrind" >&2; exit 1; }
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target ov-instrument-host -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# One ping frame: a 4-byte little-endian length, then the JSON.
python3 -c 'import struct, sys; m = b"{\"cmd\":\"ping\",\"id\":1}"; sys.stdout.buffer.write(struct.pack("<I", len(m)) + m)' \
  >"$scratch/ping"

mapfile -t links < <(awk '!/^#/ && NF { print $1 }' src/hosts/hosts.table)
for link in "${links[@]}"; do
  HOME="$scratch" OV_TESSALINE_ORIGINS='*' valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$scratch/$link.callgrind" "$BUILD/bin/$link" <"$scratch/ping" \
    >/dev/null 2>&1
done

python3 - "$scratch" >cmake/startup.order <<'EOF'
# Callgrind names each object and function once, as "ob=(N) name" / "fn=(N) name" (also
# cfn=, cob=), and by its number alone after that.
import glob, re, sys

names = set()
for path in glob.glob(sys.argv[1] + "/*.callgrind"):
    objects, functions, current = {}, {}, None
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects.get(m.group(2), "")
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            if m.group(3):
                functions[m.group(2)] = m.group(3)
            if m.group(1) == "fn" and current and current.endswith("/ov-instrument-host"):
                names.add(functions[m.group(2)])
print("\n".join(sorted(n for n in names if re.fullmatch(r"[A-Za-z_.$][\w.$]*", n))))
EOF
echo "cmake/startup.order: $(wc -l <cmake/startup.order) functions" >&2
