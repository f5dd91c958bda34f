#pragma once
// The runtime's console logger.
//
// Two kinds of output:
//  - console notices (`log_info_line`, `log_error_line`): a coloured "[level]" label followed by
//    the message drawn in a colour gradient, one 24-bit colour escape per code point; the same
//    lines without any escape when "NO_COLOR" asks for it at set-up;
//  - module events (`emit_event` and the QUOR_LOG_* macros): plain single-line text on standard
//    output, filtered per target by the filter that `init_logger` reads from "QUOR_LOG".
//
// Every line is written whole, under its stream's lock, so concurrent writers never interleave.
// All functions are thread-safe.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::logger {

// In order of severity; the index selects the colour and the label.
enum class Level { trace, debug, info, success, warn, error };

struct Color {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  friend bool operator==(const Color&, const Color&) = default;
};

// Renders console lines. A tag that is empty counts as absent.
class LogTheme {
 public:
  virtual ~LogTheme() = default;
  virtual Color level_color(Level level) const = 0;
  // "[label]", or "[label #tag]" when `tag` is not empty.
  virtual std::string level_label(Level level, std::string_view tag) const = 0;
  // Level colour escape, label, reset, one blank, then `gradient_text(message)`; no line end.
  virtual std::string format_log_line(Level level, std::string_view tag,
                                      std::string_view message) const = 0;
};

class DefaultTheme final : public LogTheme {
 public:
  Color level_color(Level level) const override;
  std::string level_label(Level level, std::string_view tag) const override;
  std::string format_log_line(Level level, std::string_view tag,
                              std::string_view message) const override;
};

// The lines of `DefaultTheme` without any escape: the label, one blank, the message. For
// consoles and log files that ask for no colour (the NO_COLOR convention).
class PlainTheme final : public LogTheme {
 public:
  Color level_color(Level level) const override;
  std::string level_label(Level level, std::string_view tag) const override;
  // Bytes that are not valid UTF-8 become U+FFFD, one per byte, as in `gradient_text`.
  std::string format_log_line(Level level, std::string_view tag,
                              std::string_view message) const override;
};

// Whether the raw value of "NO_COLOR" asks for lines without colour: set and not empty.
bool no_color_requested(const char* value);

// The message with one colour escape before every code point, running from (65, 184, 131) to
// (53, 73, 94), and one reset at the end. The empty text stays empty. Bytes that are not valid
// UTF-8 are drawn as U+FFFD, one per byte, so the terminal never receives a broken sequence.
std::string gradient_text(std::string_view text);

// `format_log_line` of the process-wide theme (a `DefaultTheme`, created on first use, or a
// `PlainTheme` once `init_logger` has found "NO_COLOR" set).
std::string format_log_line(Level level, std::string_view tag, std::string_view message);

// "E" and `counter` in decimal with at least four digits: 1 -> "E0001", 10000 -> "E10000".
std::string format_error_tag(std::uint32_t counter);

// The info notice of `message`, with a line end, to standard output.
void log_info_line(std::string_view message);

// The error notice of `message`, tagged with the next error tag (the process-wide counter starts
// at 1 and wraps to 0 after 4294967295), with a line end, to standard error.
void log_error_line(std::string_view message);

// Targets of the gRPC transport; the default filter lowers them to warn.
inline constexpr std::string_view grpc_target = "grpc";
inline constexpr std::string_view h2_target = "h2";

// A per-target level filter for module events.
//
// Syntax: comma-separated directives, each a bare level or "target=level", where a level is one
// of trace, debug, info, warn, error or off (any case). An event's target matches a directive
// target when it equals it or starts with it followed by "::"; the longest matching target
// decides, otherwise the bare level does. When no bare level is given, targets that match no
// directive are filtered at error. Of repeated directives for the same target, the last counts.
// `success` is filtered as info.
class LogFilter {
 public:
  // Info for every target, warn for `grpc_target` and `h2_target`.
  static LogFilter default_filter();

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any target lets through, or nothing when every target is off.
  std::optional<Level> most_verbose() const;

 private:
  friend struct FilterParser;
  struct Directive {
    std::string target;
    std::optional<Level> threshold;  // nothing: off
  };
  std::optional<Level> default_threshold_ = Level::error;
  std::vector<Directive> directives_;
};

struct ParsedLogFilter {
  LogFilter filter;
  // One "ignoring `<directive>`: <reason>" line (without line end) per skipped directive.
  std::vector<std::string> ignored;
};

ParsedLogFilter parse_log_filter(std::string_view value);

// The filter for the raw value of "QUOR_LOG": unset (null) or not valid UTF-8 gives the default
// filter without complaint; anything else is parsed.
ParsedLogFilter log_filter_from_env_value(const char* value);

// Reads "QUOR_LOG", writes the "ignoring" lines to standard error and installs the filter for
// module events; reads "NO_COLOR" and, when it asks for it, makes console notices plain. Only the
// first call has an effect. Until it runs, module events are dropped.
void init_logger();

// True when an event of `level` for `target` passes the installed filter. Cheap: call sites
// check it before formatting (the QUOR_LOG_* macros do).
bool event_enabled(Level level, std::string_view target);

using EventFields = std::initializer_list<std::pair<std::string_view, std::string>>;

// One line to standard output when the event passes the filter:
//   2024-05-01T12:00:00.123456Z  WARN quor_runtime::runtime::wal: message key=value key=value
// (UTC, microseconds; level upper case, right-aligned to 5). Line ends and other control
// characters inside the message or a value are written escaped ("\n", "\u{1b}") so that one event
// is always one line. Module events use trace, debug, info, warn and error; `success` is
// written as INFO.
void emit_event(Level level, std::string_view target, std::string_view message,
                EventFields fields = {});

// The event line `emit_event` would write at `unix_micros`, without line end.
std::string format_event_line(std::int64_t unix_micros, Level level, std::string_view target,
                              std::string_view message, EventFields fields = {});

enum class Stream { out, err };

// For tests: while alive, every line that would go to standard output or standard error
// (console notices, module events, "ignoring" lines) is collected instead, and module events are
// filtered by `filter` (parsed like "QUOR_LOG"). Restores the previous sink and filter when it
// ends. One capture at a time per process.
class ScopedLogCapture {
 public:
  struct Line {
    Stream stream;
    std::string text;  // without the line end
  };

  explicit ScopedLogCapture(std::string_view filter = "trace");
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<Line> lines() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quor::logger

// Emit a module event, formatting the message and the fields only when the filter lets it
// through: QUOR_LOG_WARN("quor_runtime::runtime::wal", "audit wal: " + error, {{"seq", s}});
#define QUOR_LOG_EVENT(level, target, message, ...)                                       \
  do {                                                                                    \
    if (::quor::logger::event_enabled((level), (target))) {                               \
      ::quor::logger::emit_event((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                     \
  } while (false)
#define QUOR_LOG_TRACE(target, message, ...) \
  QUOR_LOG_EVENT(::quor::logger::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUOR_LOG_DEBUG(target, message, ...) \
  QUOR_LOG_EVENT(::quor::logger::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUOR_LOG_INFO(target, message, ...) \
  QUOR_LOG_EVENT(::quor::logger::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUOR_LOG_WARN(target, message, ...) \
  QUOR_LOG_EVENT(::quor::logger::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUOR_LOG_ERROR(target, message, ...) \
  QUOR_LOG_EVENT(::quor::logger::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
