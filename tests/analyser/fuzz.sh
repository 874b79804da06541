#!/usr/bin/env bash
# Builds the message reader with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded number of inputs
# starting from a small corpus of real messages, so that a slow or crowded
# machine tries as many as a fast one (and a fast one is done sooner). Any
# crash, hang, leak or sanitizer report fails the run.
#
#   tests/analyser/fuzz.sh WORKDIR [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:?usage: fuzz.sh WORKDIR [RUNS]}"
runs="${2:-${CORV_FUZZ_RUNS:-300000}}"
cxx="${CORV_FUZZ_CXX:-clang++}"
mkdir -p "$work/corpus"

"$cxx" -std=c++20 -O1 -g1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/src" -I"$here/tests" \
  "$here/tests/analyser/parse_fuzz.cpp" "$here/src/analyser/message.cpp" "$here/src/base/text.cpp" \
  -o "$work/parse_fuzz"

# Seeds: an ASTM transmission (with a record split over two frames), an
# export file, and an HL7 message in an MLLP block.
printf '\x05\x021H|\\^&|||\r\x0300\r\n\x022O|1|S-1^1\r\x0300\r\n\x023R|1|^^^HGB|13\x1700\r\n\x024.2|g/dL|12.0-16.0|N\r\x0300\r\n\x04' \
  >"$work/corpus/astm"
printf 'H|\\^&\rO|1|S1\rR|1|^^^WBC|< 5,0|10^3/uL|4.0 \xe2\x80\x93 10.0|H\rL|1\r' >"$work/corpus/export"
printf '\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|MSG42|P|2.3.1\rOBR|1||S-1\rSPM|1|S-2\rOBX|1|NM|WBC^White cells||7,5|10^3/uL|4 to 10|N\r\x1c\r' \
  >"$work/corpus/hl7"

# The reader keeps no time, and libFuzzer's own timers stall under a clock
# moved by libfaketime (CORV_TEST_AT): the fuzzer runs on the real one.
unset LD_PRELOAD FAKETIME FAKETIME_DONT_FAKE_MONOTONIC
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$work"
"$work/parse_fuzz" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$work/corpus"
