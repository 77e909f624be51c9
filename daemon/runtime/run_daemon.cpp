/*
 * Assembles the daemon from its configuration file, starts its background threads and stays in one
 * function until they are told to stop. Configuration leads to the ledger pool, which feeds the
 * pipeline, the artifact store and the shared HTTP state; the sensors then push events into that
 * same pipeline. Fallible construction comes first and task spawning last, so an early return
 * never has to unwind running threads. Tasks receive their own copies or shared pointers together
 * with a shutdown receiver, and that one shutdown signal is what ends the loops. The helpers ahead
 * of run_daemon each build one group of components and report the first failure.
 */
#include "daemon/runtime/run_daemon.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/base/shutdown.hpp"
#include "daemon/base/text.hpp"
#include "daemon/config/config.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/memory/negotiation.hpp"
#include "daemon/memory/replay_fixture.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/pipeline/suggestion.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/repository/repository.hpp"
#include "daemon/retention/retention.hpp"
#include "daemon/rules/pack.hpp"
#include "daemon/rules/registry.hpp"
#include "daemon/runtime/builders.hpp"
#include "daemon/runtime/repairs.hpp"
#include "daemon/runtime/tasks.hpp"
#include "daemon/runtime/termination.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/secrets/keychain.hpp"
#include "daemon/sensor/sensor_loops.hpp"
#include "daemon/sharing/state.hpp"
#include "daemon/session_upload/client.hpp"
#include "daemon/session_upload/uploader.hpp"
#include "daemon/store/store_identity.hpp"
#include "daemon/sync/client.hpp"
#include "daemon/sync/rule_pack.hpp"
#include "daemon/sync/uploader.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/sensor_watermark_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::runtime {

namespace {

using namespace std::chrono_literals;

// 21,600 seconds is six hours between artifact purge sweeps.
constexpr std::chrono::seconds kArtifactPurgeSweep{21'600};

// A watched repository after its path was canonicalized and its ledger records were found or
// created. Entries keep the order of config.watched_repos, and create_sensors relies on that.
struct ResolvedRepo {
  std::filesystem::path path;
  std::string repo_instance_id;
  std::string slug;
};

// Without a rule pack path the default pipeline is built; with one, the registry starts empty and
// is filled from that pack. The memory provider and replay writer go to either variant, and the
// replay pointer is null when fixture logging is off.
Result<std::shared_ptr<const pipeline::Pipeline>> build_pipeline(
    const config::Config& config, const store::LedgerPool& pool, std::shared_ptr<memory::MemoryProvider> memory,
    std::shared_ptr<memory::ReplayFixtureWriter> replay) {
  if (!config.rule_pack_path) {
    DADID_ASSIGN_OR_RETURN(auto built,
                           pipeline::build_default_pipeline_with_memory(pool, std::move(memory), std::move(replay)));
    return std::shared_ptr<const pipeline::Pipeline>(std::move(built));
  }
  spdlog::info("loading rule pack pack={}", path_text(*config.rule_pack_path));
  DADID_ASSIGN_OR_RETURN(const auto pack, rules::RulePackFile::load_from_path(*config.rule_pack_path));
  rules::RuleRegistry registry;
  // Registration has to finish before the registry is moved into the suggestion service below. A
  // pack that can't be registered ends start-up.
  DADID_TRY(rules::register_pack(registry, pack));
  auto suggestions =
      std::make_shared<const pipeline::SuggestionService>(std::move(registry), std::move(memory), std::move(replay));
  return std::make_shared<const pipeline::Pipeline>(pool, std::move(suggestions));
}

// Produces one entry for each configured repository, in the same order, or fails at the first bad
// one. Ledger rows made for earlier repositories stay when a later one fails; get_or_create can
// meet them again on the next start.
Result<std::vector<ResolvedRepo>> resolve_repos(const config::Config& config, const store::LedgerPool& pool) {
  std::vector<ResolvedRepo> resolved;
  resolved.reserve(config.watched_repos.size());
  const repository::RepositoryLinker linker(pool);
  const store::RepoInstanceStore instances(pool);
  for (const auto& repo : config.watched_repos) {
    DADID_TRY(reject_relative_repo_path(repo.path));
    std::error_code ec;
    // The error_code overload reports a missing or inaccessible directory as a value, where the
    // other overload would throw. Symbolic links are resolved as well, so two configured spellings
    // of one directory yield the same path text.
    auto canonical = std::filesystem::canonical(repo.path, ec);
    if (ec) {
      return fail(DaemonError::config(
          fmt::format("cannot canonicalize watched repo {}: {}", path_text(repo.path), ec.message())));
    }
    // Taken from the canonical path, so a link "/work/current" pointing to "/src/app" gets the
    // slug "app", not "current".
    auto slug = repo_slug_for(canonical);
    DADID_ASSIGN_OR_RETURN(const auto repository_id, linker.link(canonical));
    DADID_ASSIGN_OR_RETURN(auto instance, instances.get_or_create(path_text(canonical), slug, repository_id));
    // The moves come last because the path and the slug are both still needed for the ledger
    // lookups above.
    resolved.push_back({std::move(canonical), std::move(instance), std::move(slug)});
  }
  return resolved;
}

// Grouped by the loop that will own them. The file and branch lists hold only repositories with
// that watcher turned on, so a position in them does not match a position in the resolved list.
struct Sensors {
  std::vector<sensor::WatchedSensor> git;
  std::vector<sensor::WatchedFileSensor> file;
  std::vector<sensor::WatchedBranchSensor> branch;
};

// Pairs resolved[i] with config.watched_repos[i], so both must have the same length and order.
// Each sensor is tagged with its repository's instance id before it is stored. A single sensor
// that can't be created fails the whole start.
Result<Sensors> create_sensors(const config::Config& config, const std::vector<ResolvedRepo>& resolved,
                               const store::LedgerPool& pool) {
  Sensors out;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const auto& r = resolved[i];
    DADID_ASSIGN_OR_RETURN(auto git, sensor::GitSensor::create(r.path, r.slug));
    auto sensor = std::move(git).with_instance_id(r.repo_instance_id);
    // The lookup uses the canonical path text, the same text under which the repository instance
    // was recorded.
    DADID_ASSIGN_OR_RETURN(const auto last, store::latest_git_commit_for_workspace(pool, path_text(r.path)));
    // A restart continues from the latest commit the ledger holds for this workspace. Only when
    // there is none does the sensor work out a starting point itself, which must happen before the
    // sensor is moved into the list.
    auto watermark = last ? *last : sensor::first_run_watermark(sensor, r.slug);
    out.git.push_back({std::move(sensor), std::move(watermark),
                       std::chrono::seconds(config.watched_repos[i].poll_interval_secs)});
  }
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    // The git sensor has no such switch: it is created for every watched repository, while file
    // and branch watching are chosen per repository.
    if (!config.watched_repos[i].file_watcher) continue;
    DADID_ASSIGN_OR_RETURN(auto file, sensor::FileSensor::create(resolved[i].path, resolved[i].slug));
    out.file.push_back({std::move(file).with_instance_id(resolved[i].repo_instance_id)});
  }
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    if (!config.watched_repos[i].branch_watcher) continue;
    DADID_ASSIGN_OR_RETURN(auto branch, sensor::BranchStateSensor::create(resolved[i].path, resolved[i].slug));
    // No starting value is read from the ledger here, unlike for the git sensor. The branch sensor
    // shares the repository's polling interval with it.
    out.branch.push_back({std::move(branch).with_instance_id(resolved[i].repo_instance_id), std::nullopt,
                          std::chrono::seconds(config.watched_repos[i].poll_interval_secs)});
  }
  return out;
}

// The workspace tasks' interval; longer than a century is as good as never.
std::chrono::seconds workspace_interval(const config::SyncPolicy& policy) {
  // The limit is 3,153,600,000 seconds, and it is applied while the value is still unsigned.
  // Casting first could turn a huge setting into a negative interval; a setting of 300 passes
  // through unchanged.
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(policy.poll_interval_secs, kCentury)));
}

// What the workspace tasks are given, built before the first task starts so
// that a refusal ends the start-up instead of a running task.
struct WorkspaceClients {
  // The clients are shared pointers so that the upload tasks and the shutdown callback act on the
  // same objects. Cancelling through one copy of this struct therefore reaches a request started
  // through another.
  std::shared_ptr<sync::SyncClient> sync;
  std::shared_ptr<session_upload::client::SessionUploadClient> sessions;
  std::string device_id;
};

// Called only when a workspace is configured. The device id comes from the ledger's own identity,
// so it belongs to the store and not to the configuration.
Result<WorkspaceClients> build_workspace_clients(const config::WorkspaceConfig& workspace,
                                                 const store::LedgerPool& pool) {
  WorkspaceClients out;
  out.sync = std::make_shared<sync::SyncClient>(workspace.control_plane_url, workspace.bearer_token, workspace.id);
  DADID_ASSIGN_OR_RETURN(out.device_id, store::store_identity(pool));
  DADID_ASSIGN_OR_RETURN(auto sessions, session_upload::client::SessionUploadClient::create(
                                            {workspace.control_plane_url, workspace.bearer_token}));
  out.sessions = std::make_shared<session_upload::client::SessionUploadClient>(std::move(sessions));
  // The setting is accepted and start-up goes on; the warning is its only effect here.
  if (workspace.sync.audit) {
    spdlog::warn("workspace.sync.audit = true has no effect: audit rows are never uploaded to the workspace");
  }
  return out;
}

}  // namespace

// The order of the sections matters: the ledger is needed by nearly everything after it, the
// shutdown sender must exist before the state that carries it, and tasks come last. Each failed
// step returns its error at once, and the components built so far are released by their
// destructors.
Result<void> run_daemon(const std::filesystem::path& config_path) {
  // Before any thread exists, so every thread inherits the mask.
  block_termination_signals();

  // Configuration.
  DADID_ASSIGN_OR_RETURN(auto loaded, config::Config::load_from_path(config_path));
  // Shared and const because the HTTP state keeps it too, so no later step can alter the settings
  // another component is reading.
  const auto config = std::make_shared<const config::Config>(std::move(loaded));
  spdlog::info("daemon starting bind={} ledger={}", config->bind_addr, path_text(config->ledger_path));

  // Ledger.
  DADID_ASSIGN_OR_RETURN(const store::LedgerPool pool, repository::open_ledger(config->ledger_path));

  // Memory back end.
  DADID_ASSIGN_OR_RETURN(const auto memory, build_memory_backend(config->memory_backend, config->vivuzedirivu, pool));
  // Runs after the provider is built and can still refuse the configuration, before the pipeline
  // starts to depend on that provider.
  DADID_TRY(memory::negotiate_memory_backend(config->memory_backend, config->vivuzedirivu));

  // Replay fixtures.
  std::shared_ptr<memory::ReplayFixtureWriter> replay;
  // Stays null when no directory is configured, and that null is handed on to the pipeline.
  if (config->replay_fixture_dir) {
    spdlog::info("replay-fixture logging enabled dir={}", path_text(*config->replay_fixture_dir));
    replay = std::make_shared<memory::ReplayFixtureWriter>(*config->replay_fixture_dir);
  }

  // Pipeline.
  DADID_ASSIGN_OR_RETURN(const std::shared_ptr<const pipeline::Pipeline> pipeline,
                         build_pipeline(*config, pool, memory, replay));

  // Encrypted artifact store.
  const config::RawStorageConfig raw = config->raw_storage.value_or(config::RawStorageConfig{});
  // Only the check is wanted here; the returned directory is dropped.
  DADID_TRY(data_dir_for(config->ledger_path));
  // Shared ownership is needed because the artifact store builder merely borrows the keychain,
  // while the model key store may keep it for as long as the daemon runs.
  std::shared_ptr<secrets::Keychain> keychain = secrets::user_keychain();
  DADID_ASSIGN_OR_RETURN(const auto artifacts, build_artifact_store(pool, raw, *keychain));

  // Workspace clients.
  std::optional<WorkspaceClients> workspace;
  // From here on, workspace holds a value exactly when config->workspace does. Later blocks test
  // the first and dereference the second on that basis.
  if (config->workspace) {
    DADID_ASSIGN_OR_RETURN(workspace, build_workspace_clients(*config->workspace, pool));
  }

  // Shutdown signal and relevance scorer.
  ShutdownSender shutdown;
  // Built before the state because it is moved into it, so a bad scorer setting ends start-up
  // before the listener is bound.
  DADID_ASSIGN_OR_RETURN(auto scorer, build_relevance_scorer(config->whisper));

  // Application state.
  DADID_ASSIGN_OR_RETURN(
      auto model_api, model::ModelApi::for_provider(config->model_provider.value_or(config::ModelProvider::Anthropic)));
  http::AppState assembled =
      http::AppState::wired(config->bearer_token, pool,
                            {.memory = memory,
                             .pipeline = pipeline,
                             .artifacts = artifacts,
                             .config = config,
                             .shutdown = shutdown,
                             .scorer = std::move(scorer),
                             .model_api = std::make_shared<const model::ModelApi>(std::move(model_api)),
                             .model_keys = build_model_key_store(*config, keychain)})
          .with_control_token(config->control_token)
          .with_capture_token(config->capture_token)
          .with_claude_projects_dir(config->claude_projects_dir);
  // Applied to the still mutable object. Scoring and sharing have to be set before the state is
  // frozen below.
  assembled.scoring = config->scoring.value_or(config::ScoringConfig{});
  // Sharing uses the same sync client as the upload tasks, so cancelling that client at shutdown
  // affects sharing requests as well.
  if (workspace) {
    assembled = std::move(assembled).with_sharing(std::make_shared<const sharing::SharingState>(
        sharing::SharingState::on(config->workspace->id, workspace->sync, pool)));
  }
  // From this point the state is const and shared by the router, the scoring worker and the
  // capture task; configuring it further would have to happen above.
  const http::SharedState state = std::make_shared<const http::AppState>(std::move(assembled));

  // Merge-guard mode: the configuration seeds it once; the ledger's value
  // holds from then on.
  const store::MergeGuardStore merge_guard(pool);
  if (config->review_before_merge && config->review_before_merge->mode) {
    const auto mode = *config->review_before_merge->mode;
    // Seeding leaves a stored mode alone, so editing the configuration later does not change the
    // mode in force.
    DADID_TRY(merge_guard.seed_mode_if_absent(mode, time::now_rfc3339_millis()));
    spdlog::info("merge-guard: seeded initial enforcement mode from config mode={}",
                 protocol::merge_guard_mode_name(mode));
  }
  // The mode is read back and not taken from the configuration, because the two can differ. If the
  // ledger holds block while the configuration names another mode and has no control token,
  // start-up is refused.
  DADID_ASSIGN_OR_RETURN(const auto mode, merge_guard.get_mode());
  DADID_TRY(check_block_requires_control_token(mode, config->control_token));

  // Router and listener.
  DADID_ASSIGN_OR_RETURN(auto bound, http::Server::bind(config->bind_addr, http::router(state)));
  const auto server = std::make_shared<http::Server>(std::move(bound));
  spdlog::info("http server listening addr={}", server->local_address());

  // Watched repositories and their sensors.
  DADID_ASSIGN_OR_RETURN(const auto resolved, resolve_repos(*config, pool));
  // The sensors are created after the repositories are linked because they carry the instance ids
  // that linking produced.
  DADID_ASSIGN_OR_RETURN(auto sensors, create_sensors(*config, resolved, pool));

  // Every remaining fallible step before the first task starts.
  std::optional<store::LedgerPool> retention_pool;
  // Retention gets a pool of its own on the same ledger file. It is opened here, not inside the
  // task, because opening can fail.
  if (config->retention_days) {
    DADID_ASSIGN_OR_RETURN(retention_pool, repository::open_ledger(config->ledger_path));
  }

  // Background tasks.
  const sensor::IngestFn ingest = [pipeline](protocol::DadidEvent event) -> Result<void> {
    DADID_TRY(pipeline->ingest_event(std::move(event)));
    return {};
  };
  TaskGroup tasks;
  // The receiver is subscribed in the capture, on this thread, so it exists before the task begins
  // to run. The handle is kept because the end of this task is watched by the supervisor.
  const auto http_task = tasks.spawn("http server", [server, rx = shutdown.subscribe()]() -> Result<void> {
    server->serve(rx);
    return {};
  });
  // The lambda is mutable so that the sensor list can be moved out of it into the loop. The list
  // is used up, which means the task body can run only once.
  const auto git_task =
      tasks.spawn("sensor loop", [s = std::move(sensors.git), ingest, rx = shutdown.subscribe()]() mutable {
        sensor::run_sensor_loop(std::move(s), ingest, rx);
        return Result<void>{};
      });
  const auto file_task =
      tasks.spawn("file-sensor loop", [s = std::move(sensors.file), ingest, rx = shutdown.subscribe()]() mutable {
        sensor::run_file_sensor_loop(std::move(s), ingest, rx);
        return Result<void>{};
      });
  // Shutdown also ends a control-plane request in flight.
  ShutdownCallback cancel_uploads;
  // Declared outside the block below so that the registration lasts through supervision and not
  // just until the block closes.
  if (workspace) {
    // Captures its own copy of the client pointers, so the callback does not depend on the local
    // workspace variable.
    cancel_uploads = shutdown.subscribe().on_shutdown([clients = *workspace] {
      clients.sync->cancel();
      clients.sessions->cancel();
    });
    // Receives the whole workspace configuration by value, whereas the puller and the session
    // uploader get the clamped interval computed below.
    tasks.spawn("sync uploader",
                [ctx = sync::UploaderContext{.client = workspace->sync, .pool = pool, .workspace = *config->workspace},
                 rx = shutdown.subscribe()] {
                  sync::run_sync_uploader(ctx, rx);
                  return Result<void>{};
                });
    const auto interval = workspace_interval(config->workspace->sync);
    if (config->workspace->sync.rule_pack_pull) {
      // The puller is handed the registry of the running pipeline, so the rules it brings in
      // concern the same registry that suggestions are made from.
      tasks.spawn("rule-pack puller",
                  [ctx = sync::rule_pack::PullerContext{pipeline->suggestions().registry(), workspace->sync,
                                                        config->workspace->id, interval},
                   rx = shutdown.subscribe()] {
                    sync::rule_pack::run_rule_pack_puller(ctx, rx);
                    return Result<void>{};
                  });
    } else {
      spdlog::info("rule-pack puller off (workspace.sync.rule_pack_pull = false)");
    }
    tasks.spawn("session uploader",
                [deps = session_upload::uploader::UploaderDeps{.client = workspace->sessions,
                                                               .workspace_id = config->workspace->id,
                                                               .device_id = workspace->device_id,
                                                               .pool = pool,
                                                               .poll_interval = interval},
                 rx = shutdown.subscribe()] {
                  session_upload::uploader::run_session_uploader(deps, rx);
                  return Result<void>{};
                });
  }
  // Started whether or not any repository enabled branch watching, as is the file loop; with none
  // enabled it receives an empty list.
  const auto branch_task =
      tasks.spawn("branch-sensor loop", [s = std::move(sensors.branch), ingest, rx = shutdown.subscribe()]() mutable {
        sensor::run_branch_sensor_loop(std::move(s), ingest, rx);
        return Result<void>{};
      });
  if (retention_pool) {
    // Rows an upload still has to send are kept while that upload is on.
    const store::retention::KeepUnsent keep{
        .events = config->workspace && config->workspace->sync.events,
        .feedback = config->workspace && config->workspace->sync.feedback};
    // With a workspace that uploads events but not feedback, keep.events is true and keep.feedback
    // is false, so only events are held back. Without a workspace both are false. The task runs
    // only when retention_days is set.
    tasks.spawn("retention loop",
                [p = *retention_pool, days = *config->retention_days, keep, rx = shutdown.subscribe()] {
      retention::run_retention_loop(p, days, rx, retention::kSweepInterval, keep);
      return Result<void>{};
    });
  }
  // Works on its own copy of the store and runs regardless of retention_days, since artifacts
  // carry a separate ttl_days setting.
  tasks.spawn("artifact purge loop", [store = artifacts, rx = shutdown.subscribe()] {
    store::run_artifact_purge_loop(store, kArtifactPurgeSweep, rx);
    return Result<void>{};
  });
  // Capturing the state keeps the model API, key store and event bus alive for the worker, which
  // shares them with the HTTP side. The clock is passed in as a function, so each call gives the
  // current time.
  tasks.spawn("scoring worker", [state, pool, rx = shutdown.subscribe()] {
    scoring_worker::run_scoring_worker(
        scoring_worker::WorkerContext{scoring_worker::Stores(pool), state->scoring, state->model_api, state->model_keys,
                                      state->event_bus, [] { return time::now_rfc3339_millis(); }},
        rx);
    return Result<void>{};
  });
  // A one-shot task that may finish long before shutdown. It is left out of the list given to
  // supervise below, where a task ending on its own matters.
  tasks.spawn("origin-gate requeue", [pool, rx = shutdown.subscribe()]() -> Result<void> {
    DADID_TRY(run_origin_gate_requeue(pool, [&] { return rx.should_stop(); }));
    return {};
  });
  // Also one-shot and left out of that list. The receiver is owned by the task, so the stop
  // function can refer to it for the whole run.
  tasks.spawn("authorship backfill", [pool, rx = shutdown.subscribe()]() -> Result<void> {
    DADID_TRY(run_authorship_backfill(pool, [&] { return rx.should_stop(); }));
    return {};
  });
  // The runs a request started end with the daemon: stopped between
  // sessions and joined within the shutdown grace.
  tasks.spawn("capture runs", [runs = state->runs, rx = shutdown.subscribe()] {
    rx.wait();
    runs->stop_and_join();
    return Result<void>{};
  });
  // Tells the supervisor that a termination signal arrived. The waiter also ends when shutdown is
  // requested by other means, and then the flag stays false.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  const auto termination = tasks.spawn("termination waiter", [signalled, rx = shutdown.subscribe()] {
    if (wait_for_termination(rx)) signalled->store(true);
    return Result<void>{};
  });

  // Supervise, then shut down.
  const auto [result, still_running] =
      supervise(tasks, {termination, http_task, git_task, file_task, branch_task}, shutdown, *signalled, kShutdownGrace);
  // An empty list means every task has finished, and the function returns normally with
  // destructors running as usual.
  if (!still_running.empty()) {
    // Their threads still hold the ledger and the server: end the process
    // here, without running static destructors under them.
    if (!result) std::fprintf(stderr, "daziv-ivozer: %s\n", result.error().display().c_str());
    // _Exit flushes no streams and runs no exit handlers, so the log and the stdio buffers are
    // written out by hand first.
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    // The caller never sees the result on this path, so it is turned into the exit status here: 0
    // for a requested shutdown, 1 for an error, which was printed above.
    std::_Exit(result ? 0 : 1);
  }
  return result;
}

}  // namespace dadid::daemon::runtime
