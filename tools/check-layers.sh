#!/bin/bash
# Fails when a file of the library includes a header of a layer above its own
# or of the public interface below the top. The layers, bottom up:
#   platform/  blocks/  file/  data/  interface/
# A file may include its own folder and the folders below it; only
# interface/ includes trovex.h.
# Usage: tools/check-layers.sh [top of the tree]   (default: this script's tree)
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers=(platform blocks file data interface)

rank() {
    local i
    for i in "${!layers[@]}"; do
        [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

bad=0
for layer in "${layers[@]}"; do
    own=$(rank "$layer")
    for source in "$top/$layer"/*; do
        [ -f "$source" ] || continue
        while IFS= read -r line; do
            number=${line%%:*}
            target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
            folder=${target%%/*}
            if [ "$target" = "trovex.h" ] || [ "$folder" = "trovex.h" ]; then
                [ "$layer" = "interface" ] && continue
                echo "$layer/$(basename "$source"):$number: includes trovex.h, which only interface/ may"
                bad=1
                continue
            fi
            [ "$folder" = "$target" ] && {
                echo "$layer/$(basename "$source"):$number: \"$target\" names no layer folder"
                bad=1
                continue
            }
            other=$(rank "$folder")
            if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ]; then
                echo "$layer/$(basename "$source"):$number: includes $target, above $layer/"
                bad=1
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$source")
    done
done
[ "$bad" = 0 ] && echo "layers: every include looks down"
exit "$bad"
