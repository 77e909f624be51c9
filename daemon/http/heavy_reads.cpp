#include "daemon/http/heavy_reads.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::http {

std::shared_ptr<HeavyReads> HeavyReads::create(std::size_t permits, std::size_t line) {
  return std::shared_ptr<HeavyReads>(new HeavyReads(std::max<std::size_t>(permits, 1), line));
}

namespace {

// The cores this process may run on: hardware_concurrency counts the
// machine's, also when the daemon is pinned to a few of them.
std::size_t heavy_reads_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t HeavyReads::default_permits() {
  const std::size_t cores = heavy_reads_cores();
  const std::size_t connections = store::PoolOptions{}.max_connections;
  const std::size_t spare = connections > 2 ? connections - 2 : 1;
  return std::clamp<std::size_t>(cores, 1, spare);
}

std::size_t HeavyReads::in_flight() const {
  std::lock_guard lock(mu_);
  return permits_ - available_;
}

std::size_t HeavyReads::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

Response HeavyReads::refusal() {
  auto r = Response::json(503, R"({"error":"too many history reads in progress; try again shortly"})");
  r.headers.push_back({"retry-after", std::to_string(kRetryAfterSecs)});
  return r;
}

Response HeavyReads::run_held(Run& run, Request& req) {
  // Whatever happens the permit must come back, so nothing escapes here; the
  // transport would have answered a throw with 500 as well.
  try {
    return run(req);
  } catch (...) {
    return Response::empty(500);
  }
}

HeavyReads::Run HeavyReads::guard(Run run) {
  return [self = shared_from_this(), run = std::move(run)](Request& req) mutable -> Response {
    bool admitted = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->available_ > 0 && self->line_.empty()) {
        --self->available_;
        admitted = true;
      }
    }
    if (admitted) return self->finish(self->run_held(run, req));
    // This thread is let go; the request is taken up by whoever next gives
    // a permit back. The probe is dropped by the transport once this
    // returns, so the line keeps its own copy.
    return Response::later([self, run = std::move(run), &req, gone = req.client_gone_probe](
                               net::server::Responder respond) mutable {
      self->enter_line(Waiting{std::move(run), &req, std::move(gone), std::move(respond)});
    });
  };
}

Response HeavyReads::finish(Response own) {
  {
    std::lock_guard lock(mu_);
    if (line_.empty()) {
      ++available_;
      return own;
    }
  }
  return Response::later([self = shared_from_this(), own = std::move(own)](net::server::Responder respond) mutable {
    respond(std::move(own));
    self->drain();
  });
}

void HeavyReads::enter_line(Waiting w) {
  {
    std::unique_lock lock(mu_);
    // A permit that came back while this request left its thread found
    // nobody in line and stayed free: take it here.
    if (available_ > 0 && line_.empty()) {
      --available_;
    } else if (line_.size() < line_cap_) {
      line_.push_back(std::move(w));
      return;
    } else {
      lock.unlock();
      w.respond(refusal());
      return;
    }
  }
  w.req->client_gone_probe = w.gone;
  Response r = run_held(w.run, *w.req);
  w.req->client_gone_probe = nullptr;
  w.respond(std::move(r));
  drain();
}

void HeavyReads::drain() {
  for (;;) {
    std::optional<Waiting> next;
    {
      std::lock_guard lock(mu_);
      if (line_.empty()) {
        ++available_;
        return;
      }
      next.emplace(std::move(line_.front()));
      line_.pop_front();
    }
    // A client that left while waiting costs no read.
    if (next->gone && next->gone()) {
      next->respond(Response::abandon());
      continue;
    }
    next->req->client_gone_probe = next->gone;
    Response r = run_held(next->run, *next->req);
    next->req->client_gone_probe = nullptr;
    next->respond(std::move(r));
  }
}

}  // namespace dadid::daemon::http
