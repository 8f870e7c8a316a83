#!/usr/bin/env bash
# The Windows module exports exactly the Cryptoki functions of its .def file
# and the two data symbols, and it and kdbtool.exe load no DLL beyond
# Windows' own (OpenSSL, nettle and the compiler's runtimes are linked in).
# Usage: exports.sh OBJDUMP MODULE.dll MODULE.def KDBTOOL.exe
set -euo pipefail
objdump=$1 module=$2 def=$3 tool=$4

# Names in the export table: lines "[ordinal] name" after "[Ordinal/Name Pointer] Table".
exported=$("$objdump" -p "$module" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
wanted=$(sed -n 's/^[[:space:]]\+\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' "$def" | sort)
if [ "$exported" != "$wanted" ]; then
  echo "exports differ from $def:" >&2
  diff <(echo "$wanted") <(echo "$exported") >&2 || true
  exit 1
fi
echo "exports: $(echo "$exported" | wc -l) names, as $def lists them"

# Windows' own DLLs (compared in lower case).
system='^(kernel32|advapi32|user32|gdi32|ws2_32|crypt32|bcrypt|ncrypt|msvcrt|ntdll|shell32|ole32|secur32|rpcrt4|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for file in "$module" "$tool"; do
  dlls=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$file") imports: $(echo $dlls)"
  for dll in $dlls; do
    if ! [[ $dll =~ $system ]]; then
      echo "$(basename "$file") needs $dll, which Windows does not have" >&2
      status=1
    fi
  done
done
exit $status
