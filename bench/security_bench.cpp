// Signed-envelope verification against a bare OpenSSL Ed25519 verify of the same signing text,
// and AES-256-GCM open of 1 KiB and 1 MiB payloads.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "runtime/security/crypto.h"
#include "runtime/security/envelope.h"
#include "security/envelope_signer.h"
#include "services/identity/envelope_verification.h"
#include "support/state_fixture.h"

namespace {

namespace security = quor::runtime::security;

// A fixed clock in milliseconds. It is used both as each request's issued time and as the
// fixture's clock, so the signed timestamps and the verifier's notion of now agree.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Every iteration verifies a request with its own nonce, as real traffic does; the requests are
// signed before timing starts.
constexpr std::int64_t kIterations = 20'000;

// One request signed kIterations times. Entry i of metadata, signing_texts and signatures comes
// from the same signature, so both verify benchmarks check the same bytes.
struct SignedSet {
  quor::testing::EnvelopeSigner signer;
  quor::testing::SignedRequest request;
  quor::v1::Envelope envelope;
  quor::v1::InvocationTarget target;
  std::vector<security::Metadata> metadata;
  std::vector<std::string> signing_texts;
  std::vector<std::string> signatures;

  SignedSet() {
    request.issued_at = kNow;
    envelope.set_request_id(request.request_id);
    envelope.set_tenant_id("t1");
    envelope.set_principal_id("owner1");
    target.set_ability_name("echo");
    // The canonical URI enters the signing text below; this assumes the check yields a value for
    // the signer's own URI and subject.
    const auto resource = security::check_resource_uri(request.uri, "t1", request.subject);
    for (std::int64_t i = 0; i < kIterations; ++i) {
      security::Metadata entries;
      for (const auto& [k, v] : signer.sign(request)) entries[k] = v;
      // This rebuilds the text that was signed from the signed metadata entries. If the field
      // order differs from the signer's, every bare verify fails.
      signing_texts.push_back(security::canonical_signing_string(
          {"1", request.request_id, request.subject, "t1", resource.value.canonical_uri,
           entries["tolvane.issued_at_unix_ms"], entries["tolvane.nonce"],
           entries["tolvane.payload_sha256"]}));
      // Dereferenced without a check: the signer's signature is assumed to decode.
      signatures.push_back(*security::base64url_decode(entries["tolvane.signature"]));
      metadata.push_back(std::move(entries));
    }
  }
};

// A function-local static is built on first use, before either timed loop, and both benchmarks
// share it.
SignedSet& signed_set() {
  static SignedSet set;
  return set;
}

void BM_EnvelopeVerify(benchmark::State& state) {
  SignedSet& set = signed_set();
  // A fresh state per run, so that every nonce is new to the cache.
  // A named configuration: g++ 12 at -O3 takes a temporary one for partly uninitialised.
  const quor::runtime::RuntimeConfig config;
  // With five repetitions, each run gets a new fixture while i restarts at zero, so metadata[0]
  // onwards is replayed against state that has not seen those nonces.
  quor::testing::StateFixture fx{config, kNow};
  // Registers the signer's key under the envelope's tenant and principal so that verification can
  // find it.
  set.signer.register_node(fx.state(), "node-1", "t1", "owner1");
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = quor::runtime::identity::verify_identity_envelope(fx.ctx, &set.envelope, set.request.request_id,
                                                     &set.target, "echo", set.request.arguments,
                                                     set.metadata[i++]);
    if (!result.ok()) state.SkipWithError(result.error->message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// Key import and context setup run inside the timed loop, so they count toward each iteration's
// cost.
void BM_BareEd25519Verify(benchmark::State& state) {
  SignedSet& set = signed_set();
  const std::string& key = set.signer.key().public_key;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = set.signing_texts[i];
    const std::string& sig = set.signatures[i++];
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // For Ed25519, OpenSSL takes no digest: it is passed as null, and the message goes through the
    // one-shot EVP_DigestVerify.
    EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr);
    const int ok =
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (ok != 1) state.SkipWithError("bare verify failed");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
  }
}

void BM_AesGcmOpen(benchmark::State& state) {
  // Key and nonce are drawn once; sealing happens before timing, so only opening is measured.
  const std::string key = *security::random_bytes(32);
  const std::string nonce = *security::random_bytes(12);
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  const security::AeadSealed sealed =
      security::aead_seal(security::AeadAlgorithm::kAes256Gcm, key, nonce, plain, "req-1");
  for (auto _ : state) {
    // The associated data must equal the one used for sealing, or the tag check fails.
    auto opened = security::aead_open(security::AeadAlgorithm::kAes256Gcm, key, nonce,
                                      sealed.ciphertext, sealed.tag, "req-1");
    if (opened.status != security::AeadStatus::kOk) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  // This reports plaintext throughput: payload size times the iterations actually run.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The fixed iteration count equals the number of prepared metadata entries, which keeps
// metadata[i++] in range.
BENCHMARK(BM_EnvelopeVerify)->Iterations(kIterations)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareEd25519Verify)
    ->Iterations(kIterations)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Payloads of 1 KiB and 1 MiB.
BENCHMARK(BM_AesGcmOpen)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
