# shellcheck shell=bash
# The arithmetic of the benchmarks' figures. Sourced (not run).
#   calc EXPRESSION     the expression, by awk, to three decimals
#   mib KIB             KiB as MiB, to one decimal
#   largest N...        the largest number
#   median N...         the median of the numbers
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
