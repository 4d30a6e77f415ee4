#!/bin/sh
# Writes a manual page (gzipped) from a program's --help text that is laid out
# as a manual already: section names (NAME, SYNOPSIS, ...) at the start of a
# line, their text indented by four. The layout is kept as written.
# Usage: manual-to-man.sh PROGRAM OUTPUT.1.gz
set -e
program=$1
output=$2
name=$(basename "$program")
{
    printf '.TH %s 1 "" "%s" "User Commands"\n' "$(echo "$name" | tr a-z- A-Z-)" "$("$program" --version)"
    "$program" --help | sed -e 's/\\/\\e/g' -e 's/^    //' -e "s/^\([.']\)/\\\\\&\1/" \
        -e 's/^\([A-Z][A-Z ]*\)$/.SH \1\n.nf/'
} | gzip -9n >"$output"
