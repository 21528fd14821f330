#!/bin/sh
# Checks every function that the given Windows binaries import against
# win32_imports_allowed.txt: each must be listed there, and no entry may need
# a Windows later than XP SP3, so that the program and the stand-in start on
# Windows XP SP3 and every later one.
#   win32_imports.sh OBJDUMP ALLOWED-LIST FILE...
set -eu
objdump=${1:?usage: win32_imports.sh OBJDUMP ALLOWED-LIST FILE...}
allowed=${2:?usage: win32_imports.sh OBJDUMP ALLOWED-LIST FILE...}
shift 2

. "$(dirname "$0")/../script_tools.sh"
need "$objdump" binutils-mingw-w64-i686

failed=0
# Entries that name a Windows later than XP SP3, or none the list knows.
bad=$(awk '!/^#/ && NF {
  if (NF != 3) { print "malformed line " NR ": " $0; next }
  if ($3 !~ /^(2000|XP|XP-SP2|XP-SP3|device)$/) print $1 " " $2 " needs Windows " $3
  if ($3 == "device" && tolower($1) != "qmx27api.dll") print $1 " " $2 ": only qmx27api.dll is the device library"
}' "$allowed")
if [ -n "$bad" ]; then
  echo "$allowed: entries Windows XP SP3 cannot satisfy:" >&2
  echo "$bad" >&2
  failed=1
fi

for file in "$@"; do
  imports=$("$objdump" -p "$file" |
    awk '/^[ \t]*DLL Name:/ { dll = tolower($3); next }
         /^[ \t]*$/ { dll = "" }
         dll != "" && /^\t[0-9a-f]+\t +[0-9]+  [A-Za-z_?@$]/ { print dll, $3 }')
  if [ -z "$imports" ]; then
    echo "$file: no imports found; not a Windows binary?" >&2
    failed=1
    continue
  fi
  count=$(printf '%s\n' "$imports" | wc -l)
  unlisted=$(printf '%s\n' "$imports" |
    awk 'NR == FNR { if (!/^#/ && NF) ok[tolower($1) " " $2] = 1; next }
         !(($1 " " $2) in ok) { print "  " $1 " " $2 }' "$allowed" -)
  if [ -n "$unlisted" ]; then
    echo "$file imports functions not in $(basename "$allowed"):" >&2
    echo "$unlisted" >&2
    failed=1
  else
    echo "$file: all $count imports allowed"
  fi
done
exit $failed
