# shellcheck shell=bash
# Sourced by the tests that run jov-sort.exe under wine; $exe is set. Sets
# $wine, $wineserver and $work (a scratch directory, removed at the end),
# or skips the test (77) where wine is not installed. The wine prefix is
# the tests' own, beside the exe, made at the first run. Its server stays
# up while the test runs, with the services it started, so that a stopped
# run is the one process that stops; at the end, that server alone is
# stopped.
wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2> /dev/null) ||
  { echo "skipped: wine is not installed"; exit 77; }
wineserver=$(command -v wineserver || ls "$(dirname "$(realpath "$wine")")/wineserver")
work=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wine-prefix} WINEDEBUG=-all
trap 'rm -rf "$work"; "$wineserver" -k 2> /dev/null' EXIT
"$wine" "$exe" --version > /dev/null 2>&1
"$wineserver" -p
