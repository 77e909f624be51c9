#pragma once

// The threads that run blocking handlers. A job posted while a thread is
// idle goes straight to that thread, on its own semaphore: no lock or
// condition shared by every thread and every poster to queue on (each such
// queueing was a sleep and a wake of its own). Jobs posted while every
// thread is busy wait in order; a thread that finishes takes the next
// before it goes idle. A thread left without work for a while hands its
// allocator cache back before it sleeps on: after a burst, 64 threads'
// caches otherwise stay resident until each runs again.

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <semaphore.h>

#include "dadid_net/free_memory.hpp"

namespace dadid::net::server {

class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;
  using Idle = std::function<void()>;

  // How long a thread waits for work before `idle` runs on it (then it
  // waits on without a limit).
  static constexpr std::chrono::milliseconds kIdleAfter{1000};

  HandlerPool(std::size_t threads, std::string name, Idle idle = &give_back_thread_cache,
              std::chrono::milliseconds idle_after = kIdleAfter)
      : idle_hook_(std::move(idle)), idle_after_(idle_after), workers_(threads == 0 ? 1 : threads) {
    try {
      for (auto& w : workers_) {
        w.thread = std::thread([this, &w, name] {
          pthread_setname_np(pthread_self(), name.c_str());
          run(w);
        });
      }
    } catch (...) {
      // A thread that could not start: end those that did before the error
      // goes on (a joinable thread destroyed would abort the process).
      join();
      throw;
    }
  }
  ~HandlerPool() { join(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void post(Job job) {
    std::unique_lock lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(std::move(job));
      return;
    }
    Worker* w = idle_.back();  // the latest idle thread: its cache is warm
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->ready.release();
  }

  // Runs what is queued, then ends the threads; jobs posted after it never
  // run.
  void join() {
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(mu_);
      if (joined_) return;
      joined_ = true;
      stopping_ = true;
      idle.swap(idle_);
    }
    for (auto* w : idle) w->ready.release();  // with no job: it ends
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  // A thread out of work looks for the next job for a few microseconds
  // before it sleeps: under steady requests one often comes by then, and a
  // sleep and a wake cost far more. It spins on the processor's pause only;
  // yielding instead hands the core to any busy neighbour for a whole time
  // slice, which measured worse on a loaded machine.
  class Semaphore {
   public:
    Semaphore() { ::sem_init(&sem_, 0, 0); }
    ~Semaphore() { ::sem_destroy(&sem_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void release() { ::sem_post(&sem_); }
    // `idle` runs once if nothing comes within `idle_after`.
    void acquire(const Idle& idle, std::chrono::milliseconds idle_after) {
      for (int i = 0; i < kSpins; ++i) {
        if (::sem_trywait(&sem_) == 0) return;
        pause();
      }
      if (idle) {
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_after).count();
        until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
        if (until.tv_nsec >= 1'000'000'000) {
          until.tv_nsec -= 1'000'000'000;
          ++until.tv_sec;
        }
        for (;;) {
          if (::sem_timedwait(&sem_, &until) == 0) return;
          if (errno == ETIMEDOUT) break;
          // Interrupted by a signal: wait on.
        }
        idle();
      }
      while (::sem_wait(&sem_) != 0) {
        // Interrupted by a signal: wait on.
      }
    }

   private:
    static constexpr int kSpins = 400;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    sem_t sem_;
  };

  struct Worker {
    std::thread thread;
    Semaphore ready;
    Job job;  // handed over with `ready`
  };

  void run(Worker& w) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
        } else if (stopping_) {
          return;
        } else {
          idle_.push_back(&w);
          lock.unlock();
          w.ready.acquire(idle_hook_, idle_after_);
          lock.lock();
          job = std::move(w.job);
          w.job = nullptr;
          if (!job) return;  // released by join
        }
      }
      job();
    }
  }

  const Idle idle_hook_;
  const std::chrono::milliseconds idle_after_;
  std::mutex mu_;
  std::deque<Job> queue_;
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  bool joined_ = false;
  std::vector<Worker> workers_;
};

}  // namespace dadid::net::server
