#pragma once

// Raw HTTP/2 frames for tests of our own h2c server: the caller builds the
// exact frames (a header block split anyhow, HPACK literals that fill the
// server's table and one-byte references to them, resets at any point) and
// reads back whole frames. The HPACK here is the plain subset: literals
// without Huffman coding and indexed references.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadid::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;

inline constexpr std::uint16_t kSettingsMaxConcurrentStreams = 0x3;
inline constexpr std::uint16_t kSettingsMaxHeaderListSize = 0x6;

inline constexpr std::uint32_t kCancel = 0x8;

// The first dynamic table entry, newest first: 62 is the latest added.
inline constexpr std::size_t kFirstDynamicIndex = 62;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {});
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
std::string window_update(std::uint32_t stream, std::uint32_t increment);
std::string ping(std::string_view opaque8);

// A literal field with a literal name, added to the receiver's dynamic table
// when `index` is set.
std::string literal(std::string_view name, std::string_view value, bool index = false);
// A reference to table entry `index` (static 1-61, dynamic from 62).
std::string indexed(std::size_t index);
// :method, :scheme "http", :path and :authority "127.0.0.1", then `extra`.
std::string request_block(std::string_view method, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

// The (id, value) pairs of a SETTINGS payload.
std::vector<std::pair<std::uint16_t, std::uint32_t>> settings_entries(std::string_view payload);
// The error code of a RST_STREAM or GOAWAY payload.
std::uint32_t error_code(const Frame& f);
// The last stream id of a GOAWAY payload.
std::uint32_t last_stream(const Frame& f);

// A connection to 127.0.0.1:port that has sent the preface and an empty
// SETTINGS frame.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of `bytes`; false when the peer closed or reset first.
  bool send(std::string_view bytes);
  // The next whole frame; nothing on time-out or once the peer closed.
  std::optional<Frame> next(std::chrono::milliseconds timeout);
  // Frames until one that `wanted` accepts, which is returned; the peer's
  // SETTINGS are acknowledged on the way and every frame read is kept in
  // `seen`. Nothing on time-out or once the peer closed.
  std::optional<Frame> until(const std::function<bool(const Frame&)>& wanted, std::chrono::milliseconds timeout);

  std::vector<Frame> seen;

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

}  // namespace dadid::testing::h2
