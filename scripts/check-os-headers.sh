#!/usr/bin/env bash
# Product code talks to the operating system only through krn-platform: no
# file outside it includes a POSIX or Linux header. Tests may.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|signal|spawn|poll|dirent|pwd|grp|termios|dlfcn|pthread|sched|semaphore|netdb|syslog|ifaddrs|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|linux/[^>]*|asm/[^>]*)\.h>'

found=0
while IFS= read -r hit; do
  echo "$hit"
  found=1
done < <(find components/*/src components/*/include src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
           -not -path 'components/krn-platform/*' -print0 | sort -z | xargs -0 grep -HnE "$pattern" || true)

if (( found )); then
  echo "Operating system headers outside krn-platform: move the calls into krn-platform." >&2
  exit 1
fi
