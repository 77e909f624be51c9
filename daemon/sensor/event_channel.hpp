#pragma once

// A bounded channel with one sender and one receiver. The sender only offers
// (it never waits for room), so a slow receiver costs dropped items rather
// than a growing backlog; the receiver waits until an item arrives or the
// sender is gone and nothing is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dadid::daemon::sensor {

enum class OfferResult { kAccepted, kFull, kClosed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&&) noexcept = default;
  ~ChannelSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
    s_->cv.notify_all();
  }

  OfferResult try_send(T item) {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return OfferResult::kClosed;
    if (s_->items.size() >= s_->capacity) return OfferResult::kFull;
    s_->items.push_back(std::move(item));
    s_->cv.notify_one();
    return OfferResult::kAccepted;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }

  // The next item; nothing once the sender is gone and every item was taken.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->sender_gone; });
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }

  // As `recv`, giving up after `d`.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return !s_->items.empty() || s_->sender_gone; });
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace dadid::daemon::sensor
