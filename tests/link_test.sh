#!/bin/sh
# Each BINARY links the C library alone: no C++ run-time library, libm or
# libgcc_s, which an allocating algorithm, an exception, a compiler that
# does not link --as-needed or a compiler helper would bring in.
#   link_test.sh BINARY...
status=0
for binary in "$@"; do
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [ "$needed" != "libc.so.6 " ]; then
    echo "${binary##*/} needs: $needed"
    status=1
  fi
done
exit $status
