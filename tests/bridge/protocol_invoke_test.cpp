/*
 * Checks three steps of a protocol invoke against a small catalog: finding the catalog entry named
 * by a request, turning the entry and request into a raw call of the entry's shape, and stamping
 * the entry's texts onto an answer. Requests are parsed from JSON text with the records reader
 * first, so the results are read through the same record accessors the code itself uses.
 */
#include "protocol/protocol_invoke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/request_reader.h"
#include "records/request_records.h"

namespace quor::bridge::protocol {
namespace {

// One entry per supported shape, plus one with the shape "duplex", which no raw call shape
// matches.
const std::vector<ProtocolCatalogEntry> kCatalog = {
    {"Voice", "GetCall", "/quor.v1.Voice/GetCall", "unary", "voice.proto"},
    {"Voice", "WatchCallEvents", "/quor.v1.Voice/WatchCallEvents", "server_stream", "voice.proto"},
    {"PayloadTransfer", "UploadPayload", "/quor.v1.PayloadTransfer/UploadPayload", "client_stream",
     "transfer.proto"},
    {"Stream", "OpenSession", "/quor.v1.Stream/OpenSession", "bidi_stream", "stream.proto"},
    {"Odd", "Shape", "/quor.v1.Odd/Shape", "duplex", "odd.proto"},
};

// A failed parse is reported through EXPECT, yet value() is still read, so each case text must be
// a valid protocol invoke request.
records::Record request(const std::string& text) {
  auto parsed = records::parse_record(records::kProtocolInvokeRequest, text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.value();
}

// A non-blank path alone decides the entry, even when a service such as "Nope" is also given, and
// it is trimmed first. A blank path counts as absent, so service and rpc are then both required,
// and the service is matched case-sensitively ("voice" is not "Voice").
TEST(ProtocolInvoke, ResolvesByPathAloneElseByServiceAndRpc) {
  struct Case {
    std::string request;
    std::string path_or_error;
  };
  const std::vector<Case> cases = {
      {R"({"service":"Voice","rpc":"GetCall"})", "/quor.v1.Voice/GetCall"},
      {R"({"path":"  /quor.v1.Voice/WatchCallEvents ","service":"Nope"})",
       "/quor.v1.Voice/WatchCallEvents"},
      {R"({"path":" /quor.v1.Voice/Missing "})",
       "protocol path not found in catalog: /quor.v1.Voice/Missing"},
      {R"({"path":"   ","rpc":"GetCall"})", "service or path is required"},
      {R"({"service":"Voice"})", "rpc or path is required"},
      {R"({"service":"voice","rpc":"GetCall"})",
       "protocol rpc not found in catalog: voice.GetCall"},
  };
  for (const auto& c : cases) {
    auto entry = resolve_catalog_entry(kCatalog, request(c.request));
    // Each case expects either the resolved path or the error text, so a single string column
    // covers both outcomes.
    EXPECT_EQ(entry.ok() ? entry.value().path : entry.error(), c.path_or_error) << c.request;
  }
}

// The raw request's path comes from the catalog entry, not the caller, and each shape keeps only
// its own limits.
TEST(ProtocolInvoke, EachShapeBuildsItsRawRequestAtTheEntrysPath) {
  // The caller's "x" path and max_chunks are both dropped for a unary call; request_base64
  // defaults to empty.
  auto unary = plan_raw_call(kCatalog[0], request(R"({"path":"x","max_chunks":3})"));
  ASSERT_TRUE(unary.ok());
  EXPECT_EQ(unary.value().shape, RawShape::unary);
  EXPECT_EQ(unary.value().request.text("path"), "/quor.v1.Voice/GetCall");
  EXPECT_EQ(unary.value().request.text("request_base64"), "");
  EXPECT_FALSE(unary.value().request.has("max_chunks"));
  EXPECT_FALSE(unary.value().request.has("timeout_ms"));

  auto server = plan_raw_call(kCatalog[1], request(R"({"max_chunks":3,"timeout_ms":9})"));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.value().request.unsigned_int("max_chunks"), 3u);
  EXPECT_EQ(server.value().request.unsigned_int("timeout_ms"), 9u);

  using Chunks = std::vector<std::string>;
  struct ChunkCase {
    std::string request;
    Chunks chunks;
  };
  // A request_chunks_base64 list, even an empty one, replaces request_base64 completely; without
  // that list, request_base64 becomes a list of one chunk, and with neither key present the list
  // is empty.
  const std::vector<ChunkCase> chunk_cases = {
      {R"({"request_base64":"AA=="})", {"AA=="}},
      {R"({})", {}},
      {R"({"request_base64":"AA==","request_chunks_base64":["AQ==","Ag=="]})", {"AQ==", "Ag=="}},
      {R"({"request_base64":"AA==","request_chunks_base64":[]})", {}},
  };
  for (const auto& c : chunk_cases) {
    auto client = plan_raw_call(kCatalog[2], request(c.request));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.value().shape, RawShape::client_stream);
    EXPECT_EQ(client.value().request.text_list("request_chunks_base64"), c.chunks) << c.request;
  }

  auto bidi = plan_raw_call(kCatalog[3], request(R"({"max_response_chunks":2,"max_chunks":7})"));
  ASSERT_TRUE(bidi.ok());
  EXPECT_EQ(bidi.value().shape, RawShape::bidi_stream);
  // The bidi call keeps max_response_chunks as given.
  EXPECT_EQ(bidi.value().request.unsigned_int("max_response_chunks"), 2u);

  auto odd = plan_raw_call(kCatalog[4], request("{}"));
  ASSERT_FALSE(odd.ok());
  // A shape that matches no raw call shape is refused, and the error names it.
  EXPECT_EQ(odd.error(), "unsupported rpc shape in catalog: duplex");
}

// The answer's path "/other" gives way to the entry's path, service, rpc, shape and proto, while
// the keys the entry has nothing for, ok and response_bytes, stay as they were.
TEST(ProtocolInvoke, TheEntrysTextsReplaceTheAnswersKeys) {
  nlohmann::json answer = annotate_with_catalog_entry(
      {{"ok", true}, {"path", "/other"}, {"response_bytes", 0}}, kCatalog[0]);
  // nlohmann::json keeps an object's keys sorted by default, so the dump's key order is fixed and
  // the whole text can be compared.
  EXPECT_EQ(answer.dump(),
            R"({"ok":true,"path":"/quor.v1.Voice/GetCall","proto":"voice.proto",)"
            R"("response_bytes":0,"rpc":"GetCall","service":"Voice","shape":"unary"})");
}

}  // namespace
}  // namespace quor::bridge::protocol
