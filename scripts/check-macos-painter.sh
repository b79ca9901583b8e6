#!/usr/bin/env bash
# Compiles the macOS painter's AppKit backend (src/painter/main_macos.mm) without running or
# linking it: clang against GNUstep's Foundation and AppKit headers, with the small headers in
# tests/painter/macos_headers declaring what GNUstep lacks (CoreGraphics display and drawing
# calls, QuartzCore, libdispatch's main queue, newer AppKit properties) as Apple documents
# them. It catches syntax and type errors before the code reaches a Mac; see docs/painter.md
# for what it does not prove.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -d /usr/include/GNUstep/AppKit ]]; then
  echo "check-macos-painter: GNUstep's AppKit headers are missing (libgnustep-gui-dev)" >&2
  exit 1
fi
# GNUstep's headers need the Objective-C runtime headers of Debian's GCC.
objc_include=$(dirname "$(dirname "$(gcc -print-file-name=include/objc/objc.h)")")

clang++ -std=c++20 -fsyntax-only -Werror -Wall -Wno-deprecated-declarations \
  -x objective-c++ -fobjc-runtime=gnustep-2.0 -fblocks -fobjc-exceptions \
  -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1 \
  -I tests/painter/macos_headers -include macos_compat.h \
  -I /usr/include/GNUstep -I "$objc_include" -I src \
  src/painter/main_macos.mm
echo "check-macos-painter: main_macos.mm compiles against GNUstep"
