/*
 * Gathers the method rows of every service into one vector, indexes them by path and hands out one
 * shared Catalog built on first use. The index holds views into rows_, so rows_ must never change
 * after construction. The deleted copy constructor also suppresses the implicit move, which keeps
 * those views valid.
 */
#include "rpc/catalog.h"

#include <stdexcept>
#include <utility>

#include "rpc/catalog/services.h"

namespace quor::runtime::rpc {

Catalog::Catalog(std::vector<MethodRow> rows) : rows_(std::move(rows)) {
  by_path_.reserve(rows_.size());
  for (const MethodRow &row : rows_) {
    // Keys point into rows_, which never changes again.
    if (!by_path_.emplace(row.path, &row).second) {
      throw std::logic_error("duplicate method path in catalog: " + row.path);
    }
  }
}

const MethodRow *Catalog::find(std::string_view path) const {
  // Drops everything from the first '?', so "Svc/M?x=1" is looked up as "Svc/M".
  if (const auto query = path.find('?'); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

namespace {

std::vector<MethodRow> all_rows() {
  std::vector<MethodRow> rows;
  for (auto *service_rows :
       {catalog::control_plane_rows, catalog::capability_lifecycle_rows, catalog::invocation_rows,
        catalog::mission_control_rows, catalog::policy_rows, catalog::observe_rows,
        catalog::identity_rows, catalog::admin_rows, catalog::state_sync_rows,
        catalog::interop_rows, catalog::stream_rows, catalog::voice_rows,
        catalog::payload_transfer_rows, catalog::federation_rows}) {
    for (MethodRow &row : service_rows()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

const Catalog &service_catalog() {
  // Built once, and initialization is thread-safe. If a duplicate path throws here, the static
  // stays unbuilt and the next call tries again.
  static const Catalog catalog(all_rows());
  return catalog;
}

}  // namespace quor::runtime::rpc
