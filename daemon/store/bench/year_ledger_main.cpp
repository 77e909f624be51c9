// Writes a year ledger (year_ledger.hpp) to a new file, for the benches and
// by hand:
//
//   daemon_year_ledger OUT.sqlite [--scale F] [--seed N] [--last-day YYYY-MM-DD]
//                      [--attack-events N] [--attack-only]
//
// --scale multiplies the working days (0.01 writes two or three); --attack-only
// writes the attack session alone. Prints the counts as one JSON line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/store/bench/year_ledger.hpp"

int main(int argc, char** argv) {
  using dadid::daemon::store::bench::YearLedgerOptions;
  const auto usage = [&](std::FILE* to) {
    std::fprintf(to, "usage: %s OUT.sqlite [--scale F] [--seed N] [--last-day YYYY-MM-DD] "
                     "[--attack-events N] [--attack-only]\n", argv[0]);
  };
  if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage(stdout);
    return 0;
  }
  // An option in the place of the file would be taken as its name.
  if (argc < 2 || argv[1][0] == '-') {
    usage(stderr);
    return 2;
  }
  YearLedgerOptions o;
  double scale = 1.0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scale") scale = std::stod(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--last-day") o.last_day = value();
    else if (a == "--attack-events") o.attack_events = std::stoi(value());
    else if (a == "--attack-only") o.working_days = 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.working_days > 0) o.working_days = std::max(1, static_cast<int>(o.working_days * scale + 0.5));
  auto written = dadid::daemon::store::bench::write_year_ledger(argv[1], o);
  if (!written) {
    std::fprintf(stderr, "year ledger: %s\n", written.error().display().c_str());
    return 1;
  }
  const auto& n = *written;
  std::printf("{\"sessions\":%lld,\"events\":%lld,\"summary_bytes\":%lld,\"decisions\":%lld,\"guidance\":%lld,"
              "\"drafts\":%lld,\"judgments\":%lld,\"turn_scores\":%lld,\"pause_trials\":%lld,\"attack_session\":\"%s\"}\n",
              static_cast<long long>(n.sessions), static_cast<long long>(n.events),
              static_cast<long long>(n.summary_bytes), static_cast<long long>(n.decisions),
              static_cast<long long>(n.guidance), static_cast<long long>(n.drafts),
              static_cast<long long>(n.judgments), static_cast<long long>(n.turn_scores),
              static_cast<long long>(n.pause_trials), n.attack_session.c_str());
  return 0;
}
