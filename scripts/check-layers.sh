#!/usr/bin/env bash
# Refuses an #include that points up the layer order. Lowest first:
#
#   json/, net/ → protocol/ → redact/ → capture/ → daemon/base → daemon/time,
#   daemon/config → daemon/store → daemon/git, daemon/secrets →
#   daemon/repository → features (daemon/setup, status, sensor, scoring, ...) →
#   daemon/cli → daemon/main.cpp
#
# Folders of one layer may include each other. A test, benchmark or fuzz target may use a
# higher layer as its fixture (a store test seals with the real cipher).
# `slm/` includes json/ and net/ of ours and nothing else (never daemon/,
# capture/, protocol/, redact/), tests included.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' | grep -Ev '^build' |
  { xargs grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true; } |
  awk '
    # The layer of a source file or of an include target.
    function rank(p) {
      if (p ~ /^(json|dadid_json|net|dadid_net)\//) return 0
      if (p ~ /^(protocol|dadid_protocol)\//) return 1
      if (p ~ /^(redact|dadid_redact)\//) return 2
      if (p ~ /^(capture|dadid_capture)\//) return 3
      if (p ~ /^daemon\/base\//) return 4
      if (p ~ /^daemon\/(time|config)\//) return 5
      if (p ~ /^daemon\/store\//) return 6
      if (p ~ /^daemon\/(git|secrets)\//) return 7
      if (p ~ /^daemon\/repository\//) return 8
      if (p ~ /^daemon\/cli\//) return 10
      if (p == "daemon/main.cpp") return 11
      if (p ~ /^daemon\//) return 9
      return -1
    }
    {
      file = substr($0, 1, index($0, ":") - 1)
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/".*$/, "", target)
      if (target ~ /^dadid_testing\//) next
      if (file ~ /^slm\//) {
        if (target ~ /^(daemon|dadid_protocol|dadid_capture|dadid_redact|protocol|capture|redact)\//) {
          printf "layers: %s includes %s; slm/ uses only json/ and net/ of ours\n", file, target > "/dev/stderr"
          bad = 1
        }
        next
      }
      if (file ~ /\/(tests|bench|fuzz)\//) next
      from = rank(file)
      if (from >= 0 && rank(target) > from) {
        printf "layers: %s includes %s, which sits above it\n", file, target > "/dev/stderr"
        bad = 1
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
