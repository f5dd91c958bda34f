// Module events: the installed filter, the event line format and the test capture.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "output.h"
#include "quor/console_logger.h"
#include "theme.h"

namespace quor::logger {

namespace {

// Severity below which nothing passes, so that filtered call sites cost one atomic load.
constexpr int nothing_passes = 100;

// Holds the installed filter and a cached severity of its most verbose level, shared by every
// event call.
struct FilterSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const LogFilter> filter;  // null until installed: events are dropped
  // 100 exceeds every level's severity (at most 5), so before a filter is installed every level is
  // rejected without taking the lock.
  std::atomic<int> most_verbose{nothing_passes};
};

FilterSlot& filter_slot() {
  static FilterSlot slot;
  return slot;
}

int severity(Level level) {
  if (level == Level::success) level = Level::info;
  return static_cast<int>(level);
}

// Call with the slot's mutex held exclusively.
std::shared_ptr<const LogFilter> replace_filter(FilterSlot& slot,
                                                std::shared_ptr<const LogFilter> filter) {
  // A null filter, or one that is off everywhere, caches `nothing_passes`. The previous filter is
  // returned so that a capture can put it back.
  int most = nothing_passes;
  if (filter) {
    if (const auto level = filter->most_verbose()) most = severity(*level);
  }
  // Relaxed order is enough here. The cache only allows early rejection, and callers that get past
  // it read the filter itself under the lock.
  slot.most_verbose.store(most, std::memory_order_relaxed);
  return std::exchange(slot.filter, std::move(filter));
}

constexpr std::string_view event_level_text(Level level) {
  // Right-aligned to five characters so that messages line up: " INFO", "ERROR".
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
    case Level::success:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  // Reached only for values outside the enumerators.
  return "ERROR";
}

// Control characters are escaped so that an event never spans more than one line.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
}

void append_timestamp(std::string& out, std::int64_t unix_micros) {
  // Division truncates toward zero, so a negative time is shifted to keep the fraction in
  // 0..999999: -1 µs becomes -1 s plus 999999 µs.
  std::int64_t seconds = unix_micros / 1000000;
  std::int64_t micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // POSIX `gmtime_r` converts to UTC and writes into the local `utc`, not a shared buffer.
  gmtime_r(&time, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros));
  out += text;
}

}  // namespace

void init_logger() {
  FilterSlot& slot = filter_slot();
  std::unique_lock lock(slot.mutex);
  // Any installed filter, including one set by a live capture, makes the call return without
  // reading the environment.
  if (slot.filter) return;
  ParsedLogFilter parsed = log_filter_from_env_value(std::getenv("QUOR_LOG"));
  replace_filter(slot, std::make_shared<const LogFilter>(std::move(parsed.filter)));
  if (no_color_requested(std::getenv("NO_COLOR"))) {
    detail::set_theme(std::make_shared<const PlainTheme>());
  }
  // The lock is released before writing, so the output does not happen under the filter lock.
  lock.unlock();
  for (std::string& line : parsed.ignored) detail::write_line(Stream::err, std::move(line));
}

bool event_enabled(Level level, std::string_view target) {
  FilterSlot& slot = filter_slot();
  // Fast path: with filter "warn" the cache holds 4, so a debug event (1) returns here without
  // locking.
  if (severity(level) < slot.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(slot.mutex);
  return slot.filter && slot.filter->enabled(level, target);
}

std::string format_event_line(std::int64_t unix_micros, Level level, std::string_view target,
                              std::string_view message, EventFields fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  append_timestamp(line, unix_micros);
  line += ' ';
  line += event_level_text(level);
  line += ' ';
  // The target and the field keys are written as given; only the message and the values are
  // escaped.
  line += target;
  line += ": ";
  append_escaped(line, message);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    append_escaped(line, value);
  }
  return line;
}

void emit_event(Level level, std::string_view target, std::string_view message,
                EventFields fields) {
  // Checked again here because `emit_event` may also be called without the macros.
  if (!event_enabled(level, target)) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  detail::write_line(Stream::out, format_event_line(now.count(), level, target, message, fields));
}

// Shared with the sink's lambda, which keeps it alive for as long as the sink exists.
struct ScopedLogCapture::State {
  mutable std::mutex mutex;
  std::vector<Line> lines;
  std::shared_ptr<const detail::LineSink> previous_sink;
  std::shared_ptr<const LogFilter> previous_filter;
};

ScopedLogCapture::ScopedLogCapture(std::string_view filter) : state_(std::make_shared<State>()) {
  auto sink = std::make_shared<const detail::LineSink>(
      [state = state_](Stream stream, std::string_view text) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back({stream, std::string(text)});
      });
  // The sink is swapped in before the filter, and the destructor restores them in the reverse
  // order.
  state_->previous_sink = detail::exchange_line_sink(std::move(sink));
  FilterSlot& slot = filter_slot();
  std::unique_lock lock(slot.mutex);
  state_->previous_filter =
      replace_filter(slot, std::make_shared<const LogFilter>(parse_log_filter(filter).filter));
}

ScopedLogCapture::~ScopedLogCapture() {
  {
    FilterSlot& slot = filter_slot();
    std::unique_lock lock(slot.mutex);
    // This may restore a null filter, after which events are dropped again and `init_logger` can
    // run.
    replace_filter(slot, std::move(state_->previous_filter));
  }
  detail::exchange_line_sink(std::move(state_->previous_sink));
}

std::vector<ScopedLogCapture::Line> ScopedLogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so callers can read it without holding the lock.
  return state_->lines;
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace quor::logger
