// The command execution protocol with real children: argument words and placeholders, stdin and
// stdout, the protocol variables, exit statuses with their stderr summaries, time limits with
// grandchildren, large outputs, the handler dispatch, and the refusal of request values that
// could add options to the published command.

#include "services/execution/command_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "execution/execution_fixture.h"

namespace quor::testing {
namespace {

using runtime::execution::ExecutionBinding;
using runtime::execution::ExecutionOutcome;
using runtime::execution::expand_root_placeholders;
using runtime::execution::summarize_stderr;

class CommandExecutionTest : public ExecutionTest {
 protected:
  // Builds a binding holding only the command and its limit, with capability always "c", and
  // drives execute_capability_command to completion through run, so each test sees the finished
  // outcome.
  ExecutionOutcome execute(const std::string& command, const std::string& input = "",
                           const std::string& function = "f", const std::string& node = "n",
                           std::uint64_t timeout_ms = 10000) {
    ExecutionBinding binding;
    binding.command = command;
    binding.timeout_ms = timeout_ms;
    return run(
        runtime::execution::execute_capability_command(ctx(), node, "c", function, input, binding));
  }

  // Leaves the command unset, so dispatch falls to the named handler; the limit is whatever
  // ExecutionBinding gives by default.
  ExecutionOutcome execute_handler(const std::string& handler, const std::string& input = "") {
    ExecutionBinding binding;
    binding.handler = handler;
    return run(
        runtime::execution::execute_capability_command(ctx(), "n", "c", "f", input, binding));
  }

  // A failed outcome in this file always has state 6, a retryable error with no context, and
  // output equal to failure_result_json for the same node, capability "c" and function, so tests
  // that pass odd function or node values must pass them here too.
  static void expect_failed(const ExecutionOutcome& outcome, const std::string& message,
                            const std::string& function = "f", const std::string& node = "n") {
    EXPECT_EQ(outcome.state, 6u);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), "QUOR_CAPABILITY_EXECUTION_FAILED");
    EXPECT_EQ(outcome.error->message(), message);
    EXPECT_TRUE(outcome.error->retryable());
    EXPECT_TRUE(outcome.error->context().empty());
    EXPECT_EQ(outcome.output,
              runtime::execution::failure_result_json(node, "c", function, message));
  }
};

TEST_F(CommandExecutionTest, EachPlaceholderValueIsOneArgument) {
  struct Case {
    std::string command;
    std::string node;
    std::string output;
  };
  // The template is split into words first and placeholders are replaced inside each word
  // afterwards. That is why a single-quoted '{node_id}' is still replaced. It is also why a value
  // with spaces stays one argument, and why an absent {ability_root} stays an empty argument:
  // "xcy|f||" has three fields. Unquoted backslashes are dropped, while quoted ones are kept.
  const std::vector<Case> cases = {
      {"printf '%s|' {function}", "n", "f|"},
      {"printf '%s|' 'a b'", "n", "a b|"},
      {"printf '%s|' \"{node_id}\" {node_id}", "node with spaces",
       "node with spaces|node with spaces|"},
      {"printf '%s|' x{capability}y {function_hint} {ability_root}", "n", "xcy|f||"},
      {"printf '%s|' '{node_id}'", "it's \"quoted\"", "it's \"quoted\"|"},
      {"printf '%s|' C:\\dir\\file 'C:\\dir\\file'", "n", "C:dirfile|C:\\dir\\file|"},
      // A value holding another placeholder is not substituted again.
      {"printf '%s|' {node_id}", "{function}", "{function}|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ExecutionOutcome outcome = execute(c.command, "", "f", c.node);
    EXPECT_EQ(outcome.state, 5u) << outcome.output;
    EXPECT_EQ(outcome.output, c.output);
  }
}

// Blank templates and comment-only templates both split to no words. An unclosed single quote is
// reported as a missing closing quote, and so is a backslash left at the end inside double quotes.
TEST_F(CommandExecutionTest, TemplatesThatCannotBeSplitOrAreEmptyFail) {
  expect_failed(execute("   "), "capability command is empty");
  expect_failed(execute("# only a comment"), "capability command is empty");
  expect_failed(execute("echo 'open"), "invalid capability command: missing closing quote");
  expect_failed(execute("echo \"open\\"), "invalid capability command: missing closing quote");
}

// The function value is also passed to expect_failed because the failure JSON names the function.
// A leading "-" and an embedded newline are both refused, and the placeholder named in the message
// is the one the template used.
TEST_F(CommandExecutionTest, RequestValuesThatCouldBecomeOptionsAreRefused) {
  const std::string refused =
      "invalid capability command: the value of {function} starts with "
      "\"-\" or holds a control character";
  expect_failed(execute("printf %s {function}", "", "--version"), refused, "--version");
  expect_failed(execute("printf %s {function_name}", "", "a\nb"),
                "invalid capability command: the value of {function_name} starts with \"-\" or "
                "holds a control character",
                "a\nb");
  expect_failed(execute("printf %s {node_id}", "", "f", "-n"),
                "invalid capability command: the value of {node_id} starts with \"-\" or holds a "
                "control character",
                "f", "-n");
  // A value the template does not use cannot reach the command: no refusal.
  const ExecutionOutcome unused = execute("printf ok", "", "--version");
  EXPECT_EQ(unused.state, 5u);
  EXPECT_EQ(unused.output, "ok");
  // Inside a value a hyphen is harmless.
  EXPECT_EQ(execute("printf %s {function}", "", "a-b").output, "a-b");
}

// Input goes to stdin unchanged and QUOR_INPUT_BYTES holds its byte length: "abc" gives 3 and
// empty input gives 0. Ability and capability names are both "c", and the hint equals the
// function. QUOR_ABILITY_ROOT is left unset, not set empty, when the binding has no root.
TEST_F(CommandExecutionTest, InputReachesStdinAndItsLengthTheEnvironment) {
  const ExecutionOutcome echoed = execute("cat", "{\"x\":1}");
  EXPECT_EQ(echoed.state, 5u);
  EXPECT_EQ(echoed.output, "{\"x\":1}");

  const ExecutionOutcome empty = execute("sh -c 'cat; printf \"[$QUOR_INPUT_BYTES]\"'");
  EXPECT_EQ(empty.output, "[0]");

  const std::string env_probe =
      "sh -c 'printf %s \"$QUOR_NODE_ID,$QUOR_ABILITY_NAME,$QUOR_FUNCTION_NAME,"
      "$QUOR_CAPABILITY_NAME,$QUOR_FUNCTION_HINT,$QUOR_INPUT_BYTES,${QUOR_ABILITY_ROOT-unset}\"'";
  EXPECT_EQ(execute(env_probe, "abc").output, "n,c,f,c,f,3,unset");
}

// In sh -c the first word after the script becomes $0. So "/srv/a b" arriving whole in $0 shows
// that the root with a space was passed as one argument, next to the two root variables.
TEST_F(CommandExecutionTest, RootsReachPlaceholdersAndEnvironment) {
  ExecutionBinding binding;
  binding.command =
      "sh -c 'printf \"%s|%s|%s\" \"$0\" \"$QUOR_ABILITY_ROOT\" \"$QUOR_ABILITY_PACKAGE_ROOT\"' "
      "{ability_root}";
  binding.ability_root = "/srv/a b";
  binding.ability_package_root = "/srv/pkg";
  const ExecutionOutcome outcome =
      run(runtime::execution::execute_capability_command(ctx(), "n", "c", "f", "", binding));
  EXPECT_EQ(outcome.output, "/srv/a b|/srv/a b|/srv/pkg");
}

// Both variables are removed before the checks, so the process environment is restored whatever
// the outcome. The join token is kept from the child while an ordinary variable passes through.
TEST_F(CommandExecutionTest, ChildrenNeverSeeTheRuntimesSecrets) {
  ::setenv("QUOR_HUB_JOIN_TOKEN", "secret-token", 1);
  ::setenv("QUOR_EXEC_TEST_VISIBLE", "visible", 1);
  const ExecutionOutcome outcome =
      execute("sh -c 'printf %s \"${QUOR_HUB_JOIN_TOKEN-absent},$QUOR_EXEC_TEST_VISIBLE\"'");
  ::unsetenv("QUOR_HUB_JOIN_TOKEN");
  ::unsetenv("QUOR_EXEC_TEST_VISIBLE");
  EXPECT_EQ(outcome.output, "absent,visible");
}

// Only truly empty stdout is replaced by the JSON summary, which carries input_bytes 3 for "abc".
// A lone newline counts as output and is returned as it is.
TEST_F(CommandExecutionTest, EmptyStdoutGivesTheEmptyOutputResult) {
  const ExecutionOutcome silent = execute("true", "abc");
  EXPECT_EQ(silent.state, 5u);
  EXPECT_EQ(silent.output,
            "{\"capability\":\"c\",\"function\":\"f\",\"input_bytes\":3,\"node_id\":\"n\","
            "\"ok\":true}");
  EXPECT_EQ(execute("echo").output, "\n");
}

// Stdout is ignored on failure. Stderr is trimmed at its ends and split on "\n", and the lines are
// joined with " | ". So the CR before the inner newline survives while the final one is trimmed
// away. Death by signal shows as "signal 9", and the 500-character stderr line is cut to 360.
TEST_F(CommandExecutionTest, NonZeroExitNamesTheStatusAndSummarisesStderr) {
  expect_failed(execute("sh -c 'printf \"alpha\\nbeta\\n\" >&2; echo ignored; exit 3'"),
                "capability command exited with status ExitStatus(ExitStatus(3)): alpha | beta");
  expect_failed(execute("sh -c 'printf \"alpha\\r\\nbeta\\r\\n\" >&2; exit 1'"),
                "capability command exited with status ExitStatus(ExitStatus(1)): alpha\r | beta");
  expect_failed(execute("false"),
                "capability command exited with status ExitStatus(ExitStatus(1)): no stderr "
                "output");
  expect_failed(execute("sh -c 'kill -KILL $$'"),
                "capability command exited with status ExitStatus(ExitStatus(signal 9)): no "
                "stderr output");
  const ExecutionOutcome long_line = execute("sh -c 'printf \"%0500d\" 0 >&2; exit 2'");
  EXPECT_EQ(
      long_line.error->message(),
      "capability command exited with status ExitStatus(ExitStatus(2)): " + std::string(360, '0'));
}

// The pid file holds the grandchild's pid ($!). Finishing well under 10 s with a 300 ms limit
// shows the call did not wait for sleep 30, which holds stdout open. The grandchild must also
// disappear afterwards.
TEST_F(CommandExecutionTest, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  // The grandchild keeps stdout open: without the group kill the call would hang.
  const auto started = std::chrono::steady_clock::now();
  const ExecutionOutcome outcome =
      execute("sh -c 'sleep 30 & echo $! > " + pid_file + "; wait'", "", "f", "n", 300);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  expect_failed(outcome, "capability command timed out after 300ms");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(process_in_file_gone_soon(pid_file));
}

// When the program cannot be started, the message names the first word of the command together
// with the system error text.
TEST_F(CommandExecutionTest, MissingProgramFailsToStart) {
  expect_failed(execute("/nonexistent/quor-tool --flag"),
                "failed to start capability command (/nonexistent/quor-tool): No such file or "
                "directory");
}

// An 8 MiB payload is larger than a pipe buffer in both directions, so input and output must be
// pumped together. Because the fixture ignores SIGPIPE, writing to a child that never reads gives
// an error rather than killing the test process, and the outcome is still a success.
TEST_F(CommandExecutionTest, LargeInputAndOutputPassWhole) {
  // Several times what a pipe holds, both ways at once: no deadlock, nothing lost.
  const std::string input(8 * 1024 * 1024, 'x');
  const ExecutionOutcome echoed = execute("cat", input);
  EXPECT_EQ(echoed.state, 5u);
  EXPECT_EQ(echoed.output.size(), input.size());
  EXPECT_EQ(echoed.output, input);

  // A child that answers without reading its input is not failed for it.
  const ExecutionOutcome ignoring = execute("printf done", input);
  EXPECT_EQ(ignoring.state, 5u);
  EXPECT_EQ(ignoring.output, "done");
}

// Handler names are matched exactly, so "Take_Photo" is unsupported and the error is not
// retryable. The session_bridge handler runs and reports its own unknown_action inside a
// successful outcome. A binding with neither a command nor a handler yields the empty-output
// result with input_bytes 2, for "ab".
TEST_F(CommandExecutionTest, HandlersAreDispatchedByExactName) {
  const ExecutionOutcome unsupported = execute_handler("Take_Photo");
  EXPECT_EQ(unsupported.state, 6u);
  ASSERT_TRUE(unsupported.error);
  EXPECT_EQ(unsupported.error->code(), "QUOR_EXECUTION_HANDLER_UNSUPPORTED");
  EXPECT_EQ(unsupported.error->message(), "unsupported capability execution handler: Take_Photo");
  EXPECT_FALSE(unsupported.error->retryable());
  EXPECT_EQ(unsupported.output,
            "{\"capability\":\"c\",\"error\":\"unsupported capability execution handler: "
            "Take_Photo\",\"function\":\"f\",\"node_id\":\"n\",\"ok\":false}");

  const ExecutionOutcome session = execute_handler("session_bridge", "{\"action\":\"nope\"}");
  EXPECT_EQ(session.state, 5u);
  EXPECT_NE(session.output.find("\"code\":\"unknown_action\""), std::string::npos);

  // A command wins over any handler.
  ExecutionBinding both;
  both.handler = "session_bridge";
  both.command = "printf cmd";
  EXPECT_EQ(
      run(runtime::execution::execute_capability_command(ctx(), "n", "c", "f", "", both)).output,
      "cmd");

  const ExecutionOutcome unbound =
      run(runtime::execution::execute_capability_command(ctx(), "n", "c", "f", "ab", {}));
  EXPECT_EQ(unbound.state, 5u);
  EXPECT_EQ(unbound.output, runtime::execution::empty_output_result_json("n", "c", "f", 2));
}

// Blank or whitespace-only stderr gives "no stderr output". Bytes that are not valid UTF-8 are
// replaced rather than dropped.
TEST(SummarizeStderr, TrimsJoinsLinesAndCutsAtCharacters) {
  EXPECT_EQ(summarize_stderr(""), "no stderr output");
  EXPECT_EQ(summarize_stderr(" \n\t "), "no stderr output");
  EXPECT_EQ(summarize_stderr("\n one\ntwo \n"), "one | two");
  EXPECT_EQ(summarize_stderr("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // 360 characters, not bytes.
  std::string wide;
  // The input is 400 two-byte characters, 800 bytes in all, and it is cut to 360 characters, which
  // is 720 bytes. A cut at 360 bytes would keep only 180 characters.
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  std::string expected;
  for (int i = 0; i < 360; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(summarize_stderr(wide), expected);
}

// Aliases share values: capability, capability_name and ability_name all give "c", and the three
// function names all give "f". The absent source root becomes an empty word, and an unknown
// placeholder is kept literally.
TEST(ExpandRootPlaceholders, EveryPlaceholderIsReplaced) {
  const auto argv = expand_root_placeholders(
      "run {node_id} {capability} {capability_name} {ability_name} {function} {function_hint} "
      "{function_name} {ability_root} {ability_source_root} {ability_package_root} {other}",
      "n", "c", "f", std::string("/r"), std::nullopt, std::string("/p"));
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(argv));
  const std::vector<std::string> expected = {"run", "n", "c",  "c", "c",  "f",
                                             "f",   "f", "/r", "",  "/p", "{other}"};
  EXPECT_EQ(std::get<std::vector<std::string>>(argv), expected);
}

}  // namespace
}  // namespace quor::testing
