#!/bin/sh
# A scripted stand-in for a painter, for the host's timing and failure paths. It logs its
# arguments and every line it reads to $STANDIN_LOG and behaves as $STANDIN_MODE says (words,
# any combination):
#   silent       never answers anything, "quit" included
#   confirm      the operator confirms each caption at once ("key space")
#   position     ... after dragging the disc ("position 0.25000 0.75000" first)
#   esc_on_text  the operator presses Esc when a caption appears
#   error_rgb    "error rgb needs three numbers" to every rgb
#   stale        a stray "moved" before each "painted"
#   die_on_rgb   the painter dies on the first rgb after the opening black one
#   close_after_paint   Esc 0.1 s after each colour that is not black
#   bad_ready    a ready line that is not JSON
log=${STANDIN_LOG:-/dev/null}
mode=" ${STANDIN_MODE:-} "
has() { case "$mode" in *" $1 "*) return 0 ;; esac; return 1; }

echo "pid $$" >>"$log"
echo "args $*" >>"$log"
if has silent; then
  while IFS= read -r line; do echo "$line" >>"$log"; done
  sleep 30
  exit 0
fi
if has bad_ready; then
  echo "ready {not json"
else
  echo 'ready {"position":[0.5,0.5],"gamma_table":null,"patch_mm":[65,65]}'
fi
blacks=0
while IFS= read -r line; do
  echo "$line" >>"$log"
  case "$line" in
    quit) exit 0 ;;
    "rgb 0.0000 0.0000 0.0000")
      blacks=$((blacks + 1))
      if has error_rgb; then echo "error rgb needs three numbers"; else echo "painted 1700000000.5"; fi ;;
    rgb*)
      has die_on_rgb && exit 3
      has stale && echo "moved"
      if has error_rgb; then echo "error rgb needs three numbers"; else echo "painted 1700000001.25"; fi
      if has close_after_paint; then sleep 0.1; echo "closed"; exit 0; fi ;;
    surround*) echo "surround" ;;
    move*) echo "moved" ;;
    mark*) echo "mark" ;;
    text) echo "text" ;;
    text*)
      echo "text"
      if has esc_on_text; then echo "closed"; exit 0; fi
      has position && echo "position 0.25000 0.75000"
      has confirm && echo "key space" ;;
    *) echo "error unknown command" ;;
  esac
done
