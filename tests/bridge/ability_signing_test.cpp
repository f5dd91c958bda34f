// Resource URIs and the signed "tolvane." entries of ability invocations.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/base64.h"
#include "domain/request_signing.h"
#include "domain/resource_uri.h"

namespace quor::testing {
namespace {

// Fixed tag passed to key derivation; the last test shows that a different tag gives a different
// key.
constexpr const char* kTag = "abcdefghijklmnopqrstuvwxyz";

// Turns base64url text back into bytes: '-' and '_' become '+' and '/', '=' pads to a multiple of
// four, and a decode failure yields an empty string rather than an error.
std::string from_base64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  auto decoded = quor::bridge::decode_base64_standard(text);
  return decoded.ok() ? decoded.value() : std::string();
}

// Checks an Ed25519 signature over the raw message; both the key and the signature arrive as
// base64url text.
bool verifies(const std::string& public_key, const std::string& message,
              const std::string& signature) {
  const std::string raw_key = from_base64url(public_key);
  const std::string raw_signature = from_base64url(signature);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw_key.data()),
                                  raw_key.size()),
      &EVP_PKEY_free);
  // Ed25519 signs the whole message in one pass, so the init gets no digest and the check uses
  // one-shot EVP_DigestVerify. Each step must return 1, and a null key short-circuits to false.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw_signature.data()),
                          raw_signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Each case expects either the canonical text or the refusal. Fixed segments (r, visibility, type,
// abilities) are lower-cased, while the value and name@version keep their case. tenant_id moves
// first and other query keys are sorted. Doubled slashes and empty query items are dropped. The
// key tenant_id is matched case-sensitively, so TENANT_ID under pub is an ordinary key.
TEST(ResourceUri, CanonicalTextsAndRefusals) {
  const struct {
    std::string uri;
    std::string tenant;
    std::string expected;  // the canonical text, or the refusal
  } cases[] = {
      {"tolvane:///r/org/reg/agent.alice/abilities/echo@1.0?tenant_id=t1", "t1",
       "tolvane:///r/org/reg/agent.alice/abilities/echo@1.0?tenant_id=t1"},
      {"tolvane:///R/ORG/Agent/Alice/ABILITIES/Echo@V1?zeta=1&tenant_id=t1&alpha=2", "t1",
       "tolvane:///r/org/agent/Alice/abilities/Echo@V1?tenant_id=t1&alpha=2&zeta=1"},
      {"tolvane:///r/pub/t/v/abilities/n@1", "t1", "tolvane:///r/pub/t/v/abilities/n@1"},
      {"tolvane:///r//pub/t/v/abilities/n@1?TENANT_ID=x&a=1&&b=2&", "t1",
       "tolvane:///r/pub/t/v/abilities/n@1?TENANT_ID=x&a=1&b=2"},
      {"tolvane:///r/pub/t/v/abilities/dir/tool@2@beta?a=b=c", "t1",
       "tolvane:///r/pub/t/v/abilities/dir/tool@2@beta?a=b=c"},
      {"tolvane:///r/pub/t/v/abilities/n@1", "",
       "pub visibility requires non-empty envelope tenant_id"},
      {"tolvane:///r/pub/t/v/abilities/n@1?tenant_id=t1", "t1",
       "pub visibility must not include tenant_id"},
      {"tolvane:///r/org/t/v/abilities/n@1", "t1", "tenant_id query is required"},
      {"tolvane:///r/org/t/v/abilities/n@1?tenant_id=t2", "t1",
       "tenant_id mismatch between envelope and resource_uri"},
      {" tolvane:///r/pub/t/v/abilities/n@1", "t1", "resource_uri must start with tolvane://"},
      {"tolvane:/", "t1", "resource_uri must start with tolvane://"},
      {"tolvane://", "t1", "resource_uri cannot be empty"},
      {"tolvane://x/r/", "t1", "resource_uri must use tolvane:///r/... form"},
      {"tolvane:////r/pub/t/v/abilities/n@1", "t1",
       "resource_uri must use canonical tolvane:/// prefix"},
      {"tolvane:///r", "t1", "resource_uri path namespace is required"},
      {"tolvane:///x/pub/t/v/abilities/n@1", "t1",
       "only /r namespace is supported in tolvane resource_uri"},
      {"tolvane:///r/pub/t/v/abilities/n@1?a=%20", "t1",
       "percent-encoding is not allowed in tolvane resource URI"},
      {"tolvane:///r/pub/t/v/abilities", "t1", "r URI path is incomplete"},
      {"tolvane:///r/all/t/v/abilities/n@1", "t1", "invalid visibility for r tolvane URI"},
      {"tolvane:///r/pub/t/v/tools/n@1", "t1", "only /abilities kind is supported"},
      {"tolvane:///r/pub/t/v/abilities/n", "t1", "ability path must include @version"},
      {"tolvane:///r/pub/t/v/abilities/@1", "t1", "ability name/version cannot be empty"},
      {"tolvane:///r/pub/t/v/abilities/n@1?a", "t1", "query item must use key=value"},
      {"tolvane:///r/pub/t/v/abilities/n@1?a=", "t1", "query key/value must be non-empty"},
      {"tolvane:///r/pub/t/v/abilities/n@1?a=1&a=2", "t1", "duplicate query key is not allowed: a"},
  };
  for (const auto& c : cases) {
    std::string canonical;
    auto refused = sdk::parse_resource_uri(c.uri, c.tenant, canonical);
    // The returned optional holds a refusal; when it is empty, value_or compares the canonical
    // output instead.
    EXPECT_EQ(refused.value_or(canonical), c.expected) << c.uri;
    // A canonical text must parse again without refusal and come back unchanged.
    if (!refused) {
      std::string again;
      EXPECT_FALSE(sdk::parse_resource_uri(canonical, c.tenant, again));
      EXPECT_EQ(again, canonical);
    }
  }
}

// The subject joins visibility, type and value with colons after "tolvane:". The capability name
// is the path between abilities/ and '@', inner slashes included, and a trailing slash after the
// version is accepted. Refusals from derive_capability_name are worded differently from the
// parser's.
TEST(ResourceUri, SubjectCapabilityAndAgentDerivations) {
  const std::string uri = "tolvane:///r/org/reg/agent.alice/abilities/dir/tool@1/?tenant_id=t1";
  std::string subject;
  std::string name;
  EXPECT_FALSE(sdk::derive_subject_id(uri, "t1", subject));
  EXPECT_EQ(subject, "tolvane:org:reg:agent.alice");
  EXPECT_FALSE(sdk::derive_capability_name(uri, name));
  EXPECT_EQ(name, "dir/tool");
  EXPECT_EQ(sdk::derive_subject_id("tolvane:///r/pub/x/y", "", subject),
            "pub visibility requires non-empty envelope tenant_id");
  EXPECT_EQ(sdk::derive_subject_id("tolvane:///r/pub", "t", subject), "r URI path is incomplete");
  EXPECT_EQ(sdk::derive_capability_name("tolvane:///r/pub/t/v/tools/n@1", name),
            "resource_uri must include /r/<visibility>/<type>/<value>/abilities/<name>@<ver>");
  EXPECT_EQ(sdk::derive_capability_name("tolvane:///r/pub/t/v/abilities/n", name),
            "resource_uri ability must include @version");
  EXPECT_EQ(sdk::derive_capability_name("tolvane:///r/pub/t/v/abilities/n@", name),
            "resource_uri ability name and version must both be non-empty");

  // The agent id is the text after "agent." in the subject. An empty suffix gives an empty id,
  // while an extra colon part or an upper-case REG gives no id at all.
  EXPECT_EQ(sdk::agent_id_from_subject("tolvane:pub:reg:agent.bot7"), "bot7");
  EXPECT_EQ(sdk::agent_id_from_subject("tolvane:org:reg:agent."), "");
  EXPECT_EQ(sdk::agent_id_from_subject("tolvane:pub:reg:agent.x:y"), std::nullopt);
  EXPECT_EQ(sdk::agent_id_from_subject("tolvane:pub:REG:agent.x"), std::nullopt);
}

// Each item becomes its byte length, a colon and its bytes, with no separator between items. A
// leading item "1" precedes the seven arguments, so "req-1" becomes 5:req-1. The two-byte UTF-8
// item is counted as 2, and empty items give 0:.
TEST(SignedMetadata, SignedTextIsLengthPrefixedItems) {
  EXPECT_EQ(sdk::signed_text("req-1", "s", "t1", "U", "T", "N", "D"),
            "1:15:req-11:s2:t11:U1:T1:N1:D");
  EXPECT_EQ(sdk::signed_text("r", "\xC3\xA9", "t", "", "", "", ""),
            "1:11:r2:\xC3\xA9"
            "1:t0:0:0:0:");
}

TEST(SignedMetadata, EntriesVerifyUnderTheDerivedKey) {
  const std::string subject = "tolvane:pub:reg:agent.bot";
  sdk::SdkSigningIdentity identity;
  // The public key is 43 characters, which is the unpadded base64url length of 32 bytes.
  sdk::derive_signing_identity(subject, "t1", kTag, identity);
  EXPECT_EQ(identity.public_key.size(), 43u);

  std::string canonical;
  std::map<std::string, std::string> entries;
  // The resource URI is canonicalized (PUB is lowered) before it is signed and published; an empty
  // return means success.
  ASSERT_FALSE(sdk::build_signed_metadata("req-1", "t1", subject,
                                          "tolvane:///r/PUB/reg/agent.bot/abilities/echo@1", "",
                                          identity, canonical, entries));
  EXPECT_EQ(canonical, "tolvane:///r/pub/reg/agent.bot/abilities/echo@1");
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries["tolvane.subject_id"], subject);
  EXPECT_EQ(entries["tolvane.resource_uri"], canonical);
  EXPECT_EQ(entries["tolvane.envelope_version"], "1");
  EXPECT_EQ(entries["tolvane.payload_sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These are unpadded base64url lengths: 22 characters carry 16 bytes, and 86 carry the 64-byte
  // signature.
  EXPECT_EQ(entries["tolvane.nonce"].size(), 22u);
  EXPECT_EQ(entries["tolvane.signature"].size(), 86u);
  EXPECT_EQ(entries["tolvane.public_key"], identity.public_key);
  EXPECT_GT(std::stoll(entries["tolvane.issued_at_unix_ms"]), 1600000000000LL);
  // Rebuilding the signed text from the published entries must reproduce exactly what was signed;
  // a single extra byte breaks verification.
  const std::string text =
      sdk::signed_text("req-1", subject, "t1", canonical, entries["tolvane.issued_at_unix_ms"],
                       entries["tolvane.nonce"], entries["tolvane.payload_sha256"]);
  EXPECT_TRUE(verifies(identity.public_key, text, entries["tolvane.signature"]));
  EXPECT_FALSE(verifies(identity.public_key, text + "x", entries["tolvane.signature"]));

  std::map<std::string, std::string> second;
  const std::string first_canonical = canonical;
  // The input comes from a copy because canonical is also the output argument. A second build with
  // the same inputs draws a new nonce, so both the nonce and the signature change.
  ASSERT_FALSE(sdk::build_signed_metadata("req-1", "t1", subject, first_canonical, "", identity,
                                          canonical, second));
  EXPECT_EQ(canonical, first_canonical);
  EXPECT_NE(second["tolvane.nonce"], entries["tolvane.nonce"]);
  EXPECT_NE(second["tolvane.signature"], entries["tolvane.signature"]);
  // A failing build passes on the parser's refusal text.
  EXPECT_EQ(sdk::build_signed_metadata("req-1", "t1", subject, "tolvane:///r/pub", "", identity,
                                       canonical, second),
            "r URI path is incomplete");
}

// Keys ignore the visibility and its case (pub, PUB and org all match). They change with the case
// of the type, with extra subject parts, with the tenant and with the tag.
TEST(SignedMetadata, KeysFollowSubjectTenantAndTag) {
  auto key = [](const std::string& subject, const std::string& tenant,
                const std::string& tag = kTag) {
    sdk::SdkSigningIdentity identity;
    sdk::derive_signing_identity(subject, tenant, tag, identity);
    return identity.public_key;
  };
  const std::string org = key("tolvane:org:reg:agent.bot", "t1");
  EXPECT_EQ(key("tolvane:pub:reg:agent.bot", "t1"), org);
  EXPECT_EQ(key("tolvane:PUB:reg:agent.bot", "t1"), org);
  EXPECT_EQ(key("tolvane:org:reg:agent.bot", "t1"), org);
  EXPECT_NE(key("tolvane:pub:REG:agent.bot", "t1"), org);
  EXPECT_NE(key("tolvane:pub:reg:agent.bot:x", "t1"), org);
  EXPECT_NE(key("tolvane:org:reg:agent.bot", "t2"), org);
  EXPECT_NE(key("tolvane:org:reg:agent.bot", "t1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), org);
}

}  // namespace
}  // namespace quor::testing
