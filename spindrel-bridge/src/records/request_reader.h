#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "records/record.h"
#include "records/record_spec.h"

namespace quor::bridge::records {

// Parses a whole request text into the record `spec` describes. A failure is the reader's
// message followed by " at line <n> column <m>".
Expected<Record> parse_record(const RecordSpec& spec, std::string_view text);

// Parses a text that is one JSON array of `spec` records (the protocol catalog's form).
Expected<std::vector<Record>> parse_record_list(const RecordSpec& spec, std::string_view text);

// Fills the reader's position suffix for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace quor::bridge::records
