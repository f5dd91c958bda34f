#include "wire/wire_plan.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace quor::wire::detail {
namespace {

namespace pb = google::protobuf;

// Field numbers below this bound (every number with a one- or two-byte key) are found by index.
constexpr std::uint32_t dense_numbers = 2048;

struct PlanCache {
  std::shared_mutex mutex;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans;
};

PlanCache& cache() {
  // Never destroyed: plans may still be read by threads that outlive static destruction.
  static PlanCache* const instance = new PlanCache;
  return *instance;
}

Kind kind_of(const pb::FieldDescriptor& field) {
  if (field.is_map()) return Kind::map;
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return Kind::fixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return Kind::fixed32;
    case pb::FieldDescriptor::TYPE_STRING:
      return Kind::string;
    case pb::FieldDescriptor::TYPE_BYTES:
      return Kind::bytes;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return Kind::message;
    default:
      return Kind::varint;
  }
}

std::string path_name_of(const pb::FieldDescriptor& field) {
  const pb::OneofDescriptor* oneof = field.real_containing_oneof();
  const std::string& name = oneof != nullptr ? oneof->name() : field.name();
  return name == "type" ? "r#type" : name;
}

// Fills a plan's field tables; every message type it refers to already has a plan in `plans`.
void fill(MessagePlan& plan, const pb::Descriptor& descriptor,
          const std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>>& plans) {
  std::uint32_t dense_size = 0;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const pb::FieldDescriptor& field = *descriptor.field(i);
    // Groups do not occur in our proto3 schemas; such a number is skipped like an unknown one,
    // which is also what protobuf's parser does with a group field sent length-delimited.
    if (field.type() == pb::FieldDescriptor::TYPE_GROUP) continue;
    FieldPlan entry;
    entry.kind = kind_of(field);
    entry.repeated = field.is_repeated() && entry.kind != Kind::map;
    if (entry.kind == Kind::message || entry.kind == Kind::map) {
      entry.nested = plans.at(field.message_type()).get();
    }
    entry.path_name = path_name_of(field);
    plan.fields.push_back(std::move(entry));
    const auto number = static_cast<std::uint32_t>(field.number());
    const auto slot = static_cast<std::uint32_t>(plan.fields.size());
    if (number < dense_numbers) {
      dense_size = std::max(dense_size, number + 1);
      if (plan.slot_by_number.size() < dense_size) plan.slot_by_number.resize(dense_size, 0);
      plan.slot_by_number[number] = slot;
    } else {
      plan.far.emplace_back(number, slot);
    }
  }
  std::sort(plan.far.begin(), plan.far.end());
}

}  // namespace

const FieldPlan* MessagePlan::find_far(std::uint32_t number) const {
  const auto it =
      std::lower_bound(far.begin(), far.end(), number,
                       [](const auto& entry, std::uint32_t n) { return entry.first < n; });
  return it != far.end() && it->first == number ? &fields[it->second - 1] : nullptr;
}

const MessagePlan& plan_for(const pb::Descriptor& descriptor) {
  PlanCache& shared = cache();
  {
    std::shared_lock lock(shared.mutex);
    const auto it = shared.plans.find(&descriptor);
    if (it != shared.plans.end()) return *it->second;
  }
  std::unique_lock lock(shared.mutex);
  // Create a plan for every type reachable from this one first, so that recursive and mutually
  // nested types can point at each other, then fill in the fields.
  std::vector<const pb::Descriptor*> created;
  std::vector<const pb::Descriptor*> pending{&descriptor};
  while (!pending.empty()) {
    const pb::Descriptor* next = pending.back();
    pending.pop_back();
    if (shared.plans.count(next) != 0) continue;
    auto plan = std::make_unique<MessagePlan>();
    plan->name = next->name();
    plan->map_entry = next->options().map_entry();
    shared.plans.emplace(next, std::move(plan));
    created.push_back(next);
    for (int i = 0; i < next->field_count(); ++i) {
      if (const pb::Descriptor* type = next->field(i)->message_type()) pending.push_back(type);
    }
  }
  for (const pb::Descriptor* type : created) fill(*shared.plans.at(type), *type, shared.plans);
  return *shared.plans.at(&descriptor);
}

}  // namespace quor::wire::detail
