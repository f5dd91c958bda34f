// Feeds arbitrary texts to the bridge's request reader: it must answer a record or one message
// with its position, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infra/text.h"
#include "records/request_reader.h"
#include "records/request_records.h"

namespace {

namespace records = quor::bridge::records;

const records::RecordSpec* const kSpecs[] = {
    &records::kRawCallRequest,           &records::kVoiceReportMetricsHelperRequest,
    &records::kSendA2aTaskHelperRequest, &records::kPublishCapabilityHelperRequest,
    &records::kBidiStreamSendRequest,    &records::kVoiceAddTransportCandidateHelperRequest,
    &records::kStreamNextRequest,        &records::kProtocolInvokeRequest,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* spec = kSpecs[data[0] % (sizeof kSpecs / sizeof kSpecs[0])];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The exports hand the reader only valid UTF-8.
  if (!quor::sdk::is_valid_utf8(text)) return 0;
  auto parsed = records::parse_record(*spec, text);
  if (!parsed.ok() && parsed.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
