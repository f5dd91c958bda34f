// Session-key payload encryption: the EncryptedPayload codec, round trips under both ciphers,
// and every refusal of decryption and encryption in its order of checks.

#include "runtime/security/payload_crypto.h"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/security/crypto.h"
#include "runtime/security/encrypted_payload.h"
#include "services/identity/identity_state.h"
#include "services/identity/session_keys.h"
#include "support/state_fixture.h"

namespace quor::runtime::security {
namespace {

// Exercises session-key payload encryption end to end. First, the EncryptedPayload wire codec is
// checked byte for byte and against malformed input. Then the PayloadCrypto fixture seeds one
// session key into the identity state and drives decrypt_request_payload and
// encrypt_response_payload through plain passthrough, sealed round trips and every refusal. The
// fixture's sealed helper builds request payloads by hand and keeps each sealed part, so a case
// can re-encode them with one part altered. kCryptoNow is the fixture clock in Unix milliseconds,
// against which key expiry is judged.
constexpr std::int64_t kCryptoNow = 1'700'000'000'000;

// A default payload does not encode to an empty string: some fields are written even when zero or
// empty, while the empty optional ones are dropped.
TEST(EncryptedPayloadCodec, EncodesFieldsInOrderAndOmitsEmptyOptionalOnes) {
  EXPECT_EQ(encode_encrypted_payload({}), std::string("\x08\x00\x1a\x00", 4));
  // Aggregate order is algorithm, key_id, nonce, ciphertext, auth tag, aad, the same order the
  // fixture's sealed helper uses.
  EncryptedPayload full{2, "k", "nnnnnnnnnnnn", "c", "t", "a"};
  const std::string bytes = encode_encrypted_payload(full);
  EXPECT_EQ(bytes, std::string("\x08\x02\x12\x01k\x1a\x0cnnnnnnnnnnnn\x22\x01"
                               "c\x2a\x01t\x32\x01"
                               "a"));
  // ASSERT stops the test on a decode failure, so the dereferences below never run on an empty
  // result.
  const auto decoded = decode_encrypted_payload(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->algorithm(), 2);
  EXPECT_EQ(decoded->key_id(), "k");
  EXPECT_EQ(decoded->aad(), "a");
  // A negative algorithm must come back unchanged, so the codec keeps the full signed value.
  EncryptedPayload negative;
  negative.algorithm = -1;
  EXPECT_EQ(decode_encrypted_payload(encode_encrypted_payload(negative))->algorithm(), -1);
}

TEST(EncryptedPayloadCodec, DecodesByProtobufRules) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  // Accepted inputs show that field order is free, a repeated field keeps its last value, and
  // unknown fields of every wire type, groups included, are skipped. Rejected inputs cover a known
  // field with the wrong wire type, truncation, an over-long varint, a non-UTF-8 key_id, field
  // number 0, unbalanced groups and wire type 7.
  const Case cases[] = {
      {"empty message", "", true},
      {"fields out of order, last wins", "\x32\x01x\x08\x01\x32\x01y"s, true},
      {"unknown varint, fixed64, fixed32, bytes and group skipped",
       "\x38\x05\x41"
       "12345678\x4d"
       "1234\x52\x02zz\x5b\x08\x01\x5c"s,
       true},
      {"known field with another wire type", "\x0a\x01x"s, false},
      {"bytes field as varint", "\x18\x01"s, false},
      {"truncated length", "\x1a\x05xx"s, false},
      {"truncated varint", "\x08\x80"s, false},
      {"varint of eleven bytes", "\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, false},
      {"key_id not UTF-8", "\x12\x02\xc3\x28"s, false},
      {"field number 0", "\x00\x00"s, false},
      {"end group without start", "\x5c"s, false},
      {"group closed by another field", "\x5b\x64"s, false},
      {"wire type 7", "\x3f"s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_encrypted_payload(c.bytes).has_value(), c.ok) << c.name;
  }
  // In the last-wins case, aad appears twice and the later value survives.
  EXPECT_EQ(decode_encrypted_payload("\x32\x01x\x08\x01\x32\x01y"s)->aad(), "y");
}

// Fixture with a fresh state, a random 32-byte key stored as k1 that stays valid for one minute
// past kCryptoNow, and an envelope whose request id req-42 is the aad that sealed payloads carry.
class PayloadCrypto : public ::testing::Test {
 protected:
  // Members are built in declaration order, so fx_ exists before key_ draws its random bytes and
  // before store writes into fx_'s state.
  PayloadCrypto() : fx_(RuntimeConfig{}, kCryptoNow), key_(*random_bytes(32)) {
    store("k1", key_, kCryptoNow + 60'000);
    envelope_.set_request_id("req-42");
  }

  // insert_or_assign lets a test add keys such as expired or short under their own ids, or replace
  // one already stored.
  void store(const std::string& id, const std::string& material, std::int64_t expires) {
    SessionKey record;
    record.session_key_id = id;
    record.key_material = material;
    record.expires_at_unix_ms = expires;
    fx_.state().identity->session_keys.insert_or_assign(id, record);
  }

  // In these tests, encryption 0 means plaintext, 1 pairs with AES-256-GCM and 2 with
  // ChaCha20-Poly1305.
  v1::ContentEnvelope content(std::int32_t encryption, const std::string& key_id = "k1") {
    v1::ContentEnvelope c;
    c.set_encryption(encryption);
    c.set_key_id(key_id);
    return c;
  }

  // A request payload sealed by hand, so each field can be varied.
  std::string sealed(AeadAlgorithm alg, std::int32_t algorithm_field, const std::string& plain,
                     std::string key_id = "quor://keys/session/k1", std::string nonce = "",
                     std::string aad = "req-42") {
    // An empty nonce argument draws a fresh random 12-byte nonce.
    if (nonce.empty()) nonce = *random_bytes(12);
    // Each sealed part is kept in a member, so a case can alter one part, such as a ciphertext bit
    // or the aad, and re-encode the rest unchanged.
    nonce_ = nonce;
    // The seal always uses key_, whatever key id the payload will name, so payloads with
    // mismatched ids still carry a properly sealed body.
    const AeadSealed s = aead_seal(alg, key_, nonce_, plain, aad);
    ciphertext_ = s.ciphertext;
    tag_ = s.tag;
    aad_ = aad;
    key_id_ = key_id;
    // algorithm_field is written as given and is independent of alg, which lets tests put 0 or a
    // mismatching number in the payload.
    return encode_encrypted_payload({algorithm_field, key_id_, nonce_, ciphertext_, tag_, aad_});
  }

  testing::StateFixture fx_;
  std::string key_;
  v1::Envelope envelope_;
  // These hold the parts of the most recent sealed call and are overwritten by each new call.
  std::string nonce_, ciphertext_, tag_, aad_, key_id_;
};

// Both a missing content envelope and encryption 0 pass payload and content type through
// unchanged, even with no request envelope and a key id that names no stored key.
TEST_F(PayloadCrypto, PlainRequestsAndRepliesPassUntouched) {
  const v1::ContentEnvelope plain = content(0, "whatever");
  // The cast gives the braced list a single pointer type, so nullptr and &plain can form one
  // initializer_list.
  for (const v1::ContentEnvelope* c : {static_cast<const v1::ContentEnvelope*>(nullptr), &plain}) {
    const auto opened =
        decrypt_request_payload(identity::session_key_lookup(fx_.ctx), "raw bytes", nullptr, c);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value, "raw bytes");
    const auto reply = encrypt_response_payload(identity::session_key_lookup(fx_.ctx), "out",
                                                nullptr, c, "application/json");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value.payload, "out");
    EXPECT_EQ(reply.value.content_type, "application/json");
  }
}

// For each cipher, a sealed response is decoded and then opened by decrypt_request_payload under
// the same content and envelope, so both directions share one format.
TEST_F(PayloadCrypto, SealedRepliesOpenAsRequestsUnderBothCiphers) {
  for (std::int32_t algorithm : {1, 2}) {
    const v1::ContentEnvelope c = content(algorithm, "quor://keys/session/k1");
    // The request id has surrounding whitespace, yet the aad asserted below is req-42, so the id
    // is trimmed before it becomes the aad.
    envelope_.set_request_id("  req-42\t");
    const auto first = encrypt_response_payload(identity::session_key_lookup(fx_.ctx),
                                                "result bytes", &envelope_, &c, "x/y");
    ASSERT_TRUE(first.ok()) << first.error->message();
    EXPECT_EQ(first.value.content_type, "application/x-quor-encrypted");
    const auto decoded = decode_encrypted_payload(first.value.payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->algorithm(), algorithm);
    EXPECT_EQ(decoded->key_id(), "quor://keys/session/k1");
    EXPECT_EQ(decoded->aad(), "req-42");
    EXPECT_EQ(decoded->nonce().size(), 12u);
    EXPECT_EQ(decoded->auth_tag().size(), 16u);

    const auto opened = decrypt_request_payload(identity::session_key_lookup(fx_.ctx),
                                                first.value.payload, &envelope_, &c);
    ASSERT_TRUE(opened.ok()) << opened.error->message();
    EXPECT_EQ(opened.value, "result bytes");

    // Sealing the same bytes a second time yields a different nonce and ciphertext, so each call
    // draws its own nonce.
    const auto second = encrypt_response_payload(identity::session_key_lookup(fx_.ctx),
                                                 "result bytes", &envelope_, &c, "x/y");
    const auto other = decode_encrypted_payload(second.value.payload);
    EXPECT_NE(other->nonce(), decoded->nonce());
    EXPECT_NE(other->ciphertext(), decoded->ciphertext());

    // An empty plaintext still seals: the ciphertext is empty, the 16-byte tag is present, and the
    // payload opens back to an empty string.
    const auto empty =
        encrypt_response_payload(identity::session_key_lookup(fx_.ctx), "", &envelope_, &c, "x/y");
    ASSERT_TRUE(empty.ok());
    // The size check below works out to 2 + 24 + 14 + 18 + 8 = 66 bytes: the 22-character key id,
    // 12-byte nonce, 16-byte tag and 6-byte aad each add two bytes of framing, plus two bytes for
    // the algorithm.
    EXPECT_TRUE(decode_encrypted_payload(empty.value.payload)->ciphertext().empty());
    // Fields 1, 2, 3, 5 and 6 only: no empty field 4 was written.
    EXPECT_EQ(empty.value.payload.size(), 2 + (2 + std::string("quor://keys/session/k1").size()) +
                                              (2 + 12) + (2 + 16) + (2 + 6));
    EXPECT_EQ(decode_encrypted_payload(empty.value.payload)->auth_tag().size(), 16u);
    EXPECT_EQ(decrypt_request_payload(identity::session_key_lookup(fx_.ctx), empty.value.payload,
                                      &envelope_, &c)
                  .value,
              "");
  }
}

// A payload algorithm of 0 defers to the content envelope's algorithm, and an empty payload key id
// does not block opening.
TEST_F(PayloadCrypto, PayloadAlgorithmZeroAndATagInsideTheCiphertextStillOpen) {
  const v1::ContentEnvelope c = content(2);
  const std::string payload = sealed(AeadAlgorithm::kChaCha20Poly1305, 0, "data", "");
  const auto opened =
      decrypt_request_payload(identity::session_key_lookup(fx_.ctx), payload, &envelope_, &c);
  ASSERT_TRUE(opened.ok()) << opened.error->message();
  EXPECT_EQ(opened.value, "data");
  // The tag is the last 16 bytes of ciphertext followed by auth_tag.
  const std::string joined = ciphertext_ + tag_;
  // ChaCha20-Poly1305 ciphertext is as long as its plaintext, so joined is 4 + 16 = 20 bytes.
  // Splitting at 10 puts the 4 ciphertext bytes and 6 tag bytes in the ciphertext field and the
  // last 10 tag bytes in auth_tag. The payload still opens, which shows the two fields are
  // rejoined before the tag is checked.
  const std::string split =
      encode_encrypted_payload({2, "k1", nonce_, std::string_view(joined).substr(0, 10),
                                std::string_view(joined).substr(10), aad_});
  EXPECT_EQ(
      decrypt_request_payload(identity::session_key_lookup(fx_.ctx), split, &envelope_, &c).value,
      "data");
}

// Expected failure: a label for test output plus the exact error code and message.
struct Refusal {
  std::string name;
  std::string code;
  std::string message;
};

// Each case starts from content(1) with key id k1 and a copy of the req-42 envelope. It changes
// just enough to fail one check while passing every earlier one, so the list order is the order
// the checks run.
TEST_F(PayloadCrypto, DecryptionRefusalsInTheirOrder) {
  using Build = std::function<std::string(v1::ContentEnvelope&, v1::Envelope&)>;
  // The expired key ends exactly at kCryptoNow, so expiry equal to now already counts as expired.
  // The short key holds 31 bytes and is still live for one more millisecond.
  store("expired", key_, kCryptoNow);
  store("short", key_.substr(1), kCryptoNow + 1);
  // These bytes fail decoding (the codec test rejects them as a known field with another wire
  // type). The early cases return them to show their checks run before decoding.
  const std::string garbage = "\x0a\x01x";
  const std::vector<std::pair<Refusal, Build>> cases = {
      {{"no key id", "QUOR_SESSION_KEY_REQUIRED",
        "encrypted request requires content_envelope.key_id"},
       [&](auto& c, auto&) {
         // A cleared content key id is refused before the request id or the payload are looked at.
         c.set_key_id("");
         return garbage;
       }},
      {{"blank request id", "QUOR_REQUEST_ID_REQUIRED",
        "request_id is required in envelope for encrypted request"},
       [&](auto&, auto& e) {
         // A space, a tab and a no-break space together count as blank, so the blank test covers
         // that Unicode space too.
         e.set_request_id(" \t\u00a0");
         return garbage;
       }},
      {{"undecodable", "QUOR_ENCRYPTED_PAYLOAD_INVALID", "failed to decode encrypted payload"},
       [&](auto&, auto&) { return garbage; }},
      {{"algorithm differs", "QUOR_ENCRYPTION_MISMATCH",
        "content encryption algorithm does not match payload"},
       [&](auto&, auto&) { return sealed(AeadAlgorithm::kAes256Gcm, 2, "p"); }},
      {{"key differs", "QUOR_SESSION_KEY_MISMATCH", "content key and payload key do not match"},
       [&](auto&, auto&) {
         // Content names k1 and the payload names k2 under the same prefix. Elsewhere a prefixed
         // payload id matches the plain content id k1, so ids are compared after normalisation.
         return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "quor://keys/session/k2");
       }},
      {{"11-byte nonce before an unknown key", "QUOR_ENCRYPTED_PAYLOAD_INVALID",
        "nonce must be 12 bytes"},
       [&](auto& c, auto&) {
         // The content names a missing key, yet the 11-byte nonce is reported, so nonce length is
         // checked before the key lookup.
         c.set_key_id("nope");
         return encode_encrypted_payload({1, "", "12345678901", "c", "t", "req-42"});
       }},
      {{"unknown key", "QUOR_SESSION_KEY_NOT_FOUND", "session key not found"},
       [&](auto& c, auto&) {
         c.set_key_id("nope");
         // With an empty payload key id, the content's key id is looked up, and it names no stored
         // key.
         return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "");
       }},
      {{"key at its expiry", "QUOR_SESSION_KEY_EXPIRED", "session key expired"},
       [&](auto& c, auto&) {
         c.set_key_id("expired");
         return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "");
       }},
      {{"31-byte key material", "QUOR_SESSION_KEY_INVALID", "session key material is invalid"},
       [&](auto& c, auto&) {
         // The material is one byte short of 32; this is reported only after the key is found and
         // not expired.
         c.set_key_id("short");
         return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "");
       }},
      {{"empty aad", "QUOR_ENCRYPTED_PAYLOAD_INVALID", "aad must be non-empty"},
       [&](auto&, auto&) { return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "", "", ""); }},
      {{"aad with a trailing space", "QUOR_ENCRYPTION_MISMATCH",
        "content aad does not match payload"},
       [&](auto&, auto& e) {
         // The envelope id is trimmed to req-42 while the payload aad keeps its trailing space, so
         // the two differ.
         e.set_request_id("req-42 ");
         return sealed(AeadAlgorithm::kAes256Gcm, 1, "p", "", "", "req-42 ");
       }},
      {{"unknown algorithm after the key and aad checks", "QUOR_ENCRYPTION_UNSUPPORTED",
        "unsupported encryption algorithm"},
       [&](auto& c, auto&) {
         // Payload algorithm 0 defers to the content's 3, which passes the match, key and aad
         // checks and then fails as unsupported.
         c.set_encryption(3);
         return sealed(AeadAlgorithm::kAes256Gcm, 0, "p");
       }},
      {{"tampered AES ciphertext", "QUOR_DECRYPTION_ERROR", "AES-GCM decryption failed"},
       [&](auto&, auto&) {
         // Flipping one bit of the first ciphertext byte leaves every field well-formed, so only
         // authentication fails.
         sealed(AeadAlgorithm::kAes256Gcm, 1, "plain");
         ciphertext_[0] = static_cast<char>(ciphertext_[0] ^ 1);
         return encode_encrypted_payload({1, key_id_, nonce_, ciphertext_, tag_, aad_});
       }},
      {{"ChaCha payload sealed with another request id", "QUOR_DECRYPTION_ERROR",
        "ChaCha20-Poly1305 decryption failed"},
       [&](auto& c, auto&) {
         c.set_encryption(2);
         // The payload is sealed under aad req-41 but encoded with req-42, which matches the
         // envelope. The aad check passes and only tag verification catches the difference.
         sealed(AeadAlgorithm::kChaCha20Poly1305, 2, "plain", "k1", "", "req-41");
         return encode_encrypted_payload({2, key_id_, nonce_, ciphertext_, tag_, "req-42"});
       }},
      {{"tag shorter than 16 bytes in all", "QUOR_DECRYPTION_ERROR", "AES-GCM decryption failed"},
       [&](auto&, auto&) {
         // An empty ciphertext and a five-byte tag give fewer than 16 tag bytes in all. The
         // payload still reaches the cipher and is reported as a decryption failure, not a format
         // error.
         return encode_encrypted_payload({1, "", std::string(12, 'n'), "", "short", "req-42"});
       }},
  };
  for (const auto& [refusal, build] : cases) {
    v1::ContentEnvelope c = content(1);
    // The envelope is copied so one case's edits cannot leak into the next.
    v1::Envelope e = envelope_;
    const std::string payload = build(c, e);
    const auto result =
        decrypt_request_payload(identity::session_key_lookup(fx_.ctx), payload, &e, &c);
    ASSERT_FALSE(result.ok()) << refusal.name;
    EXPECT_EQ(result.error->code(), refusal.code) << refusal.name;
    EXPECT_EQ(result.error->message(), refusal.message) << refusal.name;
    EXPECT_FALSE(result.error->retryable());
  }
  // Without any envelope the request-id check fails first, ahead of decoding the undecodable
  // payload.
  const v1::ContentEnvelope c = content(1);
  const auto no_envelope =
      decrypt_request_payload(identity::session_key_lookup(fx_.ctx), garbage, nullptr, &c);
  EXPECT_EQ(no_envelope.error->code(), "QUOR_REQUEST_ID_REQUIRED");
}

// Encryption checks key id, then request id, then key lookup, then algorithm. The unknown-key case
// uses algorithm 3 yet reports the missing key, and 3 is reported as unsupported only once k1 is
// found.
TEST_F(PayloadCrypto, EncryptionRefusalsInTheirOrder) {
  struct Case {
    Refusal refusal;
    v1::ContentEnvelope content;
    bool with_envelope;
  };
  const Case cases[] = {
      {{"no key id", "QUOR_SESSION_KEY_REQUIRED",
        "encrypted response requires content_envelope.key_id"},
       content(1, ""),
       true},
      {{"no request id", "QUOR_REQUEST_ID_REQUIRED",
        "request_id is required in envelope for encrypted response"},
       content(1, "nope"),
       false},
      {{"unknown key", "QUOR_SESSION_KEY_NOT_FOUND", "session key not found"},
       content(3, "nope"),
       true},
      {{"unknown algorithm", "QUOR_ENCRYPTION_UNSUPPORTED", "unsupported encryption algorithm"},
       content(3, "k1"),
       true},
  };
  for (const Case& c : cases) {
    const auto result =
        encrypt_response_payload(identity::session_key_lookup(fx_.ctx), "p",
                                 c.with_envelope ? &envelope_ : nullptr, &c.content, "t");
    ASSERT_FALSE(result.ok()) << c.refusal.name;
    EXPECT_EQ(result.error->code(), c.refusal.code) << c.refusal.name;
    EXPECT_EQ(result.error->message(), c.refusal.message) << c.refusal.name;
  }
}

// Only a final segment after a slash is taken. A trailing slash leaves the id unchanged, and an
// empty id stays empty.
TEST(KeyIds, NormalisationTakesTheLastNonEmptySegment) {
  EXPECT_EQ(normalize_key_id("quor://keys/session/k1"), "k1");
  EXPECT_EQ(normalize_key_id("k1"), "k1");
  EXPECT_EQ(normalize_key_id("a/"), "a/");
  EXPECT_EQ(normalize_key_id(""), "");
}

}  // namespace
}  // namespace quor::runtime::security
