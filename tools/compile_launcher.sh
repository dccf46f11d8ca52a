#!/bin/sh
# Runs one compile through ccache. A precompiled header is compiled with the earlier one out of
# the way: ccache's preprocessor pass would read the old header in place of its sources, hash
# what it held, and hand the old header back though a source it includes has changed.
prev=
for arg in "$@"; do
    if [ "$prev" = "-o" ]; then
        case "$arg" in *.gch) rm -f "$arg" ;; esac
    fi
    prev=$arg
done
exec "$@"
