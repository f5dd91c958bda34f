/*
 * Tests GetPayloadMeta and DeletePayload against one payload that SetUp stores for tenant-a. Both
 * calls report refusals as an error inside the reply rather than as a failed status. The tests
 * check that neither call changes the registry or the stored file when it refuses. They also check
 * that a delete removes both the record and the file, and succeeds only once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "payload_transfer/payload_fixture.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

class PayloadRecords : public PayloadTest {
 protected:
  // Stores 12 bytes for tenant-a. file() resolves the stored record's path, and the tests use it
  // to check or remove the file directly.
  void SetUp() override { ref_ = stored("tenant-a", "stored bytes"); }
  fs::path file() { return state().payload_transfer->payloads.get(ref_.uri())->file_path; }
  v1::PayloadRef ref_;
};

TEST_F(PayloadRecords, MetaAnswersTheStoredReference) {
  auto request = payload_request<v1::GetPayloadMetaRequest>("tenant-a", ref_.uri());
  request.mutable_envelope()->set_request_id("req-meta");
  const auto reply = meta(request);
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.header().request_id(), "req-meta");
  // Comparing serialized forms checks every field of the reference at once.
  EXPECT_EQ(reply.ref().SerializeAsString(), ref_.SerializeAsString());
}

struct LookupRefusal {
  const char* name;
  std::string tenant;
  std::string uri;  // "" for the stored payload's
  // A string error code, because these refusals come back inside the reply, not as a runtime
  // status.
  const char* code;
  const char* message;
  // Empty where no caller tenant was sent, and unused by the not-found cases.
  std::string caller_tenant;  // context of the scope error
};

// GetPayloadMeta and DeletePayload refuse alike: an error in the reply, nothing removed.
TEST_F(PayloadRecords, MetaAndDeleteRefuseUnknownAndForeignPayloads) {
  // The id alone, without the URI prefix, must not be accepted.
  const std::string id = ref_.uri().substr(std::string("quor://payloads/").size());
  for (const LookupRefusal& c : std::vector<LookupRefusal>{
           {"trailing_space", "tenant-a", ref_.uri() + " ", "QUOR_PAYLOAD_NOT_FOUND",
            "payload not found", ""},
           {"bare_id", "tenant-a", id, "QUOR_PAYLOAD_NOT_FOUND", "payload not found", ""},
           {"other_tenant", "tenant-b", "", "QUOR_FORBIDDEN_TENANT_SCOPE",
            "resource tenant scope mismatch", "tenant-b"},
           {"no_envelope", "", "", "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    // An empty uri in a case stands for the stored payload's own URI.
    const std::string uri = c.uri.empty() ? ref_.uri() : c.uri;
    const auto m = meta(payload_request<v1::GetPayloadMetaRequest>(c.tenant, uri));
    const auto d = remove(payload_request<v1::DeletePayloadRequest>(c.tenant, uri));
    // Both replies are held to the same code, message and context.
    for (const v1::Error& e : {m.error(), d.error()}) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.retryable());
      // A scope error names the payload's tenant and the caller's tenant in its context. A
      // not-found error carries no context.
      if (std::string(c.code) == "QUOR_FORBIDDEN_TENANT_SCOPE") {
        EXPECT_EQ(e.context().at("resource_tenant_id"), "tenant-a");
        EXPECT_EQ(e.context().at("caller_tenant_id"), c.caller_tenant);
      } else {
        EXPECT_TRUE(e.context().empty());
      }
    }
    // A refusal is still a completed call, and it must leave the record and its file as they were.
    EXPECT_FALSE(m.has_ref());
    EXPECT_FALSE(d.deleted());
    EXPECT_EQ(m.header().status(), "completed");
    EXPECT_TRUE(state().payload_transfer->payloads.contains(ref_.uri()));
    EXPECT_TRUE(fs::exists(file()));
  }
}

TEST_F(PayloadRecords, DeleteRemovesTheRecordAndItsFileOnce) {
  const fs::path path = file();
  const auto request = payload_request<v1::DeletePayloadRequest>("tenant-a", ref_.uri());
  const auto first = remove(request);
  EXPECT_TRUE(first.deleted());
  EXPECT_FALSE(first.has_error());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(state().payload_transfer->payloads.contains(ref_.uri()));

  // Repeating the same request finds nothing: the first delete removed the record, so both delete
  // and meta now report not found.
  const auto second = remove(request);
  EXPECT_FALSE(second.deleted());
  EXPECT_EQ(second.error().code(), "QUOR_PAYLOAD_NOT_FOUND");
  EXPECT_EQ(meta(payload_request<v1::GetPayloadMetaRequest>("tenant-a", ref_.uri())).error().code(),
            "QUOR_PAYLOAD_NOT_FOUND");
}

TEST_F(PayloadRecords, DeleteOfAPayloadWhoseFileIsGoneStillRemovesTheRecord) {
  // The file is gone before the delete, yet the record is still removed and the reply reports no
  // error.
  fs::remove(file());
  const auto reply = remove(payload_request<v1::DeletePayloadRequest>("tenant-a", ref_.uri()));
  EXPECT_TRUE(reply.deleted());
  EXPECT_FALSE(reply.has_error());
  EXPECT_TRUE(state().payload_transfer->payloads.empty());
}

}  // namespace
}  // namespace quor::testing
