#!/bin/bash
# Nothing above the seam calls the system: every symbol that the library of
# the code above it (the one argument) takes from outside itself is the C++
# runtime's, a sanitizer's, or one of the C library's functions on memory
# and text. A system call made around the seam shows here by its name.
set -euo pipefail
library=$1
allowed='^(_Z|_Unwind_|__cxa_|__gxx_personality_v0$|__dso_handle$|__stack_chk_fail$|__asan_|__ubsan_|__sanitizer_|__sancov|__.*_chk$|__assert_fail$)'
c_library=" calloc free malloc realloc abort memchr memcmp memcpy memmove memset memrchr snprintf
  vsnprintf strchr strcmp strncmp strerror strlen strnlen strtoull XXH3_64bits XXH3_64bits_update
  XXH3_64bits_digest XXH3_64bits_reset XXH3_createState XXH3_freeState "
defined=$(nm --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
wanted=$(nm -u "$library" | awk '$1 == "U" { print $2 }' | sort -u)
outside=$(comm -23 <(echo "$wanted") <(echo "$defined"))
bad=0
for symbol in $outside; do
  [[ $symbol =~ $allowed ]] && continue
  [[ $c_library == *" $symbol "* || $c_library == *" $symbol"$'\n'* ]] && continue
  echo "above the seam, yet taken from the system: $symbol"
  bad=1
done
# The C++ library's own streams and files would go around the seam as well.
if nm -uC "$library" | grep -E 'std::basic_(i|o|if|of)stream|std::filesystem|fopen|::system\(' ; then
  bad=1
fi
[ $bad = 0 ] && echo "above the seam: $(echo "$outside" | wc -w) symbols from outside, none a system call"
exit $bad
