#!/usr/bin/env bash
# Checks the hardening of built programs from their ELF headers:
#   check-hardening.sh <fortified: 0|1> <cf-protection: 0|1> <program>...
# Every program must be position-independent (type DYN with an interpreter), have full
# RELRO (a GNU_RELRO segment and immediate binding) and import __stack_chk_fail; with
# fortified=1 it must import fortified libc calls (*_chk); with cf-protection=1 its main
# must start at an indirect-branch target.
set -uo pipefail
fortified=$1
cf=$2
shift 2
status=0
fail() {
  echo "FAIL $1: $2"
  status=1
}
for program in "$@"; do
  if [ ! -f "$program" ]; then
    fail "$program" "missing"
    continue
  fi
  header=$(readelf -h -W "$program") || { fail "$program" "not ELF"; continue; }
  segments=$(readelf -l -W "$program")
  dynamic=$(readelf -d -W "$program")
  imports=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" {print $8}')
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "$program" "not position-independent (type is not DYN)"
  grep -q 'INTERP' <<<"$segments" || fail "$program" "no program interpreter (a shared library, not a PIE)"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$program" "no GNU_RELRO segment"
  grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$program" "no immediate binding (BIND_NOW / FLAGS_1 NOW)"
  grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$program" "FLAGS_1 lacks PIE"
  grep -Eq '^__stack_chk_fail(@|$)' <<<"$imports" || fail "$program" "does not import __stack_chk_fail"
  if [ "$fortified" = 1 ]; then
    grep -Eq '^__[a-z_0-9]+_chk(@|$)' <<<"$(grep -v '^__stack_chk_fail' <<<"$imports")" ||
      fail "$program" "imports no fortified call (*_chk)"
  fi
  if [ "$cf" = 1 ]; then
    # Not the program's property note: the C library's start files on Debian 12 carry no
    # IBT/SHSTK property, so the linker drops it. Our own code shows the branch targets.
    objdump -d --no-show-raw-insn --disassemble=main "$program" | grep -q 'endbr64' ||
      fail "$program" "main has no endbr64 branch target (-fcf-protection)"
  fi
  [ $status = 0 ] && echo "ok $program"
done
exit $status
