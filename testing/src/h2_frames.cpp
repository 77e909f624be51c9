/*
 * Builds and reads raw HTTP/2 frames so that a test can speak the protocol byte by byte. The free
 * functions turn values into frame bytes and HPACK header blocks, or pick fields out of a received
 * payload. Connection sends such bytes over a TCP socket; next() cuts whole frames from the buffer
 * in_, and until() calls it repeatedly, recording what came in seen and acknowledging the peer's
 * SETTINGS.
 */
#include "dadid_testing/h2_frames.hpp"

#include "dadid_testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dadid::testing::h2 {

namespace {

using Clock = std::chrono::steady_clock;

// Writes the highest byte first, the network order HTTP/2 uses: 0x01020304 goes out as 01 02 03
// 04.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t get32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
  return v;
}

// An HPACK integer with an N-bit prefix; `high` holds the bits above it.
std::string prefixed(std::size_t value, int bits, std::uint8_t high) {
  std::string out;
  const std::size_t max = (std::size_t{1} << bits) - 1;
  if (value < max) {
    out += static_cast<char>(high | value);
    return out;
  }
  // The prefix is filled with ones and the rest follows in groups of seven bits, lowest first,
  // with the top bit set on every group but the last. With 7 bits and high 0, 300 leaves 173 after
  // the prefix, giving 7f ad 01.
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// The clear top bit says that the string is sent as plain bytes, without Huffman coding.
std::string string_literal(std::string_view s) { return prefixed(s.size(), 7, 0x00) + std::string(s); }

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id & 0xff);
    put32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(kWindowUpdate, 0, stream, payload);
}

// Pads with zero bytes and then cuts, so the payload is exactly eight bytes, the length PING
// needs: "abc" gets five zeros.
std::string ping(std::string_view opaque8) { return frame(kPing, 0, 0, std::string(opaque8).append(8, '\0').substr(0, 8)); }

// The name is sent in full, not as a table index. With index set, the receiver also adds the pair
// to its dynamic table, where a later indexed() can refer to it.
std::string literal(std::string_view name, std::string_view value, bool index) {
  return std::string(1, static_cast<char>(index ? 0x40 : 0x00)) + string_literal(name) + string_literal(value);
}

std::string indexed(std::size_t index) { return prefixed(index, 7, 0x80); }

std::string request_block(std::string_view method, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                    literal(":authority", "127.0.0.1");
  for (const auto& [n, v] : extra) out += literal(n, v);
  return out;
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> settings_entries(std::string_view payload) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  // Each entry takes six bytes; a shorter rest at the end is ignored, so 14 bytes yield two
  // entries.
  for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
    const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[at]) << 8) |
                                               static_cast<std::uint8_t>(payload[at + 1]));
    out.emplace_back(id, get32(payload.substr(at + 2, 4)));
  }
  return out;
}

std::uint32_t error_code(const Frame& f) {
  if (f.type == kRstStream && f.payload.size() >= 4) return get32(f.payload);
  if (f.type == kGoaway && f.payload.size() >= 8) return get32(std::string_view(f.payload).substr(4));
  return 0xffffffff;
}

std::uint32_t last_stream(const Frame& f) {
  return f.type == kGoaway && f.payload.size() >= 4 ? get32(f.payload) & 0x7fffffff : 0;
}

Connection::Connection(std::uint16_t port) : fd_(connect_tcp(port)) {
  // The server expects the client preface and a SETTINGS frame first, so both go out before a
  // caller can send anything.
  if (!send(std::string(kPreface) + settings())) throw std::runtime_error("the preface was not taken");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) { return send_all(fd_, bytes); }

std::optional<Frame> Connection::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered input is looked at before the end flag and the deadline, so a whole frame that has
    // already arrived is returned even with a zero time-out or after the peer closed. A header is
    // nine bytes: three of length, then type, flags and stream.
    if (in_.size() >= 9) {
      const std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(in_[0])) << 16) |
                              (static_cast<std::size_t>(static_cast<std::uint8_t>(in_[1])) << 8) |
                              static_cast<std::uint8_t>(in_[2]);
      if (in_.size() >= 9 + len) {
        Frame f;
        f.type = static_cast<std::uint8_t>(in_[3]);
        f.flags = static_cast<std::uint8_t>(in_[4]);
        f.stream = get32(std::string_view(in_).substr(5, 4)) & 0x7fffffff;
        f.payload = in_.substr(9, len);
        in_.erase(0, 9 + len);
        return f;
      }
    }
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[16384];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Frame> Connection::until(const std::function<bool(const Frame&)>& wanted,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the deadline is past the wait is zero, so frames already in the buffer are still
    // checked.
    auto f = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!f) return std::nullopt;
    if (f->type == kSettings && (f->flags & kAck) == 0) send(frame(kSettings, kAck, 0, {}));
    seen.push_back(*f);
    if (wanted(*f)) return f;
  }
}

}  // namespace dadid::testing::h2
