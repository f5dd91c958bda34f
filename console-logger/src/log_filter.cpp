// Parsing and matching of the per-target filter of module events.

#include <algorithm>
#include <cctype>
#include <utility>

#include "quor/console_logger.h"
#include "utf8.h"

namespace quor::logger {

namespace {

// Level of an event for filtering: `success` is no filter level of its own.
int severity(Level level) {
  // A filter at info therefore lets `success` through, and one at warn does not.
  if (level == Level::success) level = Level::info;
  return static_cast<int>(level);
}

bool passes(Level level, const std::optional<Level>& threshold) {
  // An absent threshold means off, so nothing passes. Otherwise an equal or higher severity
  // passes: at warn, error passes and info does not.
  return threshold.has_value() && severity(level) >= severity(*threshold);
}

std::string_view trim(std::string_view s) {
  const auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// True when `word` names a level; `threshold` is then that level, or nothing for "off".
bool parse_level(std::string_view word, std::optional<Level>& threshold) {
  std::string lower;
  // The word is lower-cased first, so "WARN" and "Warn" parse alike.
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "success" is not in this list, so no directive can name it.
  constexpr std::pair<std::string_view, Level> names[] = {{"trace", Level::trace},
                                                          {"debug", Level::debug},
                                                          {"info", Level::info},
                                                          {"warn", Level::warn},
                                                          {"error", Level::error}};
  for (const auto& [name, level] : names) {
    if (lower == name) {
      threshold = level;
      return true;
    }
  }
  if (lower != "off") return false;
  threshold.reset();
  return true;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

bool target_matches(std::string_view event_target, std::string_view directive_target) {
  // "a::b::c" matches "a" and "a::b". "ab" does not match "a", because its rest "b" does not start
  // with "::".
  if (!event_target.starts_with(directive_target)) return false;
  const std::string_view rest = event_target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// Friend of `LogFilter` and the only code here that writes its private fields.
struct FilterParser {
  static void set_default(LogFilter& filter, std::optional<Level> threshold) {
    filter.default_threshold_ = threshold;
  }

  static void set_target(LogFilter& filter, std::string_view target,
                         std::optional<Level> threshold) {
    auto& directives = filter.directives_;
    // A repeated target overwrites its earlier entry in place, so the last directive wins and
    // targets stay unique.
    const auto same = std::find_if(directives.begin(), directives.end(),
                                   [&](const auto& d) { return d.target == target; });
    if (same != directives.end()) {
      same->threshold = threshold;
    } else {
      directives.push_back({std::string(target), threshold});
    }
  }

  // The reason why `directive` is skipped, or nothing once it is applied.
  static std::optional<std::string_view> apply(LogFilter& filter, std::string_view directive) {
    // Splits at the first '=': "a=b=c" has target "a" and level "b=c", which is then rejected as
    // invalid.
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      std::optional<Level> level;
      if (!parse_level(directive, level)) return "expected a level or target=level";
      // A later bare level replaces an earlier one.
      set_default(filter, level);
      return std::nullopt;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    if (target.empty()) return "empty target";
    // "my target" fails here: the outer blanks are already trimmed, and an inner blank is not a
    // target character.
    if (!std::all_of(target.begin(), target.end(), is_target_char)) return "invalid target";
    std::optional<Level> level;
    if (!parse_level(trim(directive.substr(equals + 1)), level)) return "invalid level";
    set_target(filter, target, level);
    return std::nullopt;
  }
};

LogFilter LogFilter::default_filter() {
  LogFilter filter;
  FilterParser::set_default(filter, Level::info);
  FilterParser::set_target(filter, grpc_target, Level::warn);
  FilterParser::set_target(filter, h2_target, Level::warn);
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // Targets are unique, so two matching targets never have equal length; the longest, most
  // specific one decides.
  const Directive* best = nullptr;
  for (const Directive& directive : directives_) {
    if (target_matches(target, directive.target) &&
        (best == nullptr || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  // When no directive matches, the bare level decides.
  return passes(level, best != nullptr ? best->threshold : default_threshold_);
}

std::optional<Level> LogFilter::most_verbose() const {
  // Takes the smallest severity among the bare level and the directives that are not off.
  // "warn,quor=debug" gives debug, and "off" alone gives nothing.
  std::optional<Level> most = default_threshold_;
  for (const Directive& directive : directives_) {
    if (directive.threshold && (!most || severity(*directive.threshold) < severity(*most))) {
      most = directive.threshold;
    }
  }
  return most;
}

ParsedLogFilter parse_log_filter(std::string_view value) {
  ParsedLogFilter parsed;
  while (true) {
    // Empty pieces, as in "info,,warn" or after a trailing comma, are skipped without an
    // "ignoring" line.
    const std::size_t comma = value.find(',');
    const std::string_view directive = trim(value.substr(0, comma));
    if (!directive.empty()) {
      if (const auto reason = FilterParser::apply(parsed.filter, directive)) {
        // For example: "ignoring `x=loud`: invalid level".
        std::string line = "ignoring `";
        line += directive;
        line += "`: ";
        line += *reason;
        parsed.ignored.push_back(std::move(line));
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parsed;
}

ParsedLogFilter log_filter_from_env_value(const char* value) {
  // An empty but set value is still parsed; it leaves no bare level, so every target is filtered
  // at error.
  if (value == nullptr || !detail::is_valid_utf8(value)) {
    return {LogFilter::default_filter(), {}};
  }
  return parse_log_filter(value);
}

}  // namespace quor::logger
