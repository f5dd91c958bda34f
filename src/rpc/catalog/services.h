#pragma once
// The rows of each quor.v1 service, one file per service so that each service
// wires its own operations without touching the others. Rows come in the
// service's declaration order.

#include <string_view>
#include <vector>

#include "rpc/method_row.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> admin_rows();
std::vector<MethodRow> capability_lifecycle_rows();
std::vector<MethodRow> control_plane_rows();
std::vector<MethodRow> federation_rows();
std::vector<MethodRow> identity_rows();
std::vector<MethodRow> interop_rows();
std::vector<MethodRow> invocation_rows();
std::vector<MethodRow> mission_control_rows();
std::vector<MethodRow> observe_rows();
std::vector<MethodRow> policy_rows();
std::vector<MethodRow> state_sync_rows();
std::vector<MethodRow> stream_rows();
std::vector<MethodRow> payload_transfer_rows();
std::vector<MethodRow> voice_rows();

}  // namespace quor::runtime::rpc::catalog
