// Signed identity envelopes end to end through the verifier, with real Ed25519 signatures made
// by the test signer and keys registered on nodes.

#include "runtime/security/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "runtime/security/crypto.h"
#include "security/envelope_signer.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/envelope_verification.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::security {
namespace {

// Fixed clock in Unix milliseconds. Each fixture is built at this time and the default request is
// signed at it, so every skew offset below is exact: kNow - 30'001 lies one millisecond past the
// default 30'000 ms window.
constexpr std::int64_t kNow = 1'700'000'000'000;

using Entries = std::map<std::string, std::string>;

// Each test gets a fresh state in which node-1 of tenant t1 and owner owner1 carries signer_'s key
// as active version 1. The envelope's request id, tenant and principal match the signer's default
// request, and the target names echo, the ability in the default URI, so an unmodified signed
// request verifies.
class Envelope : public ::testing::Test {
 protected:
  Envelope() : fx_(RuntimeConfig{}, kNow) {
    signer_.register_node(fx_.state(), "node-1", "t1", "owner1");
    request_.issued_at = kNow;
    envelope_.set_request_id("req-1");
    envelope_.set_tenant_id("t1");
    envelope_.set_principal_id("owner1");
    target_.set_ability_name("echo");
  }

  // Copies the entries into Metadata and passes the envelope's own request id. An empty
  // `arguments` falls back to the signed request's arguments, so the payload hash matches unless a
  // test supplies other text. For the same reason, empty arguments cannot be sent through this
  // helper.
  Checked<std::optional<VerifiedResource>> verify(const Entries& entries,
                                                  std::string_view function = "echo",
                                                  bool with_target = true,
                                                  const std::string& arguments = "") {
    Metadata metadata;
    for (const auto& [k, v] : entries) metadata[k] = v;
    return identity::verify_identity_envelope(fx_.ctx, &envelope_, envelope_.request_id(),
                                    with_target ? &target_ : nullptr, function,
                                    arguments.empty() ? request_.arguments : arguments, metadata);
  }

  // Every refusal checked through this helper must also be non-retryable; `name` only tags the
  // failure output of table-driven cases.
  void expect_refused(const Entries& entries, const std::string& code, const std::string& message,
                      const std::string& name = "") {
    const auto result = verify(entries);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error->code(), code) << name;
    EXPECT_EQ(result.error->message(), message) << name;
    EXPECT_FALSE(result.error->retryable());
  }

  testing::StateFixture fx_;
  testing::EnvelopeSigner signer_;
  testing::SignedRequest request_;
  v1::Envelope envelope_;
  v1::InvocationTarget target_;
};

// Neither empty metadata nor a lone subject entry beside an unrelated key is treated as a signed
// request. Both come back ok with no verified resource, and no nonce is recorded.
TEST_F(Envelope, UnsignedRequestsPassUntouched) {
  for (const Entries& entries : {Entries{}, Entries{{"tolvane.subject_id", "x"}, {"other", "y"}}}) {
    const auto result = verify(entries);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result.value.has_value());
  }
  EXPECT_TRUE(fx_.state().identity->nonces.entries.empty());
}

// Verifying the same signed entries twice reuses one nonce with an identical signing text. The
// nonce cache accepts this as a retry, not a replay.
TEST_F(Envelope, SignedRequestPassesAndItsIdenticalRetryToo) {
  const Entries entries = signer_.sign(request_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = verify(entries);
    ASSERT_TRUE(result.ok()) << result.error->message();
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(result.value->canonical_uri,
              "tolvane:///r/org/reg/agent.owner1/abilities/echo@1.0?tenant_id=t1");
    EXPECT_EQ(result.value->ability_name, "echo");
    EXPECT_EQ(result.value->tenant_id, "t1");
  }
  // The same nonce under any other signed field is a replay.
  testing::SignedRequest changed = request_;
  changed.nonce = entries.at("tolvane.nonce");
  changed.arguments = R"({"text":"other"})";
  // The changed arguments are passed along so the payload hash agrees. The refusal can then only
  // come from the nonce cache, because the signing text now differs from the one first stored
  // under this nonce.
  const auto replay = verify(signer_.sign(changed), "echo", true, changed.arguments);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error->code(), "QUOR_TOLVANE_NONCE_REPLAY");
}

// Where a case breaks two entries, the expected message names only one of them. This pins which
// field the verifier checks first: subject before nonce, nonce before signature, payload hash and
// signature before public key, and key decoding before signature decoding.
TEST_F(Envelope, MalformedMetadataInTheOrderOfChecks) {
  const std::string kInvalid = "QUOR_TOLVANE_METADATA_INVALID";
  const std::string int64_message = "tolvane.issued_at_unix_ms must be int64 milliseconds";
  struct Case {
    std::string name;
    std::function<void(Entries&)> change;
    std::string code;
    std::string message;
  };
  // 15 bytes encode to exactly 20 base64url characters with no padding. The string passes the
  // alphabet and padding checks but decodes one byte short of the 16-byte minimum.
  const std::string nonce15 = base64url_encode(std::string(15, 'n'));
  // The time cases give empty text, a lone sign, two signs, a leading space, and
  // 9223372036854775808 (one above the int64 maximum). All are refused with the int64 message,
  // while a single plus sign or a leading zero is accepted in a later test.
  const Case cases[] = {
      {"no subject",
       [](Entries& e) {
         e.erase("tolvane.subject_id");
         e.erase("tolvane.nonce");
       },
       kInvalid, "missing tolvane.subject_id in invoke metadata"},
      {"no time", [](Entries& e) { e.erase("tolvane.issued_at_unix_ms"); }, kInvalid,
       "missing tolvane.issued_at_unix_ms in invoke metadata"},
      {"empty time", [](Entries& e) { e["tolvane.issued_at_unix_ms"] = ""; }, kInvalid,
       int64_message},
      {"sign alone", [](Entries& e) { e["tolvane.issued_at_unix_ms"] = "-"; }, kInvalid,
       int64_message},
      {"two signs", [](Entries& e) { e["tolvane.issued_at_unix_ms"] = "+-1"; }, kInvalid,
       int64_message},
      {"space", [](Entries& e) { e["tolvane.issued_at_unix_ms"] = " 42"; }, kInvalid,
       int64_message},
      {"overflow", [](Entries& e) { e["tolvane.issued_at_unix_ms"] = "9223372036854775808"; },
       kInvalid, int64_message},
      {"no nonce",
       [](Entries& e) {
         e.erase("tolvane.nonce");
         e.erase("tolvane.signature");
       },
       kInvalid, "missing tolvane.nonce in invoke metadata"},
      {"padded nonce",
       [](Entries& e) { e["tolvane.nonce"] = base64url_encode(std::string(16, 'n')) + "=="; },
       kInvalid, "tolvane.nonce must be base64url without padding"},
      {"standard alphabet nonce", [](Entries& e) { e["tolvane.nonce"] = "+/+/+/+/+/+/+/+/+/+/+/"; },
       kInvalid, "tolvane.nonce must be base64url without padding"},
      {"15-byte nonce", [&](Entries& e) { e["tolvane.nonce"] = nonce15; }, kInvalid,
       "tolvane.nonce must encode at least 16 bytes"},
      {"no payload hash",
       [](Entries& e) {
         e.erase("tolvane.payload_sha256");
         e.erase("tolvane.public_key");
       },
       kInvalid, "missing tolvane.payload_sha256 in invoke metadata"},
      {"no signature",
       [](Entries& e) {
         e.erase("tolvane.signature");
         e.erase("tolvane.public_key");
       },
       kInvalid, "missing tolvane.signature in invoke metadata"},
      {"no key", [](Entries& e) { e.erase("tolvane.public_key"); }, kInvalid,
       "missing tolvane.public_key in invoke metadata"},
      {"URI refused", [](Entries& e) { e["tolvane.resource_uri"] += "&tenant_id=t2"; },
       "QUOR_TOLVANE_RESOURCE_URI_INVALID", "duplicate query key is not allowed"},
      {"time beyond the window",
       [](Entries& e) { e["tolvane.issued_at_unix_ms"] = std::to_string(kNow - 30'001); },
       "QUOR_TOLVANE_TIMESTAMP_SKEW", "tolvane.issued_at_unix_ms exceeded allowed skew window"},
      {"time at the 64-bit minimum",
       [](Entries& e) {
         // kNow minus this value does not fit in int64. The expected outcome is still a skew
         // refusal rather than a parse error or an acceptance.
         e["tolvane.issued_at_unix_ms"] = std::to_string(std::numeric_limits<std::int64_t>::min());
       },
       "QUOR_TOLVANE_TIMESTAMP_SKEW", "tolvane.issued_at_unix_ms exceeded allowed skew window"},
      {"upper-case payload hash",
       [](Entries& e) {
         // The hash is compared exactly, so an upper-cased hex digest is a mismatch rather than an
         // equivalent spelling.
         for (char& c : e["tolvane.payload_sha256"]) c = static_cast<char>(std::toupper(c));
       },
       "QUOR_TOLVANE_PAYLOAD_HASH_MISMATCH", "tolvane.payload_sha256 mismatch"},
      {"key not base64url",
       [](Entries& e) {
         e["tolvane.public_key"] += "=";
         e["tolvane.signature"] += "=";
       },
       kInvalid, "tolvane.public_key must be base64url without padding"},
      {"signature not base64url", [](Entries& e) { e["tolvane.signature"] = "a"; }, kInvalid,
       "tolvane.signature must be base64url without padding"},
      {"31-byte key",
       [](Entries& e) { e["tolvane.public_key"] = base64url_encode(std::string(31, 'k')); },
       "QUOR_TOLVANE_SIGNATURE_INVALID",
       "tolvane signature verify failed: invalid_ed25519_public_key_length"},
      {"short signature",
       [](Entries& e) { e["tolvane.signature"] = base64url_encode(std::string(63, 's')); },
       "QUOR_TOLVANE_SIGNATURE_INVALID",
       "tolvane signature verify failed: invalid_ed25519_signature"},
  };
  for (const Case& c : cases) {
    Entries entries = signer_.sign(request_);
    c.change(entries);
    expect_refused(entries, c.code, c.message, c.name);
  }
  EXPECT_TRUE(fx_.state().identity->nonces.entries.empty());
}

// Passing cases show that the verifier rebuilds the signing text from normalized values: an
// omitted version means "1", the time is parsed to an integer, and the URI is canonicalized.
// Failing cases alter one signed input each. A foreign public key also ends in signature_mismatch,
// so the signature is checked before key trust.
TEST_F(Envelope, SignatureCoversEverySignedFieldButAcceptsEquivalentSpellings) {
  struct Case {
    std::string name;
    std::function<void(Entries&, v1::Envelope&)> change;
    bool passes;
  };
  const Case cases[] = {
      {"request id", [](Entries&, v1::Envelope& env) { env.set_request_id("req-2"); }, false},
      {"envelope version", [](Entries& e, v1::Envelope&) { e["tolvane.envelope_version"] = "2"; },
       false},
      {"explicit default version",
       [](Entries& e, v1::Envelope&) { e["tolvane.envelope_version"] = "1"; }, true},
      {"other nonce",
       [](Entries& e, v1::Envelope&) {
         // Sixteen bytes pass the nonce format checks, so only the signature can reject this
         // value.
         e["tolvane.nonce"] = base64url_encode(std::string(16, 'x'));
       },
       false},
      {"time one ms later",
       [](Entries& e, v1::Envelope&) { e["tolvane.issued_at_unix_ms"] = std::to_string(kNow + 1); },
       false},
      {"time with a plus sign",
       [](Entries& e, v1::Envelope&) {
         e["tolvane.issued_at_unix_ms"] = "+" + std::to_string(kNow);
       },
       true},
      {"time with a leading zero",
       [](Entries& e, v1::Envelope&) {
         e["tolvane.issued_at_unix_ms"] = "0" + std::to_string(kNow);
       },
       true},
      {"URI in another spelling",
       [](Entries& e, v1::Envelope&) {
         // Upper-cased path segments and an empty query item must canonicalize to the same URI
         // that was signed, since the signature still verifies.
         e["tolvane.resource_uri"] =
             "tolvane:///R/Org/REG/agent.owner1/Abilities/echo@1.0?&tenant_id=t1";
       },
       true},
      {"URI with one more query item",
       [](Entries& e, v1::Envelope&) { e["tolvane.resource_uri"] += "&x=1"; }, false},
      {"key of another signer",
       [](Entries& e, v1::Envelope&) {
         e["tolvane.public_key"] = base64url_encode(ed25519_generate().public_key);
       },
       false},
  };
  for (const Case& c : cases) {
    Entries entries = signer_.sign(request_);
    // A case may modify the shared envelope, so it is restored after each verify and the next case
    // starts from the fixture's envelope.
    v1::Envelope saved = envelope_;
    c.change(entries, envelope_);
    const auto result = verify(entries);
    envelope_ = saved;
    if (c.passes) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error->message();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error->message(), "tolvane signature verify failed: signature_mismatch")
          << c.name;
    }
  }
}

// XOR 0x20 is applied in turn to each of the 64 signature bytes. The same signed entries are
// reused throughout, which works only because refused requests do not record their nonce.
TEST_F(Envelope, FlippedByteOfSignatureOrArgumentsFails) {
  const Entries entries = signer_.sign(request_);
  const std::string signature = *base64url_decode(entries.at("tolvane.signature"));
  for (std::size_t i = 0; i < signature.size(); ++i) {
    Entries bad = entries;
    std::string flipped = signature;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    bad["tolvane.signature"] = base64url_encode(flipped);
    expect_refused(bad, "QUOR_TOLVANE_SIGNATURE_INVALID",
                   "tolvane signature verify failed: signature_mismatch");
  }
  for (std::size_t i = 0; i < request_.arguments.size(); ++i) {
    std::string arguments = request_.arguments;
    // XOR 0x01 changes one argument byte, e.g. '{' (0x7B) becomes 'z' (0x7A). The payload hash
    // check fails before the signature is considered.
    arguments[i] = static_cast<char>(arguments[i] ^ 0x01);
    const auto result = verify(entries, "echo", true, arguments);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), "QUOR_TOLVANE_PAYLOAD_HASH_MISMATCH");
  }
}

TEST_F(Envelope, SkewWindowEdgesAndItsFloor) {
  // Both edges of the default window, 30'000 ms before and after now, are accepted, so the bound
  // is inclusive.
  for (std::int64_t offset : {-30'000, 30'000}) {
    testing::SignedRequest at_edge = request_;
    at_edge.issued_at = kNow + offset;
    EXPECT_TRUE(verify(signer_.sign(at_edge)).ok()) << offset;
  }
  RuntimeConfig config;
  config.envelope_max_clock_skew_ms = 500;  // floor: 1000
  // A separate state with its own clock needs node-1 and its key registered again, because key
  // material lives in the state, not in the signer.
  testing::StateFixture small(config, kNow);
  signer_.register_node(small.state(), "node-1", "t1", "owner1");
  // The 500 ms setting is raised to its 1000 ms floor: exactly 1000 ms old passes and 1001 ms old
  // is refused.
  for (const auto& [offset, ok] : {std::pair{1000, true}, std::pair{1001, false}}) {
    testing::SignedRequest r = request_;
    r.issued_at = kNow - offset;
    Metadata metadata;
    for (const auto& [k, v] : signer_.sign(r)) metadata[k] = v;
    const auto result = identity::verify_identity_envelope(small.ctx, &envelope_, "req-1", &target_, "echo",
                                                 r.arguments, metadata);
    EXPECT_EQ(result.ok(), ok) << offset;
  }
}

// Each case builds a fresh state with node-1 registered and works on copies of the request and
// envelope, so a setup cannot leak into later cases. An empty expected code means the request must
// pass.
TEST_F(Envelope, PrincipalAndKeyTrust) {
  struct Case {
    std::string name;
    std::function<void(RuntimeState&, testing::SignedRequest&, v1::Envelope&)> setup;
    std::string code;
    std::string message;
  };
  const std::string untrusted = "tolvane.public_key is not an active trusted key for this subject";
  const Case cases[] = {
      {"principal is another owner",
       [](auto&, auto&, v1::Envelope& e) { e.set_principal_id("owner2"); },
       "QUOR_TOLVANE_PRINCIPAL_MISMATCH", "envelope.principal_id must match subject owner"},
      {"empty principal skips the principal check",
       [](auto&, auto&, v1::Envelope& e) { e.set_principal_id(""); }, "", ""},
      {"upper-case algorithm names are Ed25519",
       [this](RuntimeState& s, auto&, auto&) {
         // Re-registering with "ED25519" still passes, so the registered algorithm name is matched
         // without regard to case.
         signer_.register_node(s, "node-1", "t1", "owner1", 1, "ED25519");
       },
       "", ""},
      {"subject without an owner",
       [](auto&, testing::SignedRequest& r, v1::Envelope& e) {
         // The URI is changed along with the subject so that both still agree and the refusal
         // comes from the owner mapping. A bot subject has no owner (see SubjectOwner below).
         e.set_principal_id("someone");
         r.subject = "tolvane:org:reg:bot.owner1";
         r.uri = "tolvane:///r/org/reg/bot.owner1/abilities/echo@1.0?tenant_id=t1";
       },
       "QUOR_TOLVANE_SUBJECT_MISMATCH",
       "subject_id must map to tolvane:<visibility>:reg:agent.<owner>"},
      {"no node of the owner in the tenant",
       [](RuntimeState& s, auto&, auto&) { s.control_plane->nodes.erase("node-1"); },
       "QUOR_TOLVANE_SUBJECT_KEY_UNREGISTERED",
       "subject has no registered trusted key material in tenant scope"},
      {"node of the owner in another tenant",
       [this](RuntimeState& s, auto&, auto&) {
         // node-1 now belongs to tenant t2, leaving owner1 with no node in t1.
         signer_.register_node(s, "node-1", "t2", "owner1");
       },
       "QUOR_TOLVANE_SUBJECT_KEY_UNREGISTERED",
       "subject has no registered trusted key material in tenant scope"},
      {"rotated key",
       [this](RuntimeState& s, auto&, auto&) {
         // Key state 2 instead of the default 1 makes the same key untrusted.
         signer_.register_node(s, "node-1", "t1", "owner1", 2);
       },
       "QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED", untrusted},
      {"key registered as P-256",
       [this](RuntimeState& s, auto&, auto&) {
         signer_.register_node(s, "node-1", "t1", "owner1", 1, "ecdsa-p256");
       },
       "QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED", untrusted},
      {"material of another version",
       [](RuntimeState& s, auto&, auto&) {
         // The stored material's version 2 no longer matches the node key's version 1, and that
         // alone makes the key untrusted.
         s.identity->subject_keys.with_entry("node-1",
                                   [](std::vector<SubjectKey>* m) { m->front().key_version = 2; });
       },
       "QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED", untrusted},
      {"node without material",
       [](RuntimeState& s, auto&, auto&) { s.identity->subject_keys.erase("node-1"); },
       "QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED", untrusted},
      {"key active on a second node of the owner",
       [this](RuntimeState& s, auto&, auto&) {
         // node-1 now holds another signer's key and node-2 holds signer_'s. The request still
         // passes, so a matching active key on any node of the owner in the tenant is enough.
         testing::EnvelopeSigner other;
         other.register_node(s, "node-1", "t1", "owner1");
         signer_.register_node(s, "node-2", "t1", "owner1");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    testing::StateFixture fx(RuntimeConfig{}, kNow);
    signer_.register_node(fx.state(), "node-1", "t1", "owner1");
    testing::SignedRequest r = request_;
    v1::Envelope e = envelope_;
    c.setup(fx.state(), r, e);
    Metadata metadata;
    for (const auto& [k, v] : signer_.sign(r)) metadata[k] = v;
    const auto result =
        identity::verify_identity_envelope(fx.ctx, &e, "req-1", &target_, "echo", r.arguments, metadata);
    if (c.code.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error->message();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error->code(), c.code) << c.name;
      EXPECT_EQ(result.error->message(), c.message) << c.name;
    }
  }
}

TEST_F(Envelope, TargetAndFunctionMustNameTheSignedAbility) {
  // The ability here is tools.list, which lets the cases compare dotted, underscored and
  // hyphenated function names.
  request_.uri = "tolvane:///r/org/reg/agent.owner1/abilities/tools.list@2?tenant_id=t1";
  struct Case {
    std::string ability;
    std::string function;
    bool with_target;
    std::string message;  // empty: passes
  };
  // Expected outcomes: "tools_list" is accepted for tools.list but "tools-list" is not, an empty
  // function name or empty target ability is not compared, and without a target even "anything"
  // passes.
  const Case cases[] = {
      {"", "tools_list", true, ""},
      {"tools.list", "tools.list", true, ""},
      {"tools.list", "", true, ""},
      {"", "tools-list", true, "function_name is inconsistent with resource_uri ability"},
      {"echo", "tools.list", true, "target.ability_name does not match resource_uri ability"},
      {"", "anything", false, ""},
  };
  for (const Case& c : cases) {
    target_.set_ability_name(c.ability);
    const auto result = verify(signer_.sign(request_), c.function, c.with_target);
    if (c.message.empty()) {
      EXPECT_TRUE(result.ok()) << c.function << ": " << result.error->message();
    } else {
      ASSERT_FALSE(result.ok()) << c.function;
      EXPECT_EQ(result.error->code(), "QUOR_TOLVANE_RESOURCE_TARGET_MISMATCH");
      EXPECT_EQ(result.error->message(), c.message);
    }
  }
}

// A request refused for its target leaves the nonce cache empty. The very same entries, nonce
// included, then pass once the target is corrected.
TEST_F(Envelope, RefusedRequestDoesNotSpendItsNonce) {
  const Entries entries = signer_.sign(request_);
  target_.set_ability_name("other");
  ASSERT_FALSE(verify(entries).ok());
  EXPECT_TRUE(fx_.state().identity->nonces.entries.empty());
  target_.set_ability_name("echo");
  EXPECT_TRUE(verify(entries).ok());
}

// Each field is written as its length, a colon and its bytes, with no separator between fields.
// For example, "ab" becomes "2:ab" and an empty field becomes "0:".
TEST(SigningText, LengthPrefixedFieldsInOrder) {
  EXPECT_EQ(canonical_signing_string({"1", "ab", "s", "t", "u", "5", "x", "h"}),
            "1:12:ab1:s1:t1:u1:51:x1:h");
  EXPECT_EQ(canonical_signing_string({"", "", "", "", "", "", "", ""}), "0:0:0:0:0:0:0:0:");
  EXPECT_EQ(default_envelope_version(), "1");
}

// A subject has an owner only with the exact lower-case "tolvane" prefix, any second segment (even
// empty), a literal "reg", and a fourth and last segment starting "agent.". Everything after
// "agent." is the owner, which may be empty or contain dots.
TEST(SubjectOwner, OnlyTheAgentFormHasAnOwner) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tolvane:org:reg:agent.owner1", "owner1"},
      {"tolvane::reg:agent.", ""},
      {"tolvane:pub:reg:agent.a.b", "a.b"},
      {"tolvane:org:reg:bot.owner1", std::nullopt},
      {"tolvane:org:REG:agent.owner1", std::nullopt},
      {"tolvane:org:reg:agent.owner1:x", std::nullopt},
      {"Tolvane:org:reg:agent.owner1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [subject, owner] : cases)
    EXPECT_EQ(subject_owner_from_id(subject), owner) << subject;
}

}  // namespace
}  // namespace quor::runtime::security
