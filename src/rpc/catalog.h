#pragma once
// The service catalog: every method of quor.v1 with its path, shape, types and
// operation, and the exact lookup of a call's path. Immutable once built.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/method_row.h"

namespace quor::runtime::rpc {

class Catalog {
 public:
  explicit Catalog(std::vector<MethodRow> rows);
  Catalog(const Catalog &) = delete;
  Catalog &operator=(const Catalog &) = delete;

  // The row whose path equals `path` byte for byte once a "?query" part is
  // dropped; null when none does. Allocates nothing.
  const MethodRow *find(std::string_view path) const;

  const std::vector<MethodRow> &rows() const { return rows_; }

 private:
  std::vector<MethodRow> rows_;
  std::unordered_map<std::string_view, const MethodRow *> by_path_;
};

// The 148 methods of the 14 services, in the order the services are registered.
const Catalog &service_catalog();

}  // namespace quor::runtime::rpc
