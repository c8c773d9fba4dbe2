#!/bin/bash
# Writes a snapshot of the machine into the folder given as the only argument
# (the service's log folder, which the support dump copies): kernel, uptime,
# disk and memory use. Each command gets a few seconds; a missing one leaves
# its section empty.
set -u
dir="${1:?usage: systeminfo.sh <folder>}"
[ -d "$dir" ] || exit 1
out="$dir/systeminfo.txt"
tmp="$(mktemp "$dir/.systeminfo.XXXXXX")" || exit 1
trap 'rm -f "$tmp"' EXIT

section() {
  local title="$1"
  shift
  echo "== $title"
  timeout 10 "$@" 2>&1
  echo
}

{
  echo "collected at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo
  section "kernel" uname -a
  section "uptime" uptime
  section "disk" df -hP
  section "memory" free -m
} > "$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
