#!/usr/bin/env bash
# Takes pictures of the X display for the Windows programs under Wine that
# ask for them (a program there cannot read what other programs drew): a
# program writes NAME.request into FOLDER, holding a rectangle of the screen
# "X Y WIDTH HEIGHT", and waits for NAME.png; this script saves that part of
# the screen as NAME.png and removes the request.
# Usage: scripts/shot_server.sh FOLDER [SECONDS]   (default 600)
# Runs on $DISPLAY until SECONDS have passed or it is ended.
set -uo pipefail

folder="${1:?usage: shot_server.sh FOLDER [SECONDS]}"
limit="${2:-600}"
deadline=$((SECONDS + limit))
mkdir -p "$folder"
while ((SECONDS < deadline)); do
  for request in "$folder"/*.request; do
    [[ -f $request ]] || continue
    read -r x y w h <"$request" || true
    name="${request%.request}"
    rm -f "$request"
    if [[ $x$y$w$h =~ ^[0-9-]+$ ]] && ((w > 0 && h > 0)); then
      # Written aside and renamed: the program sees a whole file or none.
      # No dates in the file: the same screen gives the same bytes.
      if timeout 20 import -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage \
        -strip -define png:exclude-chunks=date,time "png:$name.part" </dev/null 2>/dev/null; then
        mv -f "$name.part" "$name.png"
      fi
    fi
  done
  sleep 0.1
done
