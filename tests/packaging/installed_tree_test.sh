#!/usr/bin/env bash
# The installed program, as an operator or a browser meets it.
#   installed_tree_test.sh install BUILD LINK...   cmake --install into a scratch prefix
#   installed_tree_test.sh deb BUILD LINK...       cpack -G DEB, then dpkg-deb -f and -x
#   installed_tree_test.sh wine BUILD LINK...      the MinGW build's install, under Wine (by
#                                                  hand: the prefix of scripts/test-windows.sh)
# Each time the tree must hold exactly the product and every link name must answer a ping as
# its own host with the installed package number. On POSIX the link names are relative
# symbolic links and bin/ov-instrument-host must run the program from its real folder; on
# Windows they are hard links (or copies) in a flat folder.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
shift 2
links=("$@")

client="$build/bin/ov-host-client"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ov-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# What the checks need: without it the test cannot run, and says so.
command -v jq >/dev/null || { echo "FAIL: cannot run: no jq (scripts/install-deps.sh)" >&2; exit 1; }
package_number=$(tr -d ' \t\r\n' <"$build/bin/VERSION")
export OV_TESSALINE_ORIGINS='*'
export HOME="$scratch/home"  # no log folder, no support folder of the operator's
unset OV_SIMULATE OV_SIM_SCENE LUMARO_ROOT

# One JSON line to a program through the client, the reply line left in $scratch/NAME.reply
# (started in the background: a sanitizer build takes a second or two to start).
ask() {
  local name=$1 line=$2
  shift 2
  (echo "$line" | "$client" --timeout 20 "$@" 2>"$scratch/$name.err" |
    grep -F '"cmd"' | head -n 1 >"$scratch/$name.reply" || true) &
}
reply() { cat "$scratch/$1.reply"; }

# The reply's member $2, as jq prints it (texts unquoted).
member() { jq -r "$2" <<<"$1" 2>/dev/null || true; }

check_tree() {
  local root=$1  # the prefix: holds bin/ and lib/
  local folder="$root/lib/ov-instrument-host"

  # Exactly the product: no tests, no client, no fuzzers.
  local expected actual
  expected=$(
    {
      echo "bin/ov-instrument-host"
      echo "lib/ov-instrument-host/VERSION"
      echo "lib/ov-instrument-host/helpers/OVeXact/OVeXact"
      echo "lib/ov-instrument-host/ov-instrument-host"
      echo "lib/ov-instrument-host/ov-patch-window"
      for link in "${links[@]}"; do echo "lib/ov-instrument-host/$link"; done
    } | LC_ALL=C sort
  )
  actual=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  if [[ "$actual" != "$expected" ]]; then
    fail "installed files differ from the product:"
    diff <(echo "$expected") <(echo "$actual") >&2 || true
  fi

  [[ "$(tr -d ' \t\r\n' <"$folder/VERSION")" == "$package_number" ]] ||
    fail "installed VERSION is not the build's package number $package_number"
  for program in ov-instrument-host ov-patch-window helpers/OVeXact/OVeXact; do
    [[ -f "$folder/$program" && ! -L "$folder/$program" && -x "$folder/$program" ]] ||
      fail "$program is not an executable file in the program folder"
  done

  # A package number of this tree's own, so that a reply can only carry it when the program
  # read the VERSION beside its installed executable.
  local marker="$package_number+installed.$$"
  echo "$marker" >"$folder/VERSION"

  local command="$root/bin/ov-instrument-host"
  for link in "${links[@]}"; do
    ask "$link" '{"cmd":"ping","id":1}' "$folder/$link"
  done
  ask bin-ping '{"cmd":"ping","id":1}' "$command" --host nix
  OV_SIMULATE=exact1 ask bin-open '{"cmd":"open","id":1}' "$command" --host exact1
  wait

  for link in "${links[@]}"; do
    local target
    target=$(readlink "$folder/$link" || true)
    [[ -L "$folder/$link" && "$target" == "ov-instrument-host" ]] ||
      fail "$link is not a relative symbolic link to ov-instrument-host (it is '${target}')"
    local answer
    answer=$(reply "$link")
    [[ "$(member "$answer" .ok)" == "true" && "$(member "$answer" .host)" == "$link" &&
      "$(member "$answer" .tessaline_version)" == "$marker" ]] ||
      fail "ping through $link: '$answer' $(cat "$scratch/$link.err")"
  done

  # The operator's command: a relative link that still finds the real folder (its VERSION,
  # and the eXact helper under it).
  [[ -L "$command" && "$(readlink "$command")" == "../lib/ov-instrument-host/ov-instrument-host" ]] ||
    fail "bin/ov-instrument-host is not ../lib/ov-instrument-host/ov-instrument-host"
  answer=$(reply bin-ping)
  [[ "$(member "$answer" .host)" == "ov-nix-host" &&
    "$(member "$answer" .tessaline_version)" == "$marker" ]] ||
    fail "ping through bin/ov-instrument-host --host nix: '$answer' $(cat "$scratch/bin-ping.err")"
  answer=$(reply bin-open)
  [[ "$(member "$answer" .ok)" == "true" && "$(member "$answer" .device.serial_number)" != "null" ]] ||
    fail "open through bin/ov-instrument-host --host exact1 (its helper): '$answer'"

  # The operator's manifests, made through the bin link: each names its link name in the real
  # program folder, and the uninstall takes them all away again.
  local profile="$scratch/profile" manifests="$scratch/profile/NativeMessagingHosts"
  "$command" --install-manifests --user-data-dir "$profile" >"$scratch/manifests.out" \
    2>&1 || fail "--install-manifests: $(cat "$scratch/manifests.out")"
  for link in "${links[@]}"; do
    local file named
    file=$(grep -l "\"$folder/$link\"" "$manifests"/*.json 2>/dev/null | head -n 1 || true)
    named=$([[ -n "$file" ]] && jq -r .path "$file" || true)
    [[ "$named" == "$folder/$link" ]] || fail "no manifest names $folder/$link"
  done
  "$command" --uninstall-manifests --user-data-dir "$profile" >"$scratch/manifests.out" \
    2>&1 || fail "--uninstall-manifests: $(cat "$scratch/manifests.out")"
  [[ -z "$(ls -A "$manifests" 2>/dev/null)" ]] || fail "manifests left after the uninstall"
}

case "$mode" in
  install)
    cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" ||
      { cat "$scratch/install.log" >&2; fail "cmake --install"; exit 1; }
    check_tree "$scratch/prefix"
    ;;
  deb)
    for tool in dpkg-deb dpkg-shlibdeps; do
      command -v "$tool" >/dev/null ||
        { echo "FAIL: cannot run: no $tool (install dpkg-dev with scripts/install-deps.sh)" >&2; exit 1; }
    done
    # zstd packs a sanitizer build in seconds; the compression is not what is tested.
    (cd "$scratch" && cpack -G DEB -B "$scratch/out" --config "$build/CPackConfig.cmake" \
      -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd) >"$scratch/cpack.log" 2>&1 ||
      { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; exit 1; }
    debs=("$scratch"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { fail "cpack made no single .deb"; exit 1; }
    deb=${debs[0]}
    [[ "$(dpkg-deb -f "$deb" Package)" == "ov-instrument-host" ]] || fail "Package field"
    [[ "$(dpkg-deb -f "$deb" Version)" == "$package_number" ]] || fail "Version field"
    [[ "$(dpkg-deb -f "$deb" Architecture)" == "$(dpkg --print-architecture)" ]] ||
      fail "Architecture field"
    # Depends is what the programs link, found by dpkg-shlibdeps: the C library at least.
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ "$depends" =~ (^|, )libc6( |,|$) ]] || fail "Depends lacks libc6: '$depends'"
    for field in Maintainer Description Homepage Recommends; do
      [[ -n "$(dpkg-deb -f "$deb" "$field")" ]] || fail "$field field is empty"
    done
    dpkg-deb -x "$deb" "$scratch/root"
    # Installed-Size (KiB) is what the files take, each link name counted as a link, not as
    # another copy of the program.
    installed=$(dpkg-deb -f "$deb" Installed-Size)
    bytes=$(find "$scratch/root" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
    entries=$(find "$scratch/root" -mindepth 1 | wc -l)
    ((installed >= bytes / 1024 && installed <= bytes / 1024 + 2 * entries)) ||
      fail "Installed-Size $installed KiB for $bytes bytes in $entries entries"
    check_tree "$scratch/root/usr"
    ;;
  wine)
    # The flat program folder: hard links (or copies) named LINK.exe answer as their hosts.
    export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
    if ! command -v wine >/dev/null || [[ ! -f "$WINEPREFIX/system.reg" ]]; then
      echo "FAIL: cannot run: no Wine prefix in $WINEPREFIX (bash scripts/test-windows.sh makes one)" >&2
      exit 1
    fi
    cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" ||
      { cat "$scratch/install.log" >&2; fail "cmake --install"; exit 1; }
    folder="$scratch/prefix"
    expected=$(
      {
        echo "VERSION"
        echo "helpers/OVeXact/OVeXact.exe"
        echo "ov-instrument-host.exe"
        for link in "${links[@]}"; do echo "$link.exe"; done
      } | LC_ALL=C sort
    )
    actual=$(cd "$folder" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
    [[ "$actual" == "$expected" ]] ||
      { fail "installed files differ from the product:"; diff <(echo "$expected") <(echo "$actual") >&2 || true; }
    marker="$package_number+installed.$$"
    echo "$marker" >"$folder/VERSION"
    wineserver -p
    trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
    timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    ping='{"cmd":"ping","id":1}'
    length=$(printf '\\x%02x\\x%02x\\x00\\x00' $((${#ping} & 255)) $((${#ping} >> 8)))
    for link in "${links[@]}"; do
      [[ "$folder/$link.exe" -ef "$folder/ov-instrument-host.exe" ]] ||
        cmp -s "$folder/$link.exe" "$folder/ov-instrument-host.exe" ||
        fail "$link.exe is neither a hard link to nor a copy of ov-instrument-host.exe"
      answer=$(printf "${length}%s" "$ping" |
        timeout 60 wine "$folder/$link.exe" chrome-extension://packaging-test/ 2>/dev/null |
        tail -c +5 || true)
      [[ "$(member "$answer" .host)" == "$link" &&
        "$(member "$answer" .tessaline_version)" == "$marker" ]] ||
        fail "ping through $link.exe under Wine: '$answer'"
    done
    ;;
  *)
    echo "usage: $0 install|deb|wine BUILD LINK..." >&2
    exit 2
    ;;
esac

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed ($mode, ${#links[@]} link names)"
