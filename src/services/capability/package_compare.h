#pragma once
// How published packages compare: whether a publication repeats a stored one, which package
// versions a latest-version read considers and which of them is the latest.

#include <compare>
#include <string>
#include <string_view>

#include "services/capability/capability_state.h"

namespace quor::v1 {
class PublishPackageRequest;
}  // namespace quor::v1

namespace quor::runtime::capability {

// True when publishing `request` under `version` (the effective version) with the canonical
// `proof` repeats the stored package: same name, version, tags in the same order, requirements,
// signature and metadata, and the stored payload URI, digest and proof equal the proof's.
// Publisher, publication time, ability id, tool and skill play no part.
bool is_same_package_content(const CapabilityPackage& stored, std::string_view version,
                             const v1::PublishPackageRequest& request, const PackageProof& proof);

// The text callers see for a package key: package id, ":", version.
std::string package_display_key(const PackageKey& key);

// Whether a latest-version read for `package_id` considers the package under `key`: its display
// key begins with `package_id` and ":" (so a package id that itself begins "<id>:" counts too).
bool is_latest_candidate(const PackageKey& key, std::string_view package_id);

// Orders two candidates of a latest-version read: by their descriptor versions, then by their
// display keys byte by byte.
std::strong_ordering compare_package_candidates(std::string_view version_a,
                                                std::string_view display_key_a,
                                                std::string_view version_b,
                                                std::string_view display_key_b);

}  // namespace quor::runtime::capability
