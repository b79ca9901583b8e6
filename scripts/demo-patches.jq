# Prints the replies of the demo's patch run as one readable line each.
def r(n): . * pow(10; n) | round / pow(10; n);
def codes: map(. * 255 | r(1) | tostring) | join(" ");
if .ok == false then "\(.cmd // .event): \(.error)"
elif .cmd == "patch_open" then
  "patch_open  run \(.run_id), disc at \(.position | map(r(3)) | join(", ")), calibrated: \(.calibration != null)"
elif .cmd == "patch_show" then
  "painted     \(.rgb | codes) (patch \(.index), settled \(.settled_ms) ms)"
elif .type == "emission" then
  "  measured  Y \(.Y | r(3)) cd/m2, " +
  (if .xy then "xy \(.xy[0] | r(4)) \(.xy[1] | r(4))" else "too dark for chromaticity" end)
elif .cmd == "patch_close" then
  "patch_close \(.shown) patches shown"
else tostring end
