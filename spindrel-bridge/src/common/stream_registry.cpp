/*
 * Keeps one process-wide table of open streams keyed by handle, next to a table of handles
 * reserved for streams whose calls are still opening, both behind one poisonable lock. A stream is
 * filed either directly through register_stream or through reserve_stream_slot followed by
 * StreamReservation::fill. Both refuse once the session's closed flag is seen under the lock, so a
 * close that sets the flag and then runs close_session_streams leaves no stream of that session
 * filed after its sweep. Removal, of one stream or of a whole session's, takes entries out and
 * retires them under the lock, then waits for their calls after releasing it.
 */
#include "common/stream_registry.h"

#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace quor::bridge {
namespace {

constexpr const char* kStreamRegistryPoisoned = "stream handle registry lock poisoned";
constexpr const char* kSenderPoisoned = "stream sender lock poisoned";

// Both maps sit under the same lock, so a session's count in reserve_stream_slot covers its open
// and its opening streams at one moment.
struct StreamRegistry {
  PoisonMutex lock;
  std::unordered_map<StreamHandle, std::shared_ptr<StreamEntry>> entries;
  // Slots reserved for streams whose calls are still opening, with their session.
  std::unordered_map<StreamHandle, SessionHandle> reserved;
};

// A function-local static, built on first use.
StreamRegistry& stream_registry() {
  static StreamRegistry instance;
  return instance;
}

// Shared by register_stream and reserve_stream_slot; fetch_add gives each caller a distinct handle
// without taking the registry lock.
std::atomic<StreamHandle> next_stream_handle{1};

// What removal does to one entry, under the registry lock: close the request side (a broken
// sender lock is ignored here) and stop the pump.
void retire(StreamEntry& entry) {
  // With a poisoned sender lock the sender stays in place, but the pump below is still aborted.
  if (auto guard = entry.request_sender_lock.lock()) entry.request_sender.reset();
  if (entry.abort_pump) entry.abort_pump();
}

}  // namespace

std::optional<StreamHandle> register_stream(std::shared_ptr<StreamEntry> entry,
                                            const std::atomic<bool>& session_closed) {
  // Drawn before the lock; when the session turns out to be closed, this handle is skipped and not
  // reused.
  StreamHandle handle = next_stream_handle.fetch_add(1);
  auto guard = stream_registry().lock.lock();
  if (!guard) throw std::runtime_error(kStreamRegistryPoisoned);
  // Checked under the same lock the sweep takes, so either the sweep finds this entry or this call
  // finds the flag set.
  if (session_closed.load()) return std::nullopt;
  stream_registry().entries.emplace(handle, std::move(entry));
  return handle;
}

Expected<std::optional<StreamReservation>> reserve_stream_slot(SessionHandle session_handle,
                                                               std::size_t limit) {
  using Result = Expected<std::optional<StreamReservation>>;
  auto guard = stream_registry().lock.lock();
  if (!guard) return Result::failure(kStreamRegistryPoisoned);
  std::size_t owned = 0;
  for (const auto& [handle, existing] : stream_registry().entries) {
    // Example: with limit 4, two open streams and one reserved slot of the session give owned 3,
    // so a slot is granted; the next call counts 4 and gets nullopt.
    if (existing->session_handle == session_handle) ++owned;
  }
  for (const auto& [handle, owner] : stream_registry().reserved) {
    if (owner == session_handle) ++owned;
  }
  // Since owned starts at 0, a limit of 0 always gives nullopt.
  if (owned >= limit) return std::optional<StreamReservation>();
  StreamHandle handle = next_stream_handle.fetch_add(1);
  stream_registry().reserved.emplace(handle, session_handle);
  return std::optional<StreamReservation>(StreamReservation(handle));
}

StreamReservation::StreamReservation(StreamReservation&& other) noexcept
    : handle_(other.handle_), settled_(other.settled_) {
  // The moved-from reservation is marked settled, so only the new owner gives the slot back.
  other.settled_ = true;
}

StreamReservation::~StreamReservation() {
  if (settled_) return;
  auto guard = stream_registry().lock.lock();
  // With a poisoned lock the slot stays in `reserved`.
  if (guard) stream_registry().reserved.erase(handle_);
}

bool StreamReservation::fill(std::shared_ptr<StreamEntry> entry,
                             const std::atomic<bool>& session_closed) {
  // Settled before the lock is taken, so after a throw or a false result the destructor erases
  // nothing; the erase below has already dealt with the slot.
  settled_ = true;
  auto guard = stream_registry().lock.lock();
  if (!guard) throw std::runtime_error(kStreamRegistryPoisoned);
  // A slot missing from `reserved` was withdrawn by close_session_streams; in both false cases the
  // entry is dropped unfiled.
  if (stream_registry().reserved.erase(handle_) == 0 || session_closed.load()) return false;
  stream_registry().entries.emplace(handle_, std::move(entry));
  return true;
}

Expected<std::shared_ptr<StreamEntry>> stream_for_handle(StreamHandle handle) {
  using Result = Expected<std::shared_ptr<StreamEntry>>;
  auto guard = stream_registry().lock.lock();
  if (!guard) return Result::failure(kStreamRegistryPoisoned);
  auto found = stream_registry().entries.find(handle);
  if (found == stream_registry().entries.end()) {
    return Result::failure("stream handle not found: " + std::to_string(handle));
  }
  return found->second;
}

Expected<bool> remove_stream(StreamHandle handle) {
  std::shared_ptr<StreamEntry> entry;
  {
    auto guard = stream_registry().lock.lock();
    if (!guard) return Expected<bool>::failure(kStreamRegistryPoisoned);
    auto found = stream_registry().entries.find(handle);
    if (found == stream_registry().entries.end()) return false;
    // Moved out before the erase so the entry stays alive for retire and for the wait after the
    // lock.
    entry = std::move(found->second);
    stream_registry().entries.erase(found);
    retire(*entry);
  }
  // Outside the registry's lock: the call ends on gRPC's threads, which need none of it.
  if (entry->wait_pump_finished) entry->wait_pump_finished();
  return true;
}

Expected<std::optional<RequestSender>> clone_stream_sender(StreamEntry& entry) {
  using Result = Expected<std::optional<RequestSender>>;
  auto guard = entry.request_sender_lock.lock();
  if (!guard) return Result::failure(kSenderPoisoned);
  // The caller gets its own copy of the optional sender; it is nullopt once take_stream_sender or
  // removal has cleared it.
  return entry.request_sender;
}

Expected<bool> take_stream_sender(StreamEntry& entry) {
  auto guard = entry.request_sender_lock.lock();
  if (!guard) return Expected<bool>::failure(kSenderPoisoned);
  // Reports whether a sender was there, so a second take answers false.
  bool present = entry.request_sender.has_value();
  entry.request_sender.reset();
  return present;
}

void close_session_streams(SessionHandle session_handle) {
  std::vector<std::function<void()>> finishing;
  {
    auto guard = stream_registry().lock.lock();
    // With a poisoned lock nothing is swept: the session's entries and reserved slots stay.
    if (!guard) return;
    // Withdrawing the reserved slots makes a later fill on any of them return false.
    std::erase_if(stream_registry().reserved,
                  [session_handle](const auto& slot) { return slot.second == session_handle; });
    auto& entries = stream_registry().entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->session_handle != session_handle) {
        ++it;
        continue;
      }
      std::shared_ptr<StreamEntry> entry = std::move(it->second);
      it = entries.erase(it);
      retire(*entry);
      // The wait functions are moved out so they run once the registry lock is released.
      if (entry->wait_pump_finished) finishing.push_back(std::move(entry->wait_pump_finished));
    }
  }
  // Outside the registry's lock: the calls end on gRPC's threads, which need none of it.
  for (const auto& wait : finishing) wait();
}

}  // namespace quor::bridge
