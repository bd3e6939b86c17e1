#!/usr/bin/env bash
# Product code talks to the operating system only through krn-platform: no
# file outside it includes a POSIX or Linux header. Tests may.
set -euo pipefail
cd "$(dirname "$0")/.."

# Still to move behind krn-platform.
allowed=(
  components/krn-audio/src/silent_frames.cpp
)

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|signal|spawn|poll|dirent|pwd|grp|termios|dlfcn|pthread|sched|semaphore|netdb|syslog|ifaddrs|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|linux/[^>]*|asm/[^>]*)\.h>'

found=0
while IFS= read -r hit; do
  file=${hit%%:*}
  skip=0
  for a in "${allowed[@]}"; do [[ $file == "$a" ]] && skip=1; done
  if (( !skip )); then
    echo "$hit"
    found=1
  fi
done < <(find components/*/src components/*/include src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
           -not -path 'components/krn-platform/*' -print0 | sort -z | xargs -0 grep -HnE "$pattern" || true)

if (( found )); then
  echo "Operating system headers outside krn-platform: move the calls into krn-platform." >&2
  exit 1
fi
