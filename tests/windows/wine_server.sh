#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a test prefix and starts its Wine server, or stops the server and
# every program of the prefix (tests/windows/wine.cmake).
#   wine_server.sh start PREFIX WINESERVER ARCH WINE...
#                  (ARCH: win64 or win32; WINE...: how to run wine)
#   wine_server.sh stop PREFIX WINESERVER
set -u
command=$1 prefix=$2 wineserver=$3
shift 3
export WINEPREFIX="$prefix"
case "$command" in
start)
    # The server makes a new prefix of the architecture WINEARCH names.
    export WINEARCH="$1"
    shift
    mkdir -p "$prefix" || exit 1
    # A server left by a run cut short goes first (-w waits until it has).
    "$wineserver" -k 2>/dev/null
    "$wineserver" -w
    # The server, and the prefix's own programs that wineboot starts, stay
    # in the background until stop: their output goes to a file, so that
    # they do not hold the test's output open, which the test would wait for.
    log=$prefix/../wine_server.log
    if ! { "$wineserver" -p300 && "$@" wineboot.exe --init; } </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    ;;
stop)
    "$wineserver" -k
    "$wineserver" -w
    ;;
*)
    echo "usage: wine_server.sh start PREFIX WINESERVER ARCH WINE... | stop PREFIX WINESERVER" >&2
    exit 2
    ;;
esac
