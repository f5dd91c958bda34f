// From an install to its package: by the recorded package reference with its tenant, digest and
// fingerprint checks, or, without one, by capability name and version among the tenant's
// packages.

#include "services/capability/install_package.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quor/v1/capability.pb.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

using runtime::CapabilityInstall;
using runtime::capability::find_install_package;

// Every package put below carries these two values, so the cases vary only what the install
// records against them.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kFingerprint = "sha256:" + std::string(64, 'b');

class InstallPackageTest : public ::testing::Test {
 protected:
  // Registers the package under the key (id, version). The marker metadata is how found() tells
  // which package the lookup returned.
  void put_package(const std::string& tenant, const std::string& id, const std::string& name,
                   const std::string& version, const std::string& marker) {
    auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
    descriptor->set_name(name);
    descriptor->set_version(version);
    runtime::capability::CapabilityPackage package;
    package.tenant_id = tenant;
    package.descriptor = std::move(descriptor);
    package.digest = kDigest;
    package.proof.package_fingerprint = kFingerprint;
    package.metadata = {{"marker", marker}};
    f_.state().capability->packages.insert_or_assign({id, version}, std::move(package));
  }

  // The marker of the package found, or "none".
  std::string found(const CapabilityInstall& install) {
    const auto package = find_install_package(f_.state(), install);
    // at() would throw for a package without a marker, so only packages put through put_package
    // may be found here.
    return package ? package->metadata.at("marker") : "none";
  }

  StateFixture f_;
};

TEST_F(InstallPackageTest, ByReferenceChecksTenantDigestAndFingerprint) {
  put_package("acme", "pkg", "cam", "1.0.0", "ref");
  CapabilityInstall install;
  install.tenant_id = "acme";
  install.package_id = "pkg";
  // This name differs from the descriptor's "cam". With package_id set, the lookup goes by key,
  // and the name is not compared.
  install.ability_name = "renamed";
  install.version = "1.0.0";
  EXPECT_EQ(found(install), "ref");  // nothing recorded: the key alone decides

  struct Case {
    std::string tenant;
    std::string version;
    std::string digest;
    std::string fingerprint;
    std::string expected;
  };
  // An empty digest or fingerprint means nothing is recorded, so that check is skipped. The last
  // two cases change only one of them, which shows that each check refuses on its own.
  const std::vector<Case> cases = {
      {"acme", "1.0.0", kDigest, kFingerprint, "ref"},
      {"other", "1.0.0", "", "", "none"},
      {"acme", "2.0.0", "", "", "none"},
      {"acme", "1.0.0", "sha256:" + std::string(64, 'c'), "", "none"},
      {"acme", "1.0.0", "", "sha256:" + std::string(64, 'c'), "none"},
  };
  for (const Case& c : cases) {
    install.tenant_id = c.tenant;
    install.version = c.version;
    install.package_digest = c.digest;
    install.package_fingerprint = c.fingerprint;
    EXPECT_EQ(found(install), c.expected) << c.tenant << " " << c.version;
  }
}

TEST_F(InstallPackageTest, WithoutReferenceMatchesNameVersionAndTenant) {
  put_package("acme", "p1", "cam", "1.0.0", "v1");
  put_package("acme", "p2", "cam", "2.0.0", "v2");
  // Same version as p1, but with another tenant and name, so the name lookup's tenant filter can
  // be checked.
  put_package("other", "p3", "mic", "1.0.0", "other");
  CapabilityInstall install;
  install.tenant_id = "acme";
  install.ability_name = "cam";
  install.version = "2.0.0";
  EXPECT_EQ(found(install), "v2");
  // An empty version matches any version. With two acme packages named cam, only "found at all" is
  // checked, because the test does not pin which one is returned.
  install.version.clear();
  EXPECT_NE(found(install), "none");  // any version of the name
  install.ability_name = "mic";
  EXPECT_EQ(found(install), "none");  // another tenant's
}

}  // namespace
}  // namespace quor::testing
