#!/bin/sh
# Compiles through ccache ("$@" is ccache and the compile). A precompiled
# header made by Clang records the folder it was made in, so each clone's
# differs, and every object that uses it would miss the cache. Beside it goes
# a checksum of what it was made from (the command with the clone's folder
# taken out, and each file it read), which ccache hashes in its place
# (CCACHE_PCH_EXTSUM).
# ccache makes the paths it knows relative; the precompiled header's own
# text comes in as "-Xclang -include -Xclang <path>", which it does not.
n=$#
for a do
  case "$a" in "$PWD"/*) a=${a#"$PWD"/} ;; esac
  set -- "$@" "$a"
done
shift "$n"
case " $* " in
  *" -emit-pch "*) ;;
  *) exec "$@" ;;
esac
# The header itself is always made here: one from the cache would name
# another clone's files.
CCACHE_DISABLE=1 "$@" || exit
out="" dep="" next=""
for a in "$@"; do
  case "$next" in
    o) out=$a ;;
    MF) dep=$a ;;
  esac
  next=""
  case "$a" in
    -o) next=o ;;
    -MF) next=MF ;;
  esac
done
[ -n "$out" ] && [ -n "$dep" ] || exit 0
{
  printf '%s\n' "$@" | sed "s|$CCACHE_BASEDIR|@|g"
  # The dependency file names the header files after "target:".
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$dep" | tr ' ' '\n' | sed '/^$/d' | while read -r f; do
    cat "$f"
  done
} | sha256sum > "$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
