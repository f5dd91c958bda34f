#include "output.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quor::logger::detail {

namespace {

struct SinkSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const LineSink> sink;
};

SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace

void write_line(Stream stream, std::string line) {
  std::shared_ptr<const LineSink> sink;
  {
    std::shared_lock lock(sink_slot().mutex);
    sink = sink_slot().sink;
  }
  if (sink) {
    (*sink)(stream, line);
    return;
  }
  line.push_back('\n');
  std::FILE* file = stream == Stream::out ? stdout : stderr;
  // A console that cannot be written to has nowhere to report it; the line is lost.
  flockfile(file);
  fwrite_unlocked(line.data(), 1, line.size(), file);
  fflush_unlocked(file);
  funlockfile(file);
}

std::shared_ptr<const LineSink> exchange_line_sink(std::shared_ptr<const LineSink> sink) {
  std::unique_lock lock(sink_slot().mutex);
  return std::exchange(sink_slot().sink, std::move(sink));
}

}  // namespace quor::logger::detail
