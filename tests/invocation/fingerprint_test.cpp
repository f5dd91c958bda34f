// The request fingerprint texts: order-independent, signing entries left out, every part kept.

#include "services/invocation/fingerprint.h"

#include <gtest/gtest.h>

#include "quor/v1/invoke.pb.h"

namespace quor::runtime::invocation {
namespace {

// Parts are joined with '|' in a fixed order; an unset field still leaves its empty slot, as in
// "cam||-1", so later parts keep their place, and required tags come out sorted and comma-joined
// whatever order they were added in.
TEST(Fingerprint, TargetSortsItsTags) {
  v1::InvocationTarget target;
  target.set_strategy(2);
  target.set_node_id("n1");
  target.set_ability_name("cam");
  target.set_min_trust_level(-1);
  target.add_required_tags("b");
  target.add_required_tags("a");
  EXPECT_EQ(target_fingerprint(&target), "2|n1|cam||-1|a,b");
  // A null target gives empty text, not a text of empty slots.
  EXPECT_EQ(target_fingerprint(nullptr), "");
}

// Two maps with the same plain entries but different signing entries must give one text: keys
// sorted, each written key=value, joined by '&'.
TEST(Fingerprint, MetadataIsSortedAndIgnoresSigningEntries) {
  MetadataMap one, two;
  one["b"] = "2";
  one["a"] = "1";
  one["tolvane.nonce"] = "n1";
  two["tolvane.nonce"] = "n2";
  two["tolvane.signature"] = "s";
  two["a"] = "1";
  two["b"] = "2";
  EXPECT_EQ(metadata_fingerprint(one), "a=1&b=2");
  EXPECT_EQ(metadata_fingerprint(one), metadata_fingerprint(two));
  MetadataMap only_signing;
  only_signing["tolvane.issued_at_unix_ms"] = "1";
  // A map holding only a signing entry gives empty text.
  EXPECT_EQ(metadata_fingerprint(only_signing), "");
}

TEST(Fingerprint, PayloadRefAndContentEnvelopeKeepEveryField) {
  v1::PayloadRef ref;
  ref.set_uri("quor://p/1");
  ref.set_size_bytes(7);
  EXPECT_EQ(payload_ref_fingerprint(&ref), "quor://p/1||7|0||");

  v1::ContentEnvelope content;
  content.set_content_type("video/mp4");
  content.set_encryption(1);
  // Zero numeric fields still print as 0; the last three parts are codec, duration and frame rate,
  // printed without trailing zeros, so 12.0 becomes "12".
  EXPECT_EQ(content_envelope_fingerprint(&content), "video/mp4|||1||0|0|0|0||0|0");
  content.mutable_meta()->set_frame_rate(29.97);
  content.mutable_meta()->set_duration_sec(12.0);
  content.mutable_meta()->set_codec("h264");
  EXPECT_EQ(content_envelope_fingerprint(&content), "video/mp4|||1||0|0|0|0|h264|12|29.97");

  (*ref.mutable_labels())["z"] = "1";
  (*ref.mutable_labels())["tolvane.nonce"] = "kept";
  // Payload labels are sorted like metadata but not filtered: a "tolvane.nonce" label stays in the
  // text.
  EXPECT_EQ(payload_ref_fingerprint(&ref), "quor://p/1||7|0||tolvane.nonce=kept&z=1");
}

TEST(Fingerprint, InvokeFingerprintChangesWithEveryPartButTheEnvelopeAndSignature) {
  v1::InvokeRequest base;
  base.mutable_envelope()->set_tenant_id("acme");
  base.set_function_name("shoot");
  base.set_arguments("{}");
  (*base.mutable_metadata())["tolvane.nonce"] = "n1";
  const std::string fp = invoke_fingerprint(base);
  EXPECT_EQ(fp.size(), 3u + 64u);
  EXPECT_EQ(fp.rfind("v2:", 0), 0u);

  v1::InvokeRequest same = base;
  same.mutable_envelope()->set_request_id("req-other");
  (*same.mutable_metadata())["tolvane.nonce"] = "n2";
  // A different envelope request id and a different signing nonce leave the fingerprint unchanged.
  EXPECT_EQ(invoke_fingerprint(same), fp);

  // Seven copies of the base each change one part; every copy must fingerprint differently, and
  // streaming i names the copy that failed.
  std::vector<v1::InvokeRequest> changed(7, base);
  changed[0].set_arguments("{ }");
  changed[1].set_content_type("text/plain");
  changed[2].set_function_name("zoom");
  changed[3].set_timeout_seconds(5);
  changed[4].mutable_target()->set_node_id("n1");
  (*changed[5].mutable_metadata())["x"] = "1";
  changed[6].mutable_content_envelope()->set_key_id("k");
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(invoke_fingerprint(changed[i]), fp) << i;
  }
}

}  // namespace
}  // namespace quor::runtime::invocation
