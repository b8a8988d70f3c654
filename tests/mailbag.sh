# shellcheck shell=sh
# Sourced by the shell tests (sh and bash alike).
#
# make_mailbag DIR COUNT SUBJECTS writes a mailbag of COUNT messages into DIR:
# a summary file whose list holds the messages COUNT down to 1, all in one
# area, message i with the subject "Subject i%SUBJECTS", and a trailer line
# after the list; and an index file whose record j (from 1) holds j in its
# first six digits, so that record j pairs with message COUNT + 1 - j
# wherever a sort puts them. SUBJECTS above COUNT gives every message a
# subject of its own.
make_mailbag() {
  mkdir -p "$1"
  awk -v n="$2" -v subjects="$3" 'BEGIN {
    printf "Packet header\r\nMessages that you selected for download:\r\n----\r\n"
    for (i = n; i > 0; i--)
      printf "%-5d %-10s From: %-22s Subj: Subject %d\r\n", i, "GENERAL", "Sender", i % subjects
    printf "Trailer\r\n"
  }' > "$1/SUMMARYA.JOV"
  awk -v n="$2" 'BEGIN { for (i = 1; i <= n; i++) printf "%06d000000", i }' > "$1/MAILAIDX.JOV"
}
