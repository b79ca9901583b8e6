#!/bin/sh
# A stand-in for the painter's one-shot ColorSync modes, over a device table of one display
# kept in the folder $STANDIN_COLORSYNC: the file "custom" holds the path of the display's
# custom profile (none when absent). Every call is logged to "calls". Files there change what
# it does:
#   refuse       --assign answers the refusal line and exits 1
#   garbage      --profile-state prints a line that is not JSON
#   hang         both modes never end
dir=${STANDIN_COLORSYNC:?}
echo "$*" >>"$dir/calls"
[ -e "$dir/hang" ] && exec sleep 60
display=main state=0 assign=
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display=$2; shift ;;
    --profile-state) state=1 ;;
    --assign) assign=$2; shift ;;
  esac
  shift
done
if [ "$state" = 1 ]; then
  if [ -e "$dir/garbage" ]; then
    echo "ColorSync is not answering"
  elif [ -e "$dir/custom" ]; then
    printf '{"display_id":%s,"custom":{"1":"%s"},"factory":{"1":"/System/factory.icc"}}\n' \
      "$display" "$(cat "$dir/custom")"
  else
    printf '{"display_id":%s,"factory":{"1":"/System/factory.icc"}}\n' "$display"
  fi
  exit 0
fi
if [ -e "$dir/refuse" ]; then
  echo "error ColorSyncDeviceSetCustomProfiles refused"
  exit 1
fi
if [ "$assign" = none ]; then
  rm -f "$dir/custom"
else
  printf '%s' "$assign" >"$dir/custom"
fi
echo assigned
