#pragma once

// What the server shares with its connections: the network threads'
// contexts, the handler pool, the stop flag, the count of open connections,
// the list `stop` walks, and the threads of streams and HTTP/2 connections.
// The acceptor side (server_acceptor.cpp) sets it up and tears it down; a
// connection only reads the options and uses these.

#include "dadid_net/http_server.hpp"
#include "handler_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace dadid::net::server {

// Names the calling thread once, for ps, top and per-thread figures in /proc
// (at most 15 bytes there). Asio starts its threads unnamed.
inline void name_thread_once(const char* name) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  pthread_setname_np(pthread_self(), name);
}

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Service> svc, ServerOptions opts)
      : service(std::move(svc)), options(opts), pool(opts.handler_threads, "http-handler") {}

  std::shared_ptr<const Service> service;
  ServerOptions options;
  // One context per network thread, each with its own poll set: a shared
  // one handed every ready socket from the polling thread to another, and
  // each such hand-off woke a sleeping thread. A connection stays on the
  // context it was accepted on. The first one also holds the acceptor.
  boost::asio::io_context ioc{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> more;
  // Keep the other contexts running while they have no connection; let go
  // at the stop, so each ends once its connections have.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  std::atomic<std::size_t> next_context{0};
  // The feed threads' contexts (ServerOptions::feed_threads), kept running
  // the same way.
  std::vector<std::unique_ptr<boost::asio::io_context>> feeds;
  std::atomic<std::size_t> next_feed{0};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::ip::tcp::endpoint local;
  HandlerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open_connections{0};
  // Bumped by every connection opened or closed and every request handed
  // to the pool; with `running` (handlers in progress) it tells when the
  // server has been quiet (ServerOptions::on_quiet).
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::size_t> running{0};
  std::optional<boost::asio::steady_timer> quiet_timer;
  std::uint64_t quiet_seen = 0;
  std::uint64_t quiet_done = 0;
  void watch_quiet();
  // Set while new connections are refused (at the cap, or out of
  // descriptors), so the refusal is logged once per spell.
  bool refusing = false;
  std::optional<boost::asio::steady_timer> accept_retry;

  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;
  // Threads of streams and HTTP/2 connections; `done` turns true as one
  // ends.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> producers;

  // Starts `body` on a thread of its own; the caller holds `mu`. Threads
  // that have ended are joined first, so a long-running server keeps none
  // for the streams it served before.
  template <class F>
  void spawn_locked(F body) {
    std::erase_if(producers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    producers.push_back(Worker{std::thread([this, body = std::move(body), done]() mutable {
                                 name_thread_once("http-stream");
                                 body();
                                 done->store(true);
                                 // Joined from a network thread at once, not
                                 // when the next thread starts.
                                 boost::asio::post(ioc, [this] { reap(); });
                               }),
                               done});
  }

  void reap() {
    std::lock_guard lock(mu);
    std::erase_if(producers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  void accept();
  void forget_expired();
  boost::asio::io_context& context_for_next() {
    const std::size_t i = next_context.fetch_add(1, std::memory_order_relaxed) % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }
  boost::asio::io_context* context_for_feed() {
    if (feeds.empty()) return nullptr;
    return feeds[next_feed.fetch_add(1, std::memory_order_relaxed) % feeds.size()].get();
  }
};

}  // namespace dadid::net::server
