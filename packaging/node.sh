#!/bin/sh
# The installed product server runs on the system's Node.js: the first "node"
# on PATH other than this file. A link would pin one path of the machine the
# package was built on; the launcher's PATH already lists ~/.local/bin,
# /usr/local/bin, the user's PATH and /usr/bin, so this finds Debian's nodejs
# or a Node.js the user put first. exec keeps the process id the launcher
# supervises.
set -f
self=$(cd "$(dirname "$0")" && pwd -P)
IFS=:
for dir in $PATH; do
  [ -n "$dir" ] && [ -x "$dir/node" ] || continue
  [ "$(cd "$dir" 2>/dev/null && pwd -P)" = "$self" ] && continue
  exec "$dir/node" "$@"
done
echo "Quillmere: no Node.js (node) on PATH: $PATH" >&2
exit 127
