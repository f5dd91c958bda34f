/*
 * Decides whether a publish request repeats a stored package, and orders the candidates of a
 * latest-version read. is_same_package_content compares the stored descriptor, metadata and proof
 * field by field against the request and its canonical proof. is_latest_candidate filters package
 * keys by the display-key prefix that package_display_key builds. compare_package_candidates ranks
 * the keys that pass by version first and display key second.
 */
#include "services/capability/package_compare.h"

#include <algorithm>

#include "quor/v1/capability.pb.h"
#include "services/common/version_order.h"

namespace quor::runtime::capability {

namespace {

// Same number of entries and every key of `b` present in `a` with an equal value.
template <typename MapA, typename MapB>
bool same_entries(const MapA& a, const MapB& b) {
  // Checking the size first lets the one-way lookup below prove equality: with equal sizes and
  // unique keys, finding every key of `b` in `a` leaves no extra key in `a`.
  if (a.size() != b.size()) return false;
  return std::all_of(b.begin(), b.end(), [&a](const auto& entry) {
    const auto it = a.find(entry.first);
    return it != a.end() && it->second == entry.second;
  });
}

}  // namespace

bool is_same_package_content(const CapabilityPackage& stored, std::string_view version,
                             const v1::PublishPackageRequest& request, const PackageProof& proof) {
  // A stored package without a descriptor never counts as the same content, so a repeat publish
  // cannot match it.
  if (!stored.descriptor) return false;
  const v1::CapabilityDescriptor& d = *stored.descriptor;
  return d.name() == request.name() && d.version() == version &&
         std::equal(d.tags().begin(), d.tags().end(), request.tags().begin(),
                    request.tags().end()) &&
         same_entries(d.requirements(), request.requirements()) &&
         d.signature() == request.signature() &&
         same_entries(stored.metadata, request.metadata()) &&
         stored.payload_uri == proof.payload_uri && stored.digest == proof.payload_digest &&
         stored.proof == proof;
}

std::string package_display_key(const PackageKey& key) { return key.first + ":" + key.second; }

bool is_latest_candidate(const PackageKey& key, std::string_view package_id) {
  const std::string display = package_display_key(key);
  // The test runs on the built display key rather than on key.first alone. For package_id "a", the
  // key {"a","1"} gives "a:1", which passes, while {"ab","1"} gives "ab:1", whose byte after "a"
  // is 'b'. The size test keeps the index in bounds.
  return display.size() > package_id.size() && display.starts_with(package_id) &&
         display[package_id.size()] == ':';
}

std::strong_ordering compare_package_candidates(std::string_view version_a,
                                                std::string_view display_key_a,
                                                std::string_view version_b,
                                                std::string_view display_key_b) {
  const std::strong_ordering by_version = compare_versions(version_a, version_b);
  if (by_version != std::strong_ordering::equal) return by_version;
  // Equal versions fall back to a byte comparison of the display keys, so ties between equal
  // versions still get a fixed order.
  return display_key_a.compare(display_key_b) <=> 0;
}

}  // namespace quor::runtime::capability
