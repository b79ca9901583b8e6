# Prints the replies of the demo's i1Pro session as one readable line each.
def r(n): . * pow(10; n) | round / pow(10; n);
def lab: "L* \(.[0] | r(2))  a* \(.[1] | r(2))  b* \(.[2] | r(2))";
if .ok == false then "\(.cmd // .event): \(.error)"
elif .cmd == "hello" then
  "hello      \(.host) \(.version): i1Pro 3 SDK \(.sdk["3"].devices // 0) device(s), i1Pro 2 SDK \(.sdk["2"].devices // 0) device(s)"
elif .cmd == "open" then
  "open       \(.device.product_name), serial \(.device.serial_number), modes \(.device.measurement_modes | join(", "))"
elif .cmd == "calibrate" then
  "calibrate  \(.modes | join(", ")) at \(.calibrated_at) - \(.next)"
elif .type == "emission" then
  "emission   seq \(.seq) (\(.mode)): Y \(.Y | r(2)) cd/m2, xy \(.xy[0] | r(4)) \(.xy[1] | r(4)), CCT \(.cct | round) K, Duv \(.duv | r(4))"
elif .type == "ambient" then
  "ambient    seq \(.seq) (\(.mode)): \(.illuminance_lux | r(1)) lux, CCT \(.cct | round) K, CRI Ra \(.cri.Ra) R9 \(.cri.R9)"
elif .type == "reflectance" then
  "reflectance seq \(.seq) (\(.mode)), D50/2:" ,
  (.lab | to_entries[] | "           \(.key): \(.value | lab)")
else tostring end
