// Resource URI rules: every refusal in its order of checks, and the canonical form.

#include "runtime/security/resource_uri.h"

#include <gtest/gtest.h>

namespace quor::runtime::security {
namespace {

// Checks check_resource_uri against a table of refusals and a table of accepted URIs through
// parameterised suites. Each refusal gives the URI, the envelope tenant and subject, and the exact
// code and message. Refusals are listed in the order the checks fire, so each URI passes every
// earlier check. Accepted cases give the canonical URI, the ability name and the resolved tenant,
// and also require that the canonical form checks again to itself. kInvalid is the code shared by
// the purely syntactic refusals.
constexpr const char* kInvalid = "QUOR_TOLVANE_RESOURCE_URI_INVALID";
constexpr const char* kOrgSubject = "tolvane:org:reg:agent.owner1";
constexpr const char* kBase = "tolvane:///r/org/reg/agent.owner1/abilities/";

// One refusal case; tenant and subject stand for the values taken from the request envelope.
struct UriRefusal {
  std::string uri;
  std::string tenant;
  std::string subject;
  std::string code;
  std::string message;
};

class ResourceUriRefusal : public ::testing::TestWithParam<UriRefusal> {};

// Each case must fail with exactly its code and message and must not be retryable.
TEST_P(ResourceUriRefusal, GivesItsCodeAndMessage) {
  const UriRefusal& c = GetParam();
  const Checked<VerifiedResource> result = check_resource_uri(c.uri, c.tenant, c.subject);
  ASSERT_FALSE(result.ok()) << c.uri;
  EXPECT_EQ(result.error->code(), c.code) << c.uri;
  EXPECT_EQ(result.error->message(), c.message) << c.uri;
  EXPECT_FALSE(result.error->retryable());
}

// A std::string copy of kBase, so cases can append an ability and a query with +.
const std::string base(kBase);

// A percent sign anywhere is refused even before the scheme check, and the scheme prefix is
// matched case-sensitively. After an empty remainder or a host is refused, the path is checked for
// namespace, completeness, visibility, kind and ability, then the query for shape and duplicates,
// then tenant, then subject. Org URIs need a query tenant equal to the envelope tenant, even when
// the envelope tenant is empty. Pub URIs forbid a query tenant and need one in the envelope. The
// owner segment is compared with the subject case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceUriRefusal,
    ::testing::Values(
        UriRefusal{base + "echo@1?tenant_id=t%31", "t1", kOrgSubject, kInvalid,
                   "percent-encoding is not allowed in tolvane URI"},
        UriRefusal{"%tolvane://", "t1", kOrgSubject, kInvalid,
                   "percent-encoding is not allowed in tolvane URI"},
        UriRefusal{"", "t1", kOrgSubject, kInvalid, "resource_uri must start with tolvane://"},
        UriRefusal{"TOLVANE:///r/org/reg/a/abilities/e@1", "t1", kOrgSubject, kInvalid,
                   "resource_uri must start with tolvane://"},
        UriRefusal{"tolvane://", "t1", kOrgSubject, kInvalid, "resource_uri cannot be empty"},
        UriRefusal{"tolvane://?tenant_id=t1", "t1", kOrgSubject, kInvalid,
                   "resource_uri cannot be empty"},
        UriRefusal{"tolvane://host/r/org/reg/agent.owner1/abilities/echo@1", "t1", kOrgSubject,
                   kInvalid, "resource_uri must use tolvane:///r/... form"},
        UriRefusal{"tolvane:////r/org/reg/agent.owner1/abilities/echo@1", "t1", kOrgSubject,
                   kInvalid, "resource_uri must use canonical tolvane:/// prefix"},
        UriRefusal{"tolvane:///r", "t1", kOrgSubject, kInvalid,
                   "resource_uri path namespace is required"},
        UriRefusal{"tolvane:///x/org/reg/agent.owner1/abilities/echo@1", "t1", kOrgSubject,
                   kInvalid, "only /r namespace is supported for tolvane URI verification"},
        UriRefusal{"tolvane:///rr/org/reg/agent.owner1/abilities/echo@1", "t1", kOrgSubject,
                   kInvalid, "only /r namespace is supported for tolvane URI verification"},
        UriRefusal{"tolvane:///r/org/reg/agent.owner1/abilities", "t1", kOrgSubject, kInvalid,
                   "r URI path is incomplete"},
        UriRefusal{"tolvane:///r/org/reg/agent.owner1/abilities/", "t1", kOrgSubject, kInvalid,
                   "ability path must include @version"},
        UriRefusal{"tolvane:///r/public/reg/agent.owner1/abilities/echo@1", "t1", kOrgSubject,
                   kInvalid, "invalid visibility for r tolvane URI"},
        UriRefusal{"tolvane:///r/org/reg/agent.owner1/ability/echo@1", "t1", kOrgSubject, kInvalid,
                   "only /abilities kind is accepted in Tolvane verification"},
        UriRefusal{base + "@", "t1", kOrgSubject, kInvalid,
                   "ability name and version must be non-empty"},
        UriRefusal{base + "echo@", "t1", kOrgSubject, kInvalid,
                   "ability name and version must be non-empty"},
        UriRefusal{base + "echo@1?a", "t1", kOrgSubject, kInvalid, "query item must use key=value"},
        UriRefusal{base + "echo@1?a=", "t1", kOrgSubject, kInvalid,
                   "query key/value must be non-empty"},
        UriRefusal{base + "echo@1?=1", "t1", kOrgSubject, kInvalid,
                   "query key/value must be non-empty"},
        UriRefusal{base + "echo@1?a=1&a=2", "t1", kOrgSubject, kInvalid,
                   "duplicate query key is not allowed"},
        UriRefusal{base + "echo@1?a=1", "t1", kOrgSubject, "QUOR_TOLVANE_TENANT_REQUIRED",
                   "tenant_id is required"},
        UriRefusal{base + "echo@1?tenant_id=t1", "t2", kOrgSubject, "QUOR_TOLVANE_TENANT_MISMATCH",
                   "tenant_id mismatch between envelope and resource_uri"},
        UriRefusal{base + "echo@1?tenant_id=t1", "", kOrgSubject, "QUOR_TOLVANE_TENANT_MISMATCH",
                   "tenant_id mismatch between envelope and resource_uri"},
        UriRefusal{"tolvane:///r/pub/reg/agent.owner1/abilities/echo@1?tenant_id=t1", "t1",
                   "tolvane:pub:reg:agent.owner1", kInvalid, "pub URI must omit tenant_id query"},
        UriRefusal{"tolvane:///r/pub/reg/agent.owner1/abilities/echo@1", "",
                   "tolvane:pub:reg:agent.owner1", "QUOR_TOLVANE_TENANT_REQUIRED",
                   "tenant_id is required in envelope for pub resource invocation"},
        UriRefusal{"tolvane:///r/org/reg/Agent.Owner1/abilities/echo@1?tenant_id=t1", "t1",
                   kOrgSubject, "QUOR_TOLVANE_SUBJECT_MISMATCH",
                   "subject_id does not match resource URI subject"},
        UriRefusal{base + "echo@1?tenant_id=t1", "t1", "tolvane:prv:reg:agent.owner1",
                   "QUOR_TOLVANE_SUBJECT_MISMATCH",
                   "subject_id does not match resource URI subject"}));

// Accepted case: the input plus the expected canonical URI, ability name and resolved tenant.
struct Accepted {
  std::string uri;
  std::string tenant;
  std::string subject;
  std::string canonical;
  std::string ability;
  std::string resolved_tenant;
};

class ResourceUriAccepted : public ::testing::TestWithParam<Accepted> {};

// The second check runs on the canonical output with the same tenant and subject and must return
// it unchanged.
TEST_P(ResourceUriAccepted, GivesTheCanonicalForm) {
  const Accepted& c = GetParam();
  const Checked<VerifiedResource> result = check_resource_uri(c.uri, c.tenant, c.subject);
  ASSERT_TRUE(result.ok()) << c.uri << ": " << result.error->message();
  EXPECT_EQ(result.value.canonical_uri, c.canonical);
  EXPECT_EQ(result.value.ability_name, c.ability);
  EXPECT_EQ(result.value.tenant_id, c.resolved_tenant);
  // The canonical form is a fixed point.
  const Checked<VerifiedResource> again = check_resource_uri(c.canonical, c.tenant, c.subject);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.canonical_uri, c.canonical);
}

// Fixed path segments are lower-cased while the owner segment is kept as written. In the query,
// tenant_id comes first and the other keys follow in byte order, so B sorts before a. The ability
// name is the text before the first @ and may contain slashes. Empty items from && or a trailing &
// are dropped, and a value may itself contain '='. Repeated slashes after /r collapse, and a pub
// URI takes its tenant from the envelope and keeps its other query items.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceUriAccepted,
    ::testing::Values(
        Accepted{"tolvane:///R/ORG/Reg/agent.owner1/ABILITIES/echo@1.0?b=2&tenant_id=t1&a=1", "t1",
                 kOrgSubject,
                 "tolvane:///r/org/reg/agent.owner1/abilities/echo@1.0?tenant_id=t1&a=1&b=2",
                 "echo", "t1"},
        Accepted{base + "tools/list@2?tenant_id=t1", "t1", kOrgSubject,
                 base + "tools/list@2?tenant_id=t1", "tools/list", "t1"},
        Accepted{"tolvane:///r/pub/reg/agent.owner1/abilities/echo@1", "t1",
                 "tolvane:pub:reg:agent.owner1",
                 "tolvane:///r/pub/reg/agent.owner1/abilities/echo@1", "echo", "t1"},
        Accepted{"tolvane:///r/pub/reg/agent.owner1/abilities/echo@1?z=1", "t1",
                 "tolvane:pub:reg:agent.owner1",
                 "tolvane:///r/pub/reg/agent.owner1/abilities/echo@1?z=1", "echo", "t1"},
        Accepted{base + "a@b@c/d?tenant_id=t1&&x=y=z&", "t1", kOrgSubject,
                 base + "a@b@c/d?tenant_id=t1&x=y=z", "a", "t1"},
        Accepted{base + "echo@1?z=1&B=2&a=3&tenant_id=t1", "t1", kOrgSubject,
                 base + "echo@1?tenant_id=t1&B=2&a=3&z=1", "echo", "t1"},
        Accepted{"tolvane:///r///Org/REG/agent.owner1/abilities/echo@1?tenant_id=t1", "t1",
                 kOrgSubject, base + "echo@1?tenant_id=t1", "echo", "t1"}));

}  // namespace
}  // namespace quor::runtime::security
