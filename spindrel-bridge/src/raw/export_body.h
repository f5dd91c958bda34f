#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/expected.h"
#include "common/result_envelope.h"
#include "common/session_registry.h"
#include "common/stream_registry.h"
#include "records/request_reader.h"

namespace quor::bridge::raw {

// The result envelope of an operation's outcome.
inline nlohmann::json envelope(Expected<nlohmann::json> outcome) {
  if (!outcome.ok()) return error_response_owned(std::move(outcome.error()));
  return std::move(outcome.value());
}

// Reads the host's request text into its record; the envelope's failure text otherwise.
inline Expected<records::Record> read_export_request(const char* request_json,
                                                     const records::RecordSpec& spec) {
  auto copy = read_c_string_arg("request_json", request_json);
  if (!copy.ok()) return Expected<records::Record>::failure(std::move(copy.error()));
  auto record = records::parse_record(spec, copy.value());
  if (!record.ok()) record.error().insert(0, "invalid request json: ");
  return record;
}

// The body of an export that takes a session handle and a request text: the record is read,
// then the session looked up, then `op(session, handle, record)` runs.
template <class Op>
nlohmann::json session_export_body(std::uint64_t session_handle, const char* request_json,
                                   const records::RecordSpec& spec, Op&& op) {
  auto record = read_export_request(request_json, spec);
  if (!record.ok()) return error_response_owned(std::move(record.error()));
  auto session = session_for_handle(session_handle);
  if (!session.ok()) return error_response_owned(std::move(session.error()));
  return envelope(op(*session.value(), session_handle, record.value()));
}

}  // namespace quor::bridge::raw
