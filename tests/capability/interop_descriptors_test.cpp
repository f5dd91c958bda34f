/*
 * Tests how a capability's name, tags and metadata map become MCP tool and A2A skill descriptors:
 * boolean words, comma lists, the category table and the reconciling of a category label with a
 * kind. A mcp.tool_name or a2a.skill_id key, even an empty one, selects metadata mode, which
 * copies the given keys and defaults the rest. Without that key, only the exact marker tag selects
 * tag mode, which derives values from the capability name and warns once. Log checks count
 * metadata-target lines inside a capture opened for each case.
 */
#include "services/capability/interop_descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/console_logger.h"

namespace quor::runtime::capability {
namespace {

using Tags = std::vector<std::string>;
using Strings = std::vector<std::string>;

// The default expected for any schema that is not given, in every mode checked here.
constexpr std::string_view kObjectSchema = R"({"type":"object"})";

// Lets one EXPECT_EQ compare a protobuf repeated field with a Strings literal.
Strings list_of(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// The captured lines of the metadata target that contain `needle`.
std::vector<std::string> lines_with(const logger::ScopedLogCapture& capture,
                                    std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    // Both the target name and the needle must be on the same line, so lines from other targets
    // that share words do not change the counts.
    if (line.text.find("quor_runtime::interop_native::metadata") != std::string::npos &&
        line.text.find(needle) != std::string::npos) {
      out.push_back(line.text);
    }
  }
  return out;
}

// True only for 1, true, yes and on, compared without case after trimming; the trim also removes
// the no-break and em spaces, while y, truee and o n stay false.
TEST(MetadataValueLower, AcceptsTheFourWordsInAnyCaseAndPadding) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"1", true},  {"true", true}, {" TRUE\t", true}, {"Yes", true},    {"\u00a0on\u2003", true},
      {"0", false}, {"", false},    {"y", false},      {"truee", false}, {"o n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_value_lower({{"k", c.value}}, "k"), c.expected) << '"' << c.value << '"';
  }
  // A missing key is false, and the key lookup is case-sensitive.
  EXPECT_FALSE(metadata_value_lower({}, "k"));
  EXPECT_FALSE(metadata_value_lower({{"K", "true"}}, "k"));
}

// Splits on commas, trims each piece and drops empty ones, so the second value gives a, b, c; JSON
// is not parsed here, so brackets and quotes stay in the pieces.
TEST(ParseMetadataList, SplitsTrimsDropsBlanksAndKeepsAtMost128) {
  EXPECT_TRUE(parse_metadata_list({}, "k").empty());
  EXPECT_EQ(parse_metadata_list({{"k", " a , ,b,,\tc "}}, "k"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(parse_metadata_list({{"k", "[\"a\", \"b\"]"}}, "k"), (Strings{"[\"a\"", "\"b\"]"}));
  std::string many;
  // Builds x0 through x199 with a trailing comma; only x0 to x127 survive the cap.
  for (int i = 0; i < 200; ++i) many += "x" + std::to_string(i) + ",";
  const Strings cut = parse_metadata_list({{"k", many}}, "k");
  ASSERT_EQ(cut.size(), 128u);
  EXPECT_EQ(cut.front(), "x0");
  EXPECT_EQ(cut.back(), "x127");
}

// The lookup is trimmed and ignores case: an empty or blank label gives 0, and any other unknown
// label gives 11, the same as other. Both remote-control and remote_control give 8, but remote
// control with a space does not.
TEST(McpCategoryFromLabel, MapsTheTableAndTreatsUnknownAsOther) {
  const struct {
    const char* label;
    std::uint32_t kind;
  } cases[] = {
      {"", 0},
      {"  ", 0},
      {"session", 1},
      {"filesystem", 2},
      {" Network ", 3},
      {"SYSTEM", 4},
      {"ai", 5},
      {"sensor", 6},
      {"media", 7},
      {"remote-control", 8},
      {"remote_control", 8},
      {"discovery", 9},
      {"integration", 10},
      {"other", 11},
      {"weather", 11},
      {"remote control", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_category_from_label(c.label), c.kind) << c.label;
}

// A nonzero kind wins in every case here, and the label gives the kind only when the kind is 0.
// Only a known label that maps elsewhere (media is 7, given 3) logs the override; weather never
// does. An empty label is named from a known kind (8, 11) but not from 12, and labels are trimmed
// but keep their case.
TEST(ResolveMcpCategory, ReconcilesLabelAndKind) {
  const struct {
    const char* label;
    std::int32_t kind;
    const char* category;
    std::int32_t resolved_kind;
    bool warns;
  } cases[] = {
      {" Media ", 0, "Media", 7, false},
      {"", 0, "", 0, false},
      {"weather", 0, "weather", 11, false},
      {"media", 3, "media", 3, true},
      {"weather", 3, "weather", 3, false},
      {"network", 3, "network", 3, false},
      {"", 8, "remote-control", 8, false},
      {"", 11, "other", 11, false},
      {"", 12, "", 12, false},
  };
  for (const auto& c : cases) {
    // Opened for each case, so each warning count belongs to that case alone.
    logger::ScopedLogCapture capture("trace");
    v1::McpToolSpec spec;
    spec.set_tool_name("t");
    spec.set_description("d");
    spec.set_input_schema("{}");
    spec.set_output_schema("{\"x\":1}");
    spec.set_destructive_hint(true);
    spec.set_category(c.label);
    spec.set_category_kind(c.kind);
    const v1::McpToolSpecSummary summary = resolve_mcp_category(spec);
    EXPECT_EQ(summary.category(), c.category) << c.label << "/" << c.kind;
    EXPECT_EQ(summary.category_kind(), c.resolved_kind) << c.label << "/" << c.kind;
    EXPECT_EQ(lines_with(capture, "category_kind overrides").size(), c.warns ? 1u : 0u)
        << c.label << "/" << c.kind;
    EXPECT_EQ(summary.tool_name(), "t");
    EXPECT_EQ(summary.description(), "d");
    EXPECT_EQ(summary.input_schema(), "{}");
    EXPECT_TRUE(summary.destructive_hint());
  }
}

// The empty mcp.tool_name still selects metadata mode and stays empty. Absent keys take defaults:
// a description naming the capability, object schemas, false hints, empty lists and no category,
// with no deprecation line logged.
TEST(ParseMcpToolMetadata, MetadataModeFillsDefaultsForAbsentKeys) {
  logger::ScopedLogCapture capture("trace");
  const auto tool = parse_mcp_tool_metadata("cam.photo", {"mcp:vision"}, {{"mcp.tool_name", ""}});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->tool_name(), "");
  EXPECT_EQ(tool->description(), "MCP tool for capability cam.photo");
  EXPECT_EQ(tool->input_schema(), kObjectSchema);
  EXPECT_EQ(tool->output_schema(), kObjectSchema);
  EXPECT_FALSE(tool->read_only_hint() || tool->destructive_hint() || tool->idempotent_hint() ||
               tool->open_world_hint());
  EXPECT_EQ(tool->instructions(), "");
  EXPECT_TRUE(tool->input_examples().empty());
  EXPECT_TRUE(tool->prerequisites().empty());
  EXPECT_TRUE(tool->context_bindings().empty());
  EXPECT_EQ(tool->category(), "");
  EXPECT_EQ(tool->category_kind(), 0);
  EXPECT_TRUE(lines_with(capture, "deprecated").empty());
}

// Values are copied as given: the tool name and category keep their padding, and the output schema
// is not checked as JSON. Hints go through the boolean words, the kind comes from the trimmed
// label (Network gives 3), and a repeated bindings key keeps its last value, so user maps to
// tenant.
TEST(ParseMcpToolMetadata, MetadataModeCopiesEveryGivenValue) {
  const Metadata metadata = {
      {"mcp.tool_name", " photo "},
      {"mcp.description", "Takes a photo"},
      {"mcp.input_schema", "{\"type\":\"object\",\"required\":[\"x\"]}"},
      {"mcp.output_schema", "not json"},
      {"mcp.read_only_hint", " Yes "},
      {"mcp.destructive_hint", "no"},
      {"mcp.idempotent_hint", "ON"},
      {"mcp.open_world_hint", "1"},
      {"mcp.instructions", "hold still"},
      {"mcp.category", "  Network "},
      {"mcp.context_bindings", R"({"user":"principal","user":"tenant","node":"node_id"})"},
  };
  const auto tool = parse_mcp_tool_metadata("cam", {}, metadata);
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->tool_name(), " photo ");
  EXPECT_EQ(tool->description(), "Takes a photo");
  EXPECT_EQ(tool->input_schema(), "{\"type\":\"object\",\"required\":[\"x\"]}");
  EXPECT_EQ(tool->output_schema(), "not json");
  EXPECT_TRUE(tool->read_only_hint());
  EXPECT_FALSE(tool->destructive_hint());
  EXPECT_TRUE(tool->idempotent_hint());
  EXPECT_TRUE(tool->open_world_hint());
  EXPECT_EQ(tool->instructions(), "hold still");
  EXPECT_EQ(tool->category(), "  Network ");
  EXPECT_EQ(tool->category_kind(), 3);
  ASSERT_EQ(tool->context_bindings().size(), 2u);
  EXPECT_EQ(tool->context_bindings().at("user"), "tenant");
  EXPECT_EQ(tool->context_bindings().at("node"), "node_id");
}

// Without mcp.tool_name, the exact mcp tag selects tag mode and the metadata description is
// ignored. Dots become underscores, only the idempotent hint is set, and one WARN line names the
// key to add.
TEST(ParseMcpToolMetadata, TagModeDerivesFromTheNameAndWarnsOnce) {
  logger::ScopedLogCapture capture("trace");
  const auto tool = parse_mcp_tool_metadata("cam.photo.take", {"x", "mcp:vision", "mcp"},
                                            {{"mcp.description", "ignored"}});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->tool_name(), "cam_photo_take");
  EXPECT_EQ(tool->description(), "Auto-exposed MCP tool for cam.photo.take");
  EXPECT_EQ(tool->input_schema(), kObjectSchema);
  EXPECT_EQ(tool->output_schema(), kObjectSchema);
  EXPECT_TRUE(tool->idempotent_hint());
  EXPECT_FALSE(tool->read_only_hint() || tool->destructive_hint() || tool->open_world_hint());
  EXPECT_EQ(tool->category_kind(), 0);
  const auto warnings = lines_with(capture, "deprecated");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN quor_runtime::interop_native::metadata: capability "
                             "cam.photo.take uses deprecated tag-based MCP inference; add "
                             "metadata key mcp.tool_name"),
            std::string::npos);
}

// The marker must be exactly mcp: there is no case folding, no prefix match and no trimming, and
// the A2A tag does not count.
TEST(ParseMcpToolMetadata, ExposesNothingWithoutKeyOrMarkerTag) {
  for (const Tags& tags : {Tags{}, Tags{"MCP:vision"}, Tags{"mcpx"}, Tags{"a2a"}, Tags{" mcp"}}) {
    EXPECT_FALSE(parse_mcp_tool_metadata("cam", tags, {{"mcp.description", "d"}}).has_value())
        << (tags.empty() ? "" : tags[0]);
  }
}

// Elements are stored as compact text, with object keys sorted, strings quoted and null kept as
// null. Of 25 elements (an object, s, null, then 0 to 21) the first 20 are kept, so element 19 is
// the number 16.
TEST(ParseMcpToolMetadata, InputExamplesKeepTwentyCompactTexts) {
  std::string array = "[ {\"b\": 1, \"a\": [1, 2]}, \"s\", null";
  for (int i = 0; i < 22; ++i) array += ", " + std::to_string(i);
  array += " ]\n";
  const auto tool =
      parse_mcp_tool_metadata("cam", {}, {{"mcp.tool_name", "t"}, {"mcp.input_examples", array}});
  ASSERT_TRUE(tool.has_value());
  const Strings examples = list_of(tool->input_examples());
  ASSERT_EQ(examples.size(), 20u);
  EXPECT_EQ(examples[0], R"({"a":[1,2],"b":1})");
  EXPECT_EQ(examples[1], "\"s\"");
  EXPECT_EQ(examples[2], "null");
  EXPECT_EQ(examples[19], "16");
}

// Each of these values, including 200 well-formed nested brackets, leaves the examples empty and
// logs exactly one DEBUG line naming the key.
TEST(ParseMcpToolMetadata, InputExamplesThatAreNoArrayGiveNoneAndOneDebugEvent) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (const std::string& value : {std::string("{\"a\":1}"), std::string("[1,2] x"),
                                   std::string("[1,"), std::string(""), deep}) {
    logger::ScopedLogCapture capture("trace");
    const auto tool =
        parse_mcp_tool_metadata("cam", {}, {{"mcp.tool_name", "t"}, {"mcp.input_examples", value}});
    ASSERT_TRUE(tool.has_value());
    EXPECT_TRUE(tool->input_examples().empty()) << value;
    const auto events = lines_with(capture, "metadata: failed to parse JSON array");
    ASSERT_EQ(events.size(), 1u) << value;
    EXPECT_NE(events[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(events[0].find("meta_key=mcp.input_examples error="), std::string::npos);
  }
}

// A JSON array of strings, even with spaces around it, is trimmed with blanks dropped and capped
// at 128 items. An array that fails to parse (a number element, a missing bracket) logs one
// fallback line and is split on commas, while an object is split on commas without any log.
TEST(ParseMcpToolMetadata, PrerequisitesReadJsonStringListsOrCommaLists) {
  std::string many_json = "[";
  for (int i = 0; i < 200; ++i) many_json += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  many_json += "]";
  const struct {
    std::string value;
    Strings expected;
    bool falls_back;
  } cases[] = {
      {" a, ,b ,, c", {"a", "b", "c"}, false},
      {"", {}, false},
      {R"( [" x ", "", "  ", "y"] )", {"x", "y"}, false},
      {R"(["x", 1])", {"[\"x\"", "1]"}, true},
      {R"(["x", "y")", {"[\"x\"", "\"y\""}, true},
      {R"({"x": 1})", {"{\"x\": 1}"}, false},
      {many_json, {}, false},
  };
  for (const auto& c : cases) {
    logger::ScopedLogCapture capture("trace");
    const auto tool = parse_mcp_tool_metadata(
        "cam", {}, {{"mcp.tool_name", "t"}, {"mcp.prerequisites", c.value}});
    ASSERT_TRUE(tool.has_value());
    const Strings got = list_of(tool->prerequisites());
    // The long case is checked by its size and its last item, p127.
    if (c.value == many_json) {
      ASSERT_EQ(got.size(), 128u);
      EXPECT_EQ(got.back(), "p127");
    } else {
      EXPECT_EQ(got, c.expected) << c.value;
    }
    EXPECT_EQ(lines_with(capture, "falling back to CSV").size(), c.falls_back ? 1u : 0u) << c.value;
  }
}

// Bindings are all or nothing: one non-string value drops the whole object, and an array, cut JSON
// or empty text give none, all without a metadata log line.
TEST(ParseMcpToolMetadata, ContextBindingsNeedAnObjectOfStrings) {
  for (const std::string& value : {std::string(R"({"a":"x","b":1})"), std::string("[\"a\"]"),
                                   std::string("{"), std::string("")}) {
    logger::ScopedLogCapture capture("trace");
    const auto tool = parse_mcp_tool_metadata(
        "cam", {}, {{"mcp.tool_name", "t"}, {"mcp.context_bindings", value}});
    ASSERT_TRUE(tool.has_value());
    EXPECT_TRUE(tool->context_bindings().empty()) << value;
    EXPECT_TRUE(lines_with(capture, "metadata:").empty()) << value;
  }
}

// Absent keys fall back to the capability's name, its own tags and the object schemas. Both
// a2a.tags and a2a.examples are split on commas, so the examples are not read as JSON.
TEST(ParseA2aSkillMetadata, MetadataModeReadsItsKeysAndDefaultsTheRest) {
  const Tags tags = {"vision", "a2a:cam"};
  auto skill = parse_a2a_skill_metadata("cam.photo", tags, {{"a2a.skill_id", ""}});
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->skill_id(), "");
  EXPECT_EQ(skill->name(), "cam.photo");
  EXPECT_EQ(skill->description(), "A2A skill for capability cam.photo");
  EXPECT_EQ(list_of(skill->tags()), tags);
  EXPECT_EQ(skill->input_schema(), kObjectSchema);
  EXPECT_EQ(skill->output_schema(), kObjectSchema);
  EXPECT_TRUE(skill->examples().empty());

  skill = parse_a2a_skill_metadata("cam.photo", tags,
                                   {{"a2a.skill_id", "snap"},
                                    {"a2a.ability_name", "Camera"},
                                    {"a2a.skill_description", "Snaps"},
                                    {"a2a.tags", " a ,, b "},
                                    {"a2a.input_schema", "{}"},
                                    {"a2a.output_schema", "[]"},
                                    {"a2a.examples", R"(["one", "two"])"}});
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->skill_id(), "snap");
  EXPECT_EQ(skill->name(), "Camera");
  EXPECT_EQ(skill->description(), "Snaps");
  EXPECT_EQ(list_of(skill->tags()), (Strings{"a", "b"}));
  EXPECT_EQ(skill->input_schema(), "{}");
  EXPECT_EQ(skill->output_schema(), "[]");
  EXPECT_EQ(list_of(skill->examples()), (Strings{"[\"one\"", "\"two\"]"}));

  // A value of only commas and spaces gives an empty list, not the capability tags.
  skill = parse_a2a_skill_metadata("cam", tags, {{"a2a.skill_id", "s"}, {"a2a.tags", " , ,"}});
  ASSERT_TRUE(skill.has_value());
  EXPECT_TRUE(skill->tags().empty());
}

// Without a2a.skill_id, the exact a2a tag selects tag mode even though an MCP key is present. Dots
// become underscores in the id, the tags pass through whole, and one WARN line points to
// a2a.skill_id.
TEST(ParseA2aSkillMetadata, TagModeDerivesFromTheNameAndWarnsOnce) {
  logger::ScopedLogCapture capture("trace");
  const Tags tags = {"a2a", "a2a:x", "other"};
  const auto skill = parse_a2a_skill_metadata("cam.photo", tags, {{"mcp.tool_name", "t"}});
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->skill_id(), "cam_photo");
  EXPECT_EQ(skill->name(), "cam.photo");
  EXPECT_EQ(skill->description(), "Auto-exposed A2A skill for cam.photo");
  EXPECT_EQ(list_of(skill->tags()), tags);
  EXPECT_EQ(skill->input_schema(), kObjectSchema);
  EXPECT_TRUE(skill->examples().empty());
  const auto warnings = lines_with(capture, "deprecated tag-based A2A inference");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("capability cam.photo uses deprecated tag-based A2A inference; add "
                             "metadata key a2a.skill_id"),
            std::string::npos);

  // Uppercase A2A, the prefix a2ax and the mcp tag expose no skill.
  EXPECT_FALSE(parse_a2a_skill_metadata("cam", {"A2A", "a2ax", "mcp"}, {}).has_value());
}

}  // namespace
}  // namespace quor::runtime::capability
