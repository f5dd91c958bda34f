// Fuzzes the wire checker against protobuf's own parser: bytes the checker accepts must parse,
// to the same values and without unknown fields; bytes it refuses must be refused by
// decode_checked too, with the same failure.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/wire_test.pb.h"
#include "wire/wire_canonical.h"
#include "wire/wire_check.h"
#include "wire/wire_plan.h"
#include "wire/wire_walk.h"

namespace {

namespace pb = google::protobuf;
namespace detail = quor::wire::detail;

std::vector<const pb::Message*> load_prototypes() {
  std::vector<const pb::Message*> prototypes{&quor::testing::WireTest::default_instance(),
                                             &quor::testing::Inner::default_instance()};
  // Request types of the quor.v1 schema, where the schema defines them.
  for (const char* name : {"quor.v1.InvokeRequest"}) {
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (type != nullptr) {
      prototypes.push_back(pb::MessageFactory::generated_factory()->GetPrototype(type));
    }
  }
  return prototypes;
}

[[noreturn]] void broken(const pb::Descriptor& type, const char* what) {
  std::fprintf(stderr, "wire checker broken for %s: %s\n", type.full_name().c_str(), what);
  std::abort();
}

// Serialised with map entries sorted, so that equal messages give equal bytes (NaNs included).
std::string exact_bytes(const pb::Message& message) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

void check(const pb::Message& prototype, std::string_view bytes) {
  const pb::Descriptor& type = *prototype.GetDescriptor();
  const detail::MessagePlan& plan = detail::plan_for(type);
  const detail::WalkResult walked = detail::walk(plan, bytes);
  const auto refused = quor::wire::wire_check(type, bytes);
  if (refused.has_value() != walked.error.has_value()) broken(type, "walks disagree");

  std::unique_ptr<pb::Message> decoded(prototype.New());
  quor::wire::DecodeError error;
  const bool accepted = quor::wire::decode_checked(bytes, *decoded, &error);
  if (refused) {
    if (accepted) broken(type, "decode_checked accepted refused bytes");
    if (refused->description.empty()) broken(type, "failure without a description");
    if (error.description != refused->description || error.path != refused->path) {
      broken(type, "decode_checked reports another failure");
    }
    return;
  }
  if (!accepted) broken(type, "protobuf refused checked bytes");

  std::unique_ptr<pb::Message> without_unknown(decoded->New());
  without_unknown->CopyFrom(*decoded);
  without_unknown->DiscardUnknownFields();
  if (exact_bytes(*without_unknown) != exact_bytes(*decoded)) broken(type, "unknown fields kept");

  std::unique_ptr<pb::Message> raw(prototype.New());
  const bool raw_parsed = raw->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  if (walked.overlong_prefix) {
    // Protobuf cannot read these bytes as they are; their shortest form must check clean.
    const detail::WalkResult again = detail::walk(plan, detail::canonical_form(plan, bytes));
    if (again.error || again.overlong_prefix) broken(type, "shortest form does not check");
  } else if (!raw_parsed) {
    broken(type, "ParseFromString refused checked bytes");
  }
  if (raw_parsed) {
    raw->DiscardUnknownFields();
    if (exact_bytes(*raw) != exact_bytes(*decoded)) broken(type, "values differ from protobuf's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const pb::Message*> prototypes = load_prototypes();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const pb::Message* prototype : prototypes) check(*prototype, bytes);
  return 0;
}
