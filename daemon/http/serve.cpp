/*
 * Brings the HTTP server up and holds the calling thread until it has stopped. Configuration,
 * ledger, state and listener are set up in that order, each needing the one before, and the first
 * failure is returned. One shutdown sender links the parts: the application state, the signal
 * watcher and the server all work with it, so a stop from one side reaches the others.
 */
#include "daemon/http/serve.hpp"

#include <pthread.h>
#include <signal.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

#include "daemon/base/shutdown.hpp"
#include "daemon/base/text.hpp"
#include "daemon/config/config.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/repository/open_ledger.hpp"

namespace dadid::daemon::http {

namespace {

// SIGTERM and SIGINT are blocked in every thread and taken by one watcher
// with sigtimedwait, so no handler runs in signal context.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Result<void> run_serve(const std::filesystem::path& config_path) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // a signal during start-up waits for the watcher.
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cfg = config::Config::load_from_path(config_path);
  if (!cfg) return fail(cfg.error());
  const auto config = std::make_shared<const config::Config>(std::move(*cfg));
  spdlog::info("daemon starting bind={} ledger={}", config->bind_addr, path_text(config->ledger_path));

  auto ledger = repository::open_ledger(config->ledger_path);
  if (!ledger) return fail(ledger.error());
  const store::LedgerPool pool = *ledger;

  ShutdownSender shutdown;
  AppState assembled =
      AppState::wired(config->bearer_token, pool, pool, std::nullopt, pool)
          .with_control_token(config->control_token)
          .with_capture_token(config->capture_token)
          .with_status(config, pool)
          .with_shutdown(shutdown)
          .with_stage_profiles(pool)
          .with_merge_guard(pool)
          .with_gate_suppression(pool)
          .with_claude_projects_dir(config->claude_projects_dir)
          .with_nudge_budget(pool);
  // Without a scoring section the defaults apply, so readers of the state always find a
  // configuration. Set before the state is moved into its const shared form.
  assembled.scoring = config->scoring.value_or(config::ScoringConfig{});
  const SharedState state = std::make_shared<const AppState>(std::move(assembled));

  // The last step that can fail comes before the watcher thread exists. An early return with that
  // thread still joinable would terminate the process.
  auto server = Server::bind(config->bind_addr, router(state));
  if (!server) return fail(server.error());
  spdlog::info("http server listening addr={}", server->local_address());

  std::atomic<bool> signalled{false};
  const auto stop_rx = shutdown.subscribe();
  std::thread watcher([&] {
    // A wait of 200 ms per round bounds how long the watcher takes to notice a shutdown that came
    // without a signal.
    const timespec slice{0, 200'000'000};
    while (!stop_rx.should_stop()) {
      // The result is the signal's number, or -1 on timeout, which leads back to the stop test.
      if (sigtimedwait(&signals, nullptr, &slice) > 0) {
        signalled = true;
        spdlog::info("termination signal received");
        shutdown.send_shutdown();
        return;
      }
    }
  });

  server->serve(shutdown.subscribe());
  if (!signalled.load() && !shutdown.is_set()) spdlog::warn("http server exited before shutdown signal result=Ok");
  // Needed when the server ended by itself: without it the watcher would keep looping and the join
  // below would never return.
  shutdown.send_shutdown();
  // The watcher uses locals of this function by reference, so it must end before they go.
  watcher.join();
  spdlog::info("daemon shutdown complete");
  return {};
}

}  // namespace dadid::daemon::http
