#!/usr/bin/env bash
# Checks that the includes between the folders of src/ run only down the layers
# (docs/architecture.md): a file may include its own folder and the folders its folder's row
# lists, nothing else. A folder without a row fails the check, so a new folder gets its row
# here when it is made.
set -euo pipefail
cd "$(dirname "$0")/.."

# Folder (hosts/<name> counts as a folder of its own; the first row whose pattern matches is
# used, * matching any name): the folders it may include.
LAYERS='
base:
platform:          base
displays:          platform base
colorimetry:       displays platform base
readings:          colorimetry displays platform base
runtime:           readings colorimetry displays platform base
display_patch:     runtime readings colorimetry displays platform base
hosts/sim:         display_patch runtime readings colorimetry displays platform base
hosts/common:      hosts hosts/sim display_patch runtime readings colorimetry displays platform base
hosts:             base
hosts/placeholder: hosts hosts/common hosts/sim display_patch runtime readings colorimetry displays platform base
hosts/*:           hosts hosts/placeholder hosts/common hosts/sim display_patch runtime readings colorimetry displays platform base
launcher:          hosts hosts/* painter display_patch runtime readings colorimetry displays platform base
painter:           display_patch displays platform base
client:            runtime platform base
'

find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.mm' \) -print0 |
  xargs -0 grep -H -E '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*"[^"]*/' |
  awk -v layers="$LAYERS" '
    # The folder of a path under src/.
    function folder(path,   parts, n) {
      n = split(path, parts, "/")
      if (parts[1] == "hosts" && n > 2)
        return "hosts/" parts[2]
      return parts[1]
    }
    function matches(name, pattern) {
      gsub(/\*/, "[^/]*", pattern)
      return name ~ ("^" pattern "$")
    }
    # The row of a folder, or "?" when it has none.
    function row(name,   i) {
      for (i = 1; i <= rows; ++i)
        if (matches(name, key[i]))
          return i
      return "?"
    }
    BEGIN {
      n = split(layers, lines, "\n")
      for (i = 1; i <= n; ++i) {
        if (lines[i] !~ /:/)
          continue
        colon = index(lines[i], ":")
        key[++rows] = substr(lines[i], 1, colon - 1)
        allowed[rows] = substr(lines[i], colon + 1)
      }
    }
    {
      colon = index($0, ":")
      file = substr($0, 1, colon - 1)
      target = substr($0, colon + 1)
      sub(/^[^"]*"/, "", target)
      sub(/".*/, "", target)
      from = folder(substr(file, 5))
      to = folder(target)
      if (from == to)
        next
      r = row(from)
      if (r == "?") {
        if (!(from in reported))
          print file ": folder " from " has no row in scripts/check-layers.sh" > "/dev/stderr"
        reported[from] = 1
        failed = 1
        next
      }
      count = split(allowed[r], names, " ")
      ok = 0
      for (i = 1; i <= count; ++i)
        if (matches(to, names[i]))
          ok = 1
      if (!ok) {
        print file ": includes \"" target "\", but " from " may not include " to > "/dev/stderr"
        failed = 1
      }
    }
    END {
      if (failed) {
        print "check-layers: an include runs against the layers" > "/dev/stderr"
        exit 1
      }
      print "check-layers: every include runs down the layers"
    }'
