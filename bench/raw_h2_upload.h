#pragma once
// A client-streaming gRPC call written straight onto HTTP/2 (cleartext, prior knowledge) over one
// loopback TCP connection, for benches that need a client faster than the server: the whole
// request stream is framed as gRPC messages in advance, packed many messages to a DATA frame and
// many DATA frames to a write, within the peer's flow-control windows. A grpc++ client writes one
// message per completion, which caps it at a few tens of thousands of messages a second; this one
// is bounded by the socket.
//
// It speaks only what such a call needs: the preface and SETTINGS (the server's acknowledged and
// applied), one HEADERS frame of literal fields per call, PING answered, WINDOW_UPDATE honoured,
// RST_STREAM and GOAWAY ending the call as failed. The reply's header blocks are skipped (no HPACK
// decoding): a call succeeds when exactly one uncompressed reply message arrives before the
// stream ends. Every wait is bounded by the call's deadline, and what it reads by kMaxReply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor::bench {

// A sequence of gRPC messages, each with its 5-byte prefix (uncompressed), ready to send.
class GrpcMessages {
 public:
  void add(std::string_view message) {
    const auto n = static_cast<std::uint32_t>(message.size());
    const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    bytes_.append(prefix, sizeof(prefix));
    bytes_.append(message);
    message_bytes_ += message.size();
    ++count_;
  }
  const std::string& bytes() const { return bytes_; }
  // Without the prefixes: what a server that counts message lengths counts.
  std::size_t message_bytes() const { return message_bytes_; }
  std::size_t count() const { return count_; }

 private:
  std::string bytes_;
  std::size_t message_bytes_ = 0;
  std::size_t count_ = 0;
};

class RawH2Connection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxReply = 1 << 20;

  // Connects to 127.0.0.1:`port` and sends the preface; throws std::runtime_error on failure.
  explicit RawH2Connection(int port) : authority_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + why);
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Non-blocking from here: every wait is a poll() bounded by the call's deadline.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    frame_header(out_, 0, kSettings, 0, 0);  // our defaults throughout
  }
  ~RawH2Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawH2Connection(const RawH2Connection&) = delete;
  RawH2Connection& operator=(const RawH2Connection&) = delete;

  // One client-streaming call of `path` sending `body` (framed gRPC messages) and half-closing;
  // returns the one reply message. Throws std::runtime_error when the call fails or `deadline`
  // passes; the connection is then not to be used again.
  std::string call(const std::string& path, const std::string& body, Clock::time_point deadline) {
    if (broken_) throw std::runtime_error("connection already failed");
    broken_ = true;  // until the call ends well
    stream_ = next_stream_;
    next_stream_ += 2;
    stream_window_ = peer_initial_window_;
    reply_.clear();
    stream_ended_ = false;
    send_headers(path);
    std::size_t sent = 0;
    bool closed = false;
    while (!stream_ended_) {
      // As many DATA frames as the windows allow, up to one batch per write.
      while (!closed && out_.size() < kWriteBatch) {
        const std::int64_t window = std::min(conn_window_, stream_window_);
        const std::size_t len =
            std::min<std::size_t>({body.size() - sent, peer_max_frame_, kWriteBatch - out_.size(),
                                   static_cast<std::size_t>(std::max<std::int64_t>(window, 0))});
        if (len == 0 && sent < body.size()) break;
        closed = sent + len == body.size();
        frame_header(out_, len, kData, closed ? kEndStream : 0, stream_);
        out_.append(body, sent, len);
        sent += len;
        conn_window_ -= static_cast<std::int64_t>(len);
        stream_window_ -= static_cast<std::int64_t>(len);
      }
      pump(deadline);
    }
    const auto& r = reply_;
    if (r.size() < 5 || r[0] != 0) throw std::runtime_error("no uncompressed reply message");
    const std::size_t length = (std::size_t(std::uint8_t(r[1])) << 24) |
                               (std::size_t(std::uint8_t(r[2])) << 16) |
                               (std::size_t(std::uint8_t(r[3])) << 8) | std::uint8_t(r[4]);
    if (r.size() != 5 + length) throw std::runtime_error("not exactly one reply message");
    if (!closed) throw std::runtime_error("the server answered before the request ended");
    broken_ = false;
    return r.substr(5);
  }

 private:
  static constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                                kGoaway = 7, kWindowUpdate = 8;
  static constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8;
  static constexpr std::size_t kWriteBatch = 256 * 1024;
  // What we accept: the protocol's default SETTINGS_MAX_FRAME_SIZE, which we never raise.
  static constexpr std::size_t kOurMaxFrame = 16384;

  static void frame_header(std::string& out, std::size_t length, std::uint8_t type,
                           std::uint8_t flags, std::uint32_t stream) {
    const char h[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length),       static_cast<char>(type),
                       static_cast<char>(flags),        static_cast<char>((stream >> 24) & 0x7f),
                       static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
    out.append(h, sizeof(h));
  }
  static std::uint32_t u32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
  }
  // An HPACK integer with an n-bit prefix whose high bits are `first`.
  static void hpack_int(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
    const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
    if (value < max) {
      out += static_cast<char>(first | value);
      return;
    }
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
      out += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
  }
  static void hpack_string(std::string& out, std::string_view s) {
    hpack_int(out, 0, 7, s.size());  // no Huffman
    out.append(s);
  }
  // A literal field without indexing, its name from the static table (`index`) or literal (0).
  static void hpack_literal(std::string& out, std::size_t index, std::string_view name,
                            std::string_view value) {
    hpack_int(out, 0, 4, index);
    if (index == 0) hpack_string(out, name);
    hpack_string(out, value);
  }

  void send_headers(const std::string& path) {
    std::string block;
    block += static_cast<char>(0x83);  // :method POST
    block += static_cast<char>(0x86);  // :scheme http
    hpack_literal(block, 4, {}, path);
    hpack_literal(block, 1, {}, authority_);
    hpack_literal(block, 0, "content-type", "application/grpc");
    hpack_literal(block, 0, "te", "trailers");
    if (block.size() > peer_max_frame_) throw std::runtime_error("header block too large");
    frame_header(out_, block.size(), kHeaders, kEndHeaders, stream_);
    out_ += block;
  }

  // Waits (up to `deadline`) until the socket takes some of what is pending or has something to
  // read, then does both as far as it can.
  void pump(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("deadline passed");
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    if (ready <= 0) return;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_frames();
  }

  void read_frames() {
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) throw std::runtime_error("the server closed the connection");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
      }
      in_.insert(in_.end(), buf, buf + n);
      if (static_cast<std::size_t>(n) < sizeof(buf)) break;
    }
    std::size_t at = 0;
    while (in_.size() - at >= 9) {
      const std::uint8_t* h = in_.data() + at;
      const std::size_t length = (std::size_t(h[0]) << 16) | (std::size_t(h[1]) << 8) | h[2];
      if (length > kOurMaxFrame) throw std::runtime_error("frame over the size we accept");
      if (in_.size() - at < 9 + length) break;
      handle(h[3], h[4], u32(h + 5) & 0x7fffffff, h + 9, length);
      at += 9 + length;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::uint8_t* p,
              std::size_t length) {
    switch (type) {
      case kSettings:
        if (flags & kAck) return;
        for (std::size_t i = 0; i + 6 <= length; i += 6) {
          const std::uint32_t id = (std::uint32_t(p[i]) << 8) | p[i + 1];
          const std::uint32_t value = u32(p + i + 2);
          if (id == 4) {  // SETTINGS_INITIAL_WINDOW_SIZE: moves the open stream's window too
            stream_window_ += std::int64_t(value) - peer_initial_window_;
            peer_initial_window_ = value;
          } else if (id == 5) {  // SETTINGS_MAX_FRAME_SIZE
            peer_max_frame_ = value;
          }
        }
        frame_header(out_, 0, kSettings, kAck, 0);
        return;
      case kPing:
        if (flags & kAck || length != 8) return;
        frame_header(out_, 8, kPing, kAck, 0);
        out_.append(reinterpret_cast<const char*>(p), 8);
        return;
      case kWindowUpdate: {
        if (length != 4) throw std::runtime_error("bad WINDOW_UPDATE");
        const std::int64_t increment = u32(p) & 0x7fffffff;
        if (stream == 0) conn_window_ += increment;
        if (stream == stream_) stream_window_ += increment;
        return;
      }
      case kGoaway:
        if (length >= 8 && (u32(p) & 0x7fffffff) >= stream_ && u32(p + 4) == 0) {
          return;  // a graceful close that still lets this call finish
        }
        throw std::runtime_error("GOAWAY from the server");
      case kRstStream:
        if (stream == stream_) {
          throw std::runtime_error("RST_STREAM, code " + std::to_string(length == 4 ? u32(p) : 0));
        }
        return;
      case kData: {
        if (length > 0) {  // give the window back at once: replies are small and bounded
          for (const std::uint32_t s : {std::uint32_t{0}, stream}) {
            frame_header(out_, 4, kWindowUpdate, 0, s);
            const std::uint32_t v = static_cast<std::uint32_t>(length);
            const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
            out_.append(b, 4);
          }
        }
        if (stream != stream_) return;
        std::size_t pad = 0;
        if (flags & kPadded) {
          if (length < 1 || p[0] >= length) throw std::runtime_error("bad padding");
          pad = p[0];
          ++p;
          --length;
        }
        if (reply_.size() + length - pad > kMaxReply) throw std::runtime_error("reply too large");
        reply_.append(reinterpret_cast<const char*>(p), length - pad);
        if (flags & kEndStream) stream_ended_ = true;
        return;
      }
      case kHeaders:
        // Response headers or trailers: not decoded; trailers end the call.
        if (stream == stream_ && (flags & kEndStream)) stream_ended_ = true;
        if (!(flags & kEndHeaders)) throw std::runtime_error("CONTINUATION not supported");
        return;
      default:
        return;  // PRIORITY, PUSH_PROMISE (never sent: grpc servers do not push), unknown types
    }
  }

  int fd_ = -1;
  std::string authority_;
  std::string out_;
  std::vector<std::uint8_t> in_;
  std::string reply_;
  std::uint32_t stream_ = 0;
  std::uint32_t next_stream_ = 1;
  std::int64_t conn_window_ = 65535;
  std::int64_t stream_window_ = 65535;
  std::int64_t peer_initial_window_ = 65535;
  std::size_t peer_max_frame_ = 16384;
  bool stream_ended_ = false;
  bool broken_ = false;
};

}  // namespace quor::bench
