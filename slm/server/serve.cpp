#include "slm/server/serve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "dadid_net/free_memory.hpp"
#include "dadid_net/http_server.hpp"
#include "slm/hub/api.hpp"
#include "slm/server/auth.hpp"
#include "slm/server/cors.hpp"
#include "slm/server/engine_adapters.hpp"
#include "slm/server/h2c.hpp"
#include "slm/server/log.hpp"
#include "slm/server/metrics.hpp"
#include "slm/server/router.hpp"

namespace qx_slm::server {

namespace {

constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

std::string strip_brackets(std::string host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Every address the host resolves to is loopback (127.0.0.0/8 or ::1). A
// name that does not resolve is left to the bind, which reports it.
std::optional<std::string> first_non_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(strip_brackets(host).c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* a = res; a != nullptr && !found; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
      }
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        found = text;
      }
    }
  }
  ::freeaddrinfo(res);
  return found;
}

// Set by the handler below when SIGINT or SIGTERM reaches a thread that was
// started before the mask was set (a math library's pool, for one); without
// a handler such a delivery would end the process at once, with no drain.
std::atomic<int> g_caught_signal{0};

void note_termination_signal(int sig) { g_caught_signal.store(sig); }

// Waits for SIGINT or SIGTERM on a thread of its own (both are blocked in
// every thread the server starts), until told to stop.
class SignalWaiter {
 public:
  explicit SignalWaiter(std::function<void()> on_signal) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      const timespec tick{0, 100 * 1000 * 1000};
      while (!done_.load()) {
        if (::sigtimedwait(&set_, nullptr, &tick) > 0 || g_caught_signal.exchange(0) != 0) {
          on_signal();
          return;
        }
      }
    });
  }
  ~SignalWaiter() {
    done_.store(true);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    struct sigaction note {};
    note.sa_handler = note_termination_signal;
    sigemptyset(&note.sa_mask);
    ::sigaction(SIGINT, &note, &old_int_);
    ::sigaction(SIGTERM, &note, &old_term_);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() {
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  sigset_t old_{};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  const auto with = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

EngineLoader production_loader() {
  EngineLoader l;
  l.load_chat = load_chat_engine;
  l.load_embedding = load_embedding_engine;
  l.stop = hub::cancel_all_transfers;
  return l;
}

void load_models(AppState state, const Args& args, const EngineLoader& loader) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> adapter;
  if (const auto trimmed = auth::trim_white_space(args.adapter_path); !trimmed.empty()) {
    adapter = std::string(trimmed);
    log::info("LoRA adapter enabled (merge-at-startup)", {log::text("adapter_path", *adapter)});
  }
  const auto failed = [&](const Error& e) {
    std::string cause = e.message();
    for (const auto& c : e.causes()) cause += ": " + c;
    log::event(log::Level::Error, log::kServerTarget, "model load failed", {log::text("error", cause)});
    state.set_failed("model load failed");
  };
  const auto stopped = [&] {
    if (state.load_state() != LoadState::Draining) return false;
    log::info("model load stopped by the shutdown");
    return true;
  };
  log::info("loading Qwen3 from " + args.qwen_model_id);
  auto qwen = loader.load_chat(args, adapter);
  if (stopped()) return;
  if (!qwen) return failed(qwen.error());
  log::info("loading Nomic from " + args.nomic_model_id);
  auto nomic = loader.load_embedding(args);
  if (stopped()) return;
  if (!nomic) return failed(nomic.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics::MODEL_LOAD_DURATION_MS.store(metrics::whole_millis(elapsed), std::memory_order_relaxed);
  // Logged before the probes turn ready, so whoever sees /ready answer 200
  // finds the line already written.
  log::info("models loaded in " + format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  state.set_ready(std::move(*qwen), std::move(*nomic));
}

namespace {
std::atomic<int> loads_running{0};
}  // namespace

bool load_still_running() { return loads_running.load() != 0; }

Result<void> serve(Args args, ServeHooks hooks) {
  if (args.max_inference == 0) return fail("--max-inference must be at least 1");
  if (args.max_inference > kMaxPermits) {
    return fail("--max-inference must be at most " + std::to_string(kMaxPermits));
  }
  auto tokens = auth::parse_api_tokens(args.api_tokens);
  if (tokens.empty()) {
    // Without tokens inference is open to whoever can reach the socket.
    if (auto addr = first_non_loopback(args.host)) {
      return fail("refusing to listen on " + *addr +
                  " without API tokens: set --api-tokens or QX_SLM_API_TOKENS, or use a loopback --host");
    }
  } else {
    log::info("API token auth enabled", {log::number("count", tokens.size())});
  }

  // Blocked before any thread starts, so only the waiter sees them.
  std::optional<BlockedSignals> blocked;
  if (hooks.handle_signals) blocked.emplace();

  AppState state("qwen3-0.6b", args.max_inference, std::move(tokens));
  auto load_done = std::make_shared<std::atomic<bool>>(false);
  loads_running.fetch_add(1);
  std::thread loader([state, args, loader = hooks.loader, load_done]() mutable {
    {
      // Everything the load holds is released before it counts as done, so
      // a process that exits once no load runs races with nothing.
      const auto s = std::move(state);
      const auto a = std::move(args);
      const auto l = std::move(loader);
      load_models(s, a, l);
    }
    load_done->store(true);
    loads_running.fetch_sub(1);
  });
  // A load still running at exit is stopped (its downloads are cancelled,
  // and a partial one resumes at the next start) and joined: no thread of
  // the server outlives it.
  const auto leave_loader = [&] {
    if (!load_done->load()) {
      state.begin_draining();
      if (hooks.loader.stop) hooks.loader.stop();
    }
    loader.join();
  };

  auto router = std::make_shared<const Router>(RouterConfig{state, build_cors_layer(args.cors_origins), args.host},
                                               route_table());
  const std::string address = args.host + ":" + std::to_string(args.port);
  dadid::net::server::ServerOptions options;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  options.io_threads = cores;
  options.handler_threads = std::max<std::size_t>(4, cores);
  options.http2 = serve_http2_connection;
  // A streamed answer already under way runs to its end during the drain.
  options.streams_finish_on_stop = true;
  // What a burst of connections or requests freed goes back to the system
  // once the server is quiet (the allocator keeps it a while otherwise).
  options.on_quiet = [] { dadid::net::give_back_free_memory(); };
  auto bound = dadid::net::server::HttpServer::bind(address, router, options);
  if (!bound) {
    leave_loader();
    return fail(bound.error());
  }
  std::shared_ptr<dadid::net::server::HttpServer> server = std::move(*bound);
  log::info("listening on http://" + address);

  auto shutdown = [state, weak = std::weak_ptr(server)]() mutable {
    log::info("shutdown signal received, draining");
    state.begin_draining();
    if (auto s = weak.lock()) s->stop();
  };
  std::optional<SignalWaiter> waiter;
  if (hooks.handle_signals) waiter.emplace(shutdown);
  if (hooks.on_bound) hooks.on_bound(server->port(), shutdown);
  server->serve();
  waiter.reset();
  server.reset();
  leave_loader();
  return {};
}

Result<void> run(Args args) {
  log::install_from_environment();
  return serve(std::move(args));
}

}  // namespace qx_slm::server
