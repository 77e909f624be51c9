#pragma once

// The permits of the routes that read history. Such a request holds a pooled
// ledger connection and a working set that grows with what it reads: run all
// at once, a burst of them took every connection (the rest waited out the
// pool's time-out and answered 500) and held gigabytes together. So they run
// a few at a time, as many as there are cores; a request that finds no
// permit waits in a bounded line without holding a thread, and the thread
// that gives a permit back runs the next in line once its own answer is out.
// Past the line the answer is at once 503 with Retry-After.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "dadid_net/http_server.hpp"

namespace dadid::daemon::http {

using net::server::Request;
using net::server::Response;

class HeavyReads : public std::enable_shared_from_this<HeavyReads> {
 public:
  using Run = std::function<Response(Request&)>;

  // The line holds this many waiting requests at most.
  static constexpr std::size_t kLine = 64;
  // Retry-After of the refusal, in seconds.
  static constexpr int kRetryAfterSecs = 1;

  static std::shared_ptr<HeavyReads> create(std::size_t permits, std::size_t line = kLine);
  // The cores the process may run on, at most two fewer than the ledger
  // pool's connections (a history read holds one; the intake's checks and
  // the light routes keep theirs), and at least one.
  static std::size_t default_permits();

  // `run` under a permit (see above).
  Run guard(Run run);

  std::size_t permits() const { return permits_; }
  std::size_t in_flight() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    Run run;
    Request* req;  // kept alive by the responder's hold on its connection
    std::function<bool()> gone;
    net::server::Responder respond;
  };

  HeavyReads(std::size_t permits, std::size_t line) : permits_(permits), line_cap_(line), available_(permits) {}

  Response run_held(Run& run, Request& req);
  // The answer of a request that held a permit: the permit goes back when
  // nobody waits, else it stays with this thread, which sends the answer and
  // then works the line.
  Response finish(Response own);
  // Joins the line, or runs at once when a permit came back meanwhile.
  void enter_line(Waiting w);
  // Works the line with the permit held, until it is empty.
  void drain();
  static Response refusal();

  const std::size_t permits_;
  const std::size_t line_cap_;
  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<Waiting> line_;
};

}  // namespace dadid::daemon::http
