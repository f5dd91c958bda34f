/*
 * Tests the package_compare helpers. is_same_package_content decides whether a stored package
 * matches a publish request, version and computed proof. is_latest_candidate and
 * compare_package_candidates choose the result of a version-less lookup. request() and
 * stored_package() build a pair that compares equal, and each case changes one input to see which
 * fields count.
 */
#include "services/capability/package_compare.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quor/v1/capability.pb.h"

namespace quor::runtime::capability {
namespace {

// Aggregate in field order, starting with payload URI, payload digest and payload size 12;
// stored_package copies the URI and digest from it.
const PackageProof kProof{"quor://payloads/x", "sha256:aa", 12, "sha256:sig", "sha256:pkg"};

// Tags are added in the order a, b, and requirements are inserted os before arch; both orders
// matter to the cases below.
v1::PublishPackageRequest request() {
  v1::PublishPackageRequest r;
  r.set_package_id("p1");
  r.set_name("cam");
  r.set_signature("sig");
  r.add_tags("a");
  r.add_tags("b");
  (*r.mutable_requirements())["os"] = "linux";
  (*r.mutable_requirements())["arch"] = "arm";
  (*r.mutable_metadata())["k"] = "v";
  return r;
}

// Name, tags, requirements and signature are copied from request() so the pair matches. Publisher,
// ability id, publish time and tool are set only to show they are not compared.
CapabilityPackage stored_package() {
  const v1::PublishPackageRequest r = request();
  auto d = std::make_shared<v1::CapabilityDescriptor>();
  d->set_ability_id("cap-p1-1.0.0");
  d->set_name(r.name());
  d->set_version("1.0.0");
  *d->mutable_tags() = r.tags();
  *d->mutable_requirements() = r.requirements();
  d->set_signature(r.signature());
  d->set_publisher_id("alice");
  d->set_published_at_unix_ms(5);
  d->add_mcp_tools()->set_tool_name("t");
  CapabilityPackage p;
  p.tenant_id = "acme";
  p.descriptor = d;
  p.payload_uri = kProof.payload_uri;
  p.digest = kProof.payload_digest;
  p.proof = kProof;
  p.metadata = {{"k", "v"}};
  return p;
}

// Each Edit may change any of the four inputs: stored package, request, proof or version.
TEST(IsSamePackageContent, ComparesTheContentAndNothingElse) {
  using Edit = std::function<void(CapabilityPackage&, v1::PublishPackageRequest&, PackageProof&,
                                  std::string&)>;
  const struct {
    const char* name;
    Edit edit;
    bool same;
  } cases[] = {
      {"identical", [](auto&, auto&, auto&, auto&) {}, true},
      {"other publisher, ability id, time, tools, channel, tenant",
       [](CapabilityPackage& p, auto&, auto&, auto&) {
         // The descriptor is copied into a new object before editing, and p.descriptor is
         // repointed to it. Publisher, ability id, time, tools, skill, channel, deprecated flag
         // and tenant all differ, yet the content still counts as the same.
         auto d = std::make_shared<v1::CapabilityDescriptor>(*p.descriptor);
         d->set_publisher_id("bob");
         d->set_ability_id("other");
         d->set_published_at_unix_ms(99);
         d->clear_mcp_tools();
         d->mutable_a2a_skill()->set_skill_id("s");
         p.descriptor = d;
         p.channel = "stable";
         p.deprecated = true;
         p.tenant_id = "globex";
       },
       true},
      {"requirements written in another order",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) {
         // Requirements are a map, so insertion order is irrelevant. Tags are a repeated field, so
         // swapping them counts as a change.
         r.clear_requirements();
         (*r.mutable_requirements())["arch"] = "arm";
         (*r.mutable_requirements())["os"] = "linux";
       },
       true},
      {"name", [](auto&, v1::PublishPackageRequest& r, auto&, auto&) { r.set_name("cam2"); },
       false},
      {"version", [](auto&, auto&, auto&, std::string& v) { v = "1.0.1"; }, false},
      {"tags reordered",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) {
         r.mutable_tags()->SwapElements(0, 1);
       },
       false},
      {"tag added", [](auto&, v1::PublishPackageRequest& r, auto&, auto&) { r.add_tags("c"); },
       false},
      {"requirement value",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) {
         (*r.mutable_requirements())["os"] = "macos";
       },
       false},
      {"requirement added",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) {
         (*r.mutable_requirements())["gpu"] = "no";
       },
       false},
      {"signature", [](auto&, v1::PublishPackageRequest& r, auto&, auto&) { r.set_signature("s"); },
       false},
      {"metadata value",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) { (*r.mutable_metadata())["k"] = ""; },
       false},
      {"metadata key dropped",
       [](auto&, v1::PublishPackageRequest& r, auto&, auto&) { r.clear_metadata(); }, false},
      {"stored payload URI",
       [](CapabilityPackage& p, auto&, auto&, auto&) { p.payload_uri = "quor://payloads/y"; },
       false},
      {"stored digest", [](CapabilityPackage& p, auto&, auto&, auto&) { p.digest = "sha256:bb"; },
       false},
      {"payload size", [](auto&, auto&, PackageProof& q, auto&) { q.payload_size_bytes = 13; },
       false},
      {"signature fingerprint",
       [](auto&, auto&, PackageProof& q, auto&) { q.signature_fingerprint = "sha256:x"; }, false},
      {"package fingerprint",
       [](auto&, auto&, PackageProof& q, auto&) { q.package_fingerprint = "sha256:x"; }, false},
  };
  // Fresh inputs per case, so each edit is tested alone against the matching baseline.
  for (const auto& c : cases) {
    CapabilityPackage stored = stored_package();
    v1::PublishPackageRequest r = request();
    PackageProof proof = kProof;
    std::string version = "1.0.0";
    c.edit(stored, r, proof, version);
    EXPECT_EQ(is_same_package_content(stored, version, r, proof), c.same) << c.name;
  }
}

// A key is a candidate when its display key, id ":" version, starts with the requested id followed
// by ":". For example, "p:x:1.0.0" matches "p", and "p:1:x" matches "p:1". "px:1.0.0" does not
// match "p", "p:1.0" does not match "p:1", and case must match.
TEST(LatestCandidates, UseTheDisplayKeyPrefix) {
  const struct {
    PackageKey key;
    const char* package_id;
    bool candidate;
  } cases[] = {
      {{"p", "1.0.0"}, "p", true},   {{"p:x", "1.0.0"}, "p", true}, {{"px", "1.0.0"}, "p", false},
      {{"p", "1.0.0"}, "px", false}, {{"p", "1:x"}, "p:1", true},   {{"p", "1.0"}, "p:1", false},
      {{"", "1.0"}, "", true},       {{"P", "1.0"}, "p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_latest_candidate(c.key, c.package_id), c.candidate)
        << package_display_key(c.key) << " for " << c.package_id;
  }
}

// Versions decide first: 1.10.0 beats 1.9.0, rc1 loses to its release, and "abc" loses to any
// version. Only equal versions fall to the display key, where "p:x:1.0.0" is greater because 'x'
// sorts after '1'.
TEST(LatestCandidates, OrderByVersionThenByDisplayKey) {
  using std::strong_ordering;
  EXPECT_EQ(compare_package_candidates("1.10.0", "p:1.10.0", "1.9.0", "p:1.9.0"),
            strong_ordering::greater);
  EXPECT_EQ(compare_package_candidates("2.0.0-rc1", "p:2.0.0-rc1", "2.0.0", "p:2.0.0"),
            strong_ordering::less);
  EXPECT_EQ(compare_package_candidates("abc", "p:abc", "0.0.1", "p:0.0.1"), strong_ordering::less);
  EXPECT_EQ(compare_package_candidates("1.0.0", "p:x:1.0.0", "1.0.0", "p:1.0.0"),
            strong_ordering::greater);
  EXPECT_EQ(compare_package_candidates("1.0.0", "p:1.0.0", "1.0.0", "p:1.0.0"),
            strong_ordering::equal);
}

}  // namespace
}  // namespace quor::runtime::capability
