#!/usr/bin/env bash
# Refuses an #include, quoted or angle-bracketed, that points up the layer
# order. The build enforces the coarse floors too (each daemon floor is a
# library that sees only the headers below it, see daemon/CMakeLists.txt);
# this check adds the order inside them and the rules the build cannot see.
#
# Below the daemon, lowest first (folders of one floor may include each other):
#
#   json/, net/ → protocol/ → redact/ → capture/
#
# The daemon, lowest first, one floor a line below. A daemon folder includes
# its own files and folders of lower floors only: two folders of one floor
# never include each other, so no cycle of folders can form. The first four
# floors and cli/ are the build's floor libraries; the six floors between
# them are the order the feature folders keep (one library in the build).
daemon_floors='
base
time config
store
secrets repository
audit_export authorship capture_health capture_sink decisions digest dogfood memory pause retention reveal rules sensor settings stream turns
backfill model pipeline setup status surface whisper
deletion diagnostics extract merge_guard steering sync
decision_gate draft_review scoring session_upload sharing
http
runtime
mcp
cli
main.cpp
'
# A daemon folder missing from the list fails the check: rank a new feature
# folder on the floor above the highest folder it includes.
#
# `slm/` includes json/ and net/ of ours and nothing else (never daemon/,
# capture/, protocol/, redact/), tests included. Its own folders, lowest first,
# one floor a line, kept as the daemon's (no two folders of one floor include
# each other):
slm_floors='
core
tensor tokenizer hub api
engines
server
cli
main.cpp
'
# A test, benchmark or fuzz target may use a higher layer as its fixture (a
# store test seals with the real cipher); only they use dadid_testing/.
set -euo pipefail
cd "$(dirname "$0")/.."

files=$(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.inc' | grep -Ev '^build' || true)
# <net/...> and <json/...> may also be system headers; they rank lowest, so
# reading them as ours refuses nothing.
ours='json|dadid_json|net|dadid_net|protocol|dadid_protocol|redact|dadid_redact|capture|dadid_capture|daemon|slm|testing|dadid_testing'

{
  # Every source file first (to rank its folder and resolve relative
  # includes), then every include line.
  printf '%s\n' "$files" | sed 's/^/F\t/'
  printf '%s\n' "$files" |
    { xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("|<('"$ours"')/)' || true; } |
    sed 's/^/I\t/'
} |
  awk -v daemon_floors="$daemon_floors" -v slm_floors="$slm_floors" -v ours="$ours" '
    function load(floors, table,    lines, n, i, names, m, j, floor) {
      n = split(floors, lines, "\n")
      floor = 0
      for (i = 1; i <= n; i++) {
        m = split(lines[i], names, " ")
        if (m == 0) continue
        floor++
        for (j = 1; j <= m; j++) table[names[j]] = floor
      }
    }
    BEGIN { load(daemon_floors, dfloor); load(slm_floors, sfloor) }
    # "daemon/http/router.cpp" -> "http"; "daemon/main.cpp" -> "main.cpp".
    function folder(p,    parts) {
      split(p, parts, "/")
      return parts[2]
    }
    # The layer below the daemon (0-3), 4 for the daemon, 5 for slm/, or -1.
    function world(p) {
      if (p ~ /^(json|dadid_json|net|dadid_net)\//) return 0
      if (p ~ /^(protocol|dadid_protocol)\//) return 1
      if (p ~ /^(redact|dadid_redact)\//) return 2
      if (p ~ /^(capture|dadid_capture)\//) return 3
      if (p ~ /^daemon\//) return 4
      if (p ~ /^slm\//) return 5
      return -1
    }
    function fixture(p) { return p ~ /\/(tests|bench|fuzz)\// }
    # "a/b/../c/./d" -> "a/c/d"
    function normalize(p,    parts, n, i, out, k) {
      n = split(p, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        out[++k] = parts[i]
      }
      p = ""
      for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
      return p
    }
    function complain(msg) { print "layers: " msg > "/dev/stderr"; bad = 1 }
    function unranked(kind, f) {
      if (seen[kind f]++) return
      if (kind == "daemon")
        complain("daemon/" f "/ has no floor: add it to daemon_floors in scripts/check-layers.sh, one floor above the highest folder it includes")
      else
        complain("slm/" f "/ has no floor: add it to slm_floors in scripts/check-layers.sh, one floor above the highest folder it includes")
    }
    /^F\t/ {
      path = substr($0, 3)
      known[path] = 1
      if (path ~ /^daemon\// && !fixture(path) && !(folder(path) in dfloor))
        unranked("daemon", folder(path))
      if (path ~ /^slm\// && !fixture(path) && folder(path) != "tests" && !(folder(path) in sfloor))
        unranked("slm", folder(path))
      next
    }
    {
      # I <file>:<line>:<text>
      rest = substr($0, 3)
      file = substr(rest, 1, index(rest, ":") - 1)
      rest = substr(rest, index(rest, ":") + 1)
      line = substr(rest, 1, index(rest, ":") - 1)
      text = substr(rest, index(rest, ":") + 1)
      target = text
      sub(/^[^"<]*["<]/, "", target)
      sub(/[">].*$/, "", target)
      # A quoted include found beside the including file names it by its place.
      if (text ~ /include[[:space:]]*"/ && target !~ ("^(" ours ")/")) {
        dir = file
        sub(/\/[^\/]*$/, "", dir)
        resolved = normalize(dir "/" target)
        if (!(resolved in known)) next
        target = resolved
      }
      where = file ":" line
      if (target ~ /^(testing|dadid_testing)\//) {
        if (!fixture(file) && file !~ /^testing\//)
          complain(where " includes " target "; only tests, benchmarks and fuzz targets use the test helpers")
        next
      }
      from = world(file)
      to = world(target)
      if (from < 0 || to < 0) next
      if (from == 5) {
        if (to != 0 && to != 5)
          complain(where " includes " target "; slm/ uses only json/ and net/ of ours")
        else if (to == 5 && !fixture(file)) {
          a = folder(file); b = folder(target)
          if (a != b && a in sfloor && b in sfloor) {
            if (sfloor[b] > sfloor[a])
              complain(where " includes " target ", which sits above it")
            else if (sfloor[b] == sfloor[a])
              complain(where " includes " target ", a folder of the same floor (slm folders include only lower floors)")
          }
        }
        next
      }
      if (to == 5) {
        complain(where " includes " target "; the model server is a program of its own")
        next
      }
      if (fixture(file)) next
      if (to > from) {
        complain(where " includes " target ", which sits above it")
        next
      }
      if (from == 4 && to == 4) {
        a = folder(file); b = folder(target)
        if (a == b || !(a in dfloor) || !(b in dfloor)) next
        if (dfloor[b] > dfloor[a])
          complain(where " includes " target ", which sits above it")
        else if (dfloor[b] == dfloor[a])
          complain(where " includes " target ", a folder of the same floor (daemon folders include only lower floors)")
      }
    }
    END {
      if (bad) exit 1
      print "layers: every include points down the layer order"
    }
  '

# Only daemon/store/ speaks SQL: no other daemon source prepares a statement
# or calls SQLite (tests and benchmarks may, as fixtures).
sql=$(git ls-files -co --exclude-standard -- 'daemon/*.cpp' 'daemon/*.hpp' |
  grep -Ev '^daemon/store/|/(tests|bench)/' |
  { xargs grep -nE -- '(->|\.)prepare\(|\bsqlite3_[a-z_]+\(' || true; })
if [ -n "$sql" ]; then
  printf 'layers: only daemon/store/ speaks SQL:\n%s\n' "$sql" >&2
  exit 1
fi
echo "layers: only daemon/store/ speaks SQL"
