/*
 * Tests the client SDK's call-context building, error wording, digest helpers, slugs and
 * publish-spec defaults. A local helper checks that request ids and generated callers carry a
 * version-4 UUID suffix. Every other result is compared as exact text.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/digests.h"
#include "domain/names.h"
#include "domain/publish_spec.h"
#include "infra/call_context.h"
#include "infra/errors.h"

namespace quor::sdk {
namespace {

// A lower-case hyphenated version-4 UUID.
bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 holds the version nibble and position 19 the variant, which must be 8, 9, a or b.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(CallContext, FillsTheEnvelopeOfOneCall) {
  auto envelope = build_sdk_call_context("sdk-list-nodes", "tenant-a", std::nullopt, std::nullopt);
  const std::string request_id = envelope.request_id();
  ASSERT_EQ(request_id.rfind("sdk-list-nodes-", 0), 0u);
  // The prefix "sdk-list-nodes-" is 15 characters long, so the UUID begins at index 15.
  EXPECT_TRUE(is_uuid_v4(request_id.substr(15))) << request_id;
  EXPECT_EQ(envelope.priority(), 3);
  EXPECT_EQ(envelope.tenant_id(), "tenant-a");
  // With no caller given, the principal is "client-sdk:" plus this call's request id.
  EXPECT_EQ(envelope.principal_id(), "client-sdk:" + request_id);
  EXPECT_TRUE(envelope.agent_id().empty() && envelope.trace_id().empty() &&
              envelope.span_id().empty() && envelope.idempotency_key().empty());
  EXPECT_FALSE(envelope.has_tolvane());
  EXPECT_EQ(envelope.deadline_unix_ms(), 0);
}

TEST(CallContext, PrincipalComesFromTheCallerOrTheClient) {
  SdkClient session_client = sdk_client_for_caller(nullptr, "spindrel-session-2");
  EXPECT_EQ(sdk_call_context(session_client, "x", "t").principal_id(), "spindrel-session-2");
  // Caller-supplied texts are trimmed. A blank principal falls back to the client's caller, and
  // the idempotency key keeps its trimmed form.
  EXPECT_EQ(sdk_call_context_as(session_client, "x", "t", "  key ", "   ").principal_id(),
            "spindrel-session-2");
  auto named = sdk_call_context_as(session_client, "x", "t", "  key ", " agent-7 ");
  EXPECT_EQ(named.principal_id(), "agent-7");
  EXPECT_EQ(named.idempotency_key(), "key");

  SdkClient fresh = new_sdk_client(nullptr);
  ASSERT_EQ(fresh.caller.rfind("client-sdk:", 0), 0u);
  EXPECT_TRUE(is_uuid_v4(fresh.caller.substr(11)));
  // A blank caller name gets a generated client-sdk: id instead.
  EXPECT_EQ(sdk_client_for_caller(nullptr, " ").caller.rfind("client-sdk:", 0), 0u);
}

TEST(Errors, WordsReplyErrorsAndMissingViews) {
  quor::v1::Error error;
  error.set_code("QUOR_VOICE_CALL_NOT_FOUND");
  error.set_message("no such call");
  // Errors read "<operation> failed: <message> (<code>)". A null error gives no text, and a
  // missing view yields a text naming the operation.
  EXPECT_EQ(sdk_error_text("get_voice_call", &error),
            "get_voice_call failed: no such call (QUOR_VOICE_CALL_NOT_FOUND)");
  EXPECT_EQ(sdk_error_text("get_voice_call", nullptr), std::nullopt);
  const int* absent = nullptr;
  EXPECT_EQ(require_call_view("get_voice_call", absent),
            "get_voice_call response missing call view");
  EXPECT_EQ(require_transport_session_view("x", absent),
            "x response missing transport session view");
  int view = 1;
  EXPECT_EQ(require_call_view("x", &view), std::nullopt);
}

TEST(Digests, TagsFingerprintsAndTaskIds) {
  EXPECT_EQ(sdk_sha256_tag(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The fingerprint hashes the fields joined by newlines, with the size printed in decimal, sign
  // included.
  EXPECT_EQ(sdk_package_fingerprint("p", "1.0.0", "d", "u", -5, "s"),
            sdk_sha256_tag("p\n1.0.0\nd\nu\n-5\ns"));
  // A blank or absent task id falls back to an id derived from the trimmed text, so " " with "abc"
  // and absent with "  abc " agree. A given id is trimmed, and with neither the result is empty.
  EXPECT_EQ(derive_a2a_task_id(" ", "abc"), "a2a-task-ba7816bf8f01cfea414140de");
  EXPECT_EQ(derive_a2a_task_id(std::nullopt, "  abc "), "a2a-task-ba7816bf8f01cfea414140de");
  EXPECT_EQ(derive_a2a_task_id(" task-1 ", "abc"), "task-1");
  EXPECT_EQ(derive_a2a_task_id(std::nullopt, std::nullopt), "");
}

TEST(Names, SlugKeepsAsciiWordCharacters) {
  // Only ASCII letters, digits, '-' and '_' survive; when none do, the slug is "node".
  EXPECT_EQ(slug_or_node("edge node #1"), "edgenode1");
  EXPECT_EQ(slug_or_node("A-b_C"), "A-b_C");
  EXPECT_EQ(slug_or_node("#!?\u00e9"), "node");
}

// A fresh spec copies its inputs and leaves the signature, tags, metadata and size empty. It
// starts at publisher key version 1.
TEST(PublishSpec, StartsEmptyWithKeyVersionOne) {
  auto spec = new_publish_package_spec("p", "c", "1.0.0", "d");
  EXPECT_EQ(spec.package_id, "p");
  EXPECT_EQ(spec.digest, "d");
  EXPECT_TRUE(spec.signature.empty() && spec.tags.empty() && spec.metadata.empty());
  EXPECT_EQ(spec.payload_size_bytes, 0);
  EXPECT_EQ(spec.publisher_key_version, 1u);
}

}  // namespace
}  // namespace quor::sdk
