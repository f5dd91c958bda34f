// The strict reader of bridge payload records: objects and arrays, duplicates, wrong types,
// skipped members and trailing text.

#include "services/interop/bridge_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quor::testing {
namespace {

using runtime::interop::BridgeRecordError;
using runtime::interop::BridgeRecordShape;
using runtime::interop::read_bridge_record;

// The struct name appears in type and length errors. The field list fixes the order of the
// returned values.
const BridgeRecordShape kTarnwick{"BridgeTarnwickPayload", {"hook_name", "agent_id"}};

struct Case {
  std::string payload;
  std::vector<std::string> fields;
  // Empty: read; else a text the error must contain.
  std::string error;
};

// A record may be an object or an array. Missing members read as empty strings and unknown members
// are skipped. An array longer than the field list, a duplicate field, a non-string value, a top
// level that is not a struct, and empty input or trailing non-blank text all fail, while trailing
// whitespace is accepted.
TEST(BridgePayload, Records) {
  const Case cases[] = {
      {R"({"hook_name":"agent","agent_id":"n1"})", {"agent", "n1"}, ""},
      {R"( {"agent_id":"n1"} )", {"", "n1"}, ""},
      {"{}", {"", ""}, ""},
      // Unknown members are skipped whatever they hold.
      {R"({"x":{"hook_name":[1,{"a":null}]},"hook_name":"h","y":2.5})", {"h", ""}, ""},
      {R"(["h"])", {"h", ""}, ""},
      {R"(["h","n"])", {"h", "n"}, ""},
      {R"(["h","n","x"])", {}, "invalid length 3, expected struct BridgeTarnwickPayload with 2"},
      {R"({"hook_name":"a","hook_name":"b"})", {}, "duplicate field `hook_name`"},
      {R"({"hook_name":1})", {}, "invalid type: integer, expected a string"},
      {R"({"agent_id":null})", {}, "invalid type: null, expected a string"},
      {R"({"agent_id":{}})", {}, "invalid type: map, expected a string"},
      {R"([["h"]])", {}, "invalid type: sequence, expected a string"},
      {R"("h")", {}, "invalid type: string, expected struct BridgeTarnwickPayload"},
      {"7", {}, "invalid type: integer, expected struct BridgeTarnwickPayload"},
      {"", {}, "parse error"},
      {"  \n", {}, "parse error"},
      {R"({"hook_name":"h"} x)", {}, "parse error"},
      {R"({"hook_name":"h"})"
       "\n\t ",
       {"h", ""},
       ""},
      {R"({"hook_name":"h")", {}, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto result = read_bridge_record(c.payload, kTarnwick);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result))
          << std::get<BridgeRecordError>(result).description;
      EXPECT_EQ(std::get<std::vector<std::string>>(result), c.fields);
    } else {
      ASSERT_TRUE(std::holds_alternative<BridgeRecordError>(result));
      EXPECT_NE(std::get<BridgeRecordError>(result).description.find(c.error), std::string::npos)
          << std::get<BridgeRecordError>(result).description;
    }
  }
}

TEST(BridgePayload, DeepNestingIsRefusedBeforeReading) {
  // 200 nested arrays inside an unknown member are refused, although unknown members are otherwise
  // skipped, so nesting depth is checked before the record is read.
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(std::holds_alternative<BridgeRecordError>(read_bridge_record(deep, kTarnwick)));
}

}  // namespace
}  // namespace quor::testing
