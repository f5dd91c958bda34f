// The install bootstrap command: its time limit, words, environment and failure texts, and what
// a failed command leaves behind when it runs inside the install pipeline.

#include "services/capability/install_bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capability/install_fixture.h"
#include "support/coro.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::capability::bootstrap_output_text;
using runtime::capability::bootstrap_time_limit;
using runtime::capability::MaterializedPackage;
using runtime::capability::run_install_bootstrap;
using runtime::process::CapturedOutput;

// Metadata keys the bootstrap reads: the command line, and its time limit in milliseconds.
constexpr const char* kCommandKey = "quor.package.install_bootstrap_command";
constexpr const char* kTimeoutKey = "quor.package.install_bootstrap_timeout_ms";

// Absent, blank, negative, non-numeric, suffixed, lone-plus and beyond-64-bit values fall back to
// 120000 ms. Parsed values are clamped to 1000 through 900000 ms, so 50 and 0 become 1000 and the
// largest 64-bit value becomes 900000. Surrounding white space and a leading plus sign are
// accepted.
TEST(BootstrapTimeLimit, DefaultsAndBounds) {
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 120000ms}, {"", 120000ms},
      {"  ", 120000ms},         {"-5", 120000ms},
      {"abc", 120000ms},        {"12ms", 120000ms},
      {"+", 120000ms},          {"18446744073709551616", 120000ms},
      {"50", 1000ms},           {"0", 1000ms},
      {"5000000", 900000ms},    {"18446744073709551615", 900000ms},
      {"+2500", 2500ms},        {" 3000\n", 3000ms},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(bootstrap_time_limit(value), expected) << value.value_or("<absent>");
  }
}

TEST(BootstrapOutputText, WhatAFailureShowsOfTheOutput) {
  // Standard error is used when it is non-empty, otherwise standard output; standard error holding
  // only white space still blocks standard output and yields "no output". The worked multi-byte
  // case: accents is 150 two-byte characters, so the doubled text is 300 characters in 600 bytes,
  // and the cut keeps 240 characters, 150 plus 90 taken as 180 bytes of the second copy, then adds
  // "...".
  const std::string ascii300(300, 'e');
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    const char* label;
    CapturedOutput err;
    CapturedOutput out;
    std::string expected;
  };
  const Case cases[] = {
      {"standard error first", {"  failed here\n"}, {"ignored"}, "failed here"},
      {"standard output when standard error is empty", {""}, {"\tfrom stdout \n"}, "from stdout"},
      {"nothing", {""}, {""}, "no output"},
      {"only white space", {" \n\t"}, {"stdout is not consulted"}, "no output"},
      {"ill-formed bytes replaced", {"bad \xFF byte"}, {}, "bad \xEF\xBF\xBD byte"},
      {"exactly 240 bytes", {std::string(240, 'e')}, {}, std::string(240, 'e')},
      {"300 bytes", {ascii300}, {}, std::string(240, 'e') + "..."},
      // 240 characters, not bytes, once the text is over 240 bytes.
      {"multi-byte characters", {accents + accents}, {}, accents + accents.substr(0, 180) + "..."},
      // A capture cut at its cap inside a character loses the partial character; a child's own
      // broken output is shown replaced.
      {"capped inside a character", {"  \xC3\xA9\xC3", true}, {}, "\xC3\xA9"},
      {"ends inside a character", {"\xC3\xA9\xC3", false}, {}, "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap_output_text(c.err, c.out), c.expected) << c.label;
  }
}

class BootstrapCommandTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has closed raises SIGPIPE, whose default action ends the
  // process. Ignoring it for the whole suite turns that into an ordinary write error.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Runs the bootstrap coroutine to completion with the fixture's roots. nullopt means no failure,
  // whether the command succeeded or there was nothing to run.
  std::optional<std::string> run(std::map<std::string, std::string> metadata,
                                 std::string node_id = "node-1") {
    return run_coro(run_install_bootstrap(std::move(metadata), std::move(node_id), roots_));
  }

  ScratchDir scratch_{"quor-bootstrap"};
  // Three nested scratch directories given as ability root, source root and package root; later
  // tests expect them back in the command's words and environment.
  MaterializedPackage roots_{(scratch_.path() / "root").string(),
                             (scratch_.path() / "root" / "source").string(),
                             (scratch_.path() / "root" / "source" / "pkg").string()};
};

TEST_F(BootstrapCommandTest, FailureTexts) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> expected;
  };
  // Writes 300 'x' bytes to standard error and exits 3, so the failure text shows the first 240
  // followed by an ellipsis.
  const std::string noisy = "sh -c 'head -c 300 /dev/zero | tr \"\\\\0\" x >&2; exit 3'";
  // A blank or absent command is skipped, while one that parses to no words, here only a comment,
  // is an error. An unclosed quote fails parsing before anything starts.
  const Case cases[] = {
      {"no command", {}, std::nullopt},
      {"blank command", {{kCommandKey, " \t\n"}}, std::nullopt},
      {"succeeds", {{kCommandKey, "true"}}, std::nullopt},
      {"unclosed quote",
       {{kCommandKey, "\""}},
       "invalid install bootstrap command: missing closing quote"},
      {"only a comment", {{kCommandKey, "# nothing to run"}}, "install bootstrap command is empty"},
      {"300 characters on stderr",
       {{kCommandKey, noisy}},
       "install bootstrap command exited with status ExitStatus(ExitStatus(3)): " +
           std::string(240, 'x') + "..."},
      {"exit 1 without output",
       {{kCommandKey, "false"}},
       "install bootstrap command exited with status ExitStatus(ExitStatus(1)): no output"},
      {"killed by a signal",
       {{kCommandKey, "sh -c 'kill -9 $$'"}},
       "install bootstrap command exited with status ExitStatus(ExitStatus(signal 9)): no output"},
      {"no such program",
       {{kCommandKey, "/nonexistent/quor-bootstrap --now"}},
       "install bootstrap command failed to start: No such file or directory"},
      {"time limit",
       {{kCommandKey, "sleep 30"}, {kTimeoutKey, "1000"}},
       "install bootstrap command timed out after 1000ms"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.metadata), c.expected) << c.label;
    // Every case must end within 10 s; the time-limit case sets 1000 ms, so its sleep 30 is
    // stopped long before that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.label;
  }
}

TEST_F(BootstrapCommandTest, ValuesAreOneWordEachAndTheEnvironmentHasNoSecrets) {
  ::setenv("QUOR_HUB_JOIN_TOKEN", "hub-secret", 1);
  ::setenv("QUOR_VOICE_RELAY_SHARED_SECRET", "relay-secret", 1);
  ::setenv("QUOR_BOOTSTRAP_TEST_PLAIN", "kept", 1);
  // The secret variables are set in the test process's own environment and removed again before
  // the first assertion, so no outcome leaves them set for later tests.
  const fs::path out = scratch_.path() / "seen";
  fs::create_directories(out);
  const fs::path script = scratch_.path() / "record.sh";
  write_bytes(script, "printf '%s\\n' \"$@\" > " + (out / "args").string() + "; env > " +
                          (out / "env").string() + "\n");
  // A node id that a shell would split, expand or take as another placeholder.
  const std::string node_id = "node 1 'q' \"d\" $(id) {ability_root}";
  // Each placeholder is replaced inside its word and the word stays one argument. The node id's
  // spaces, quotes and $(id) reach the script literally, {ability_root} inside the substituted
  // value is not expanded again, and {unknown} is left as written.
  const auto failure = run({{kCommandKey, "sh " + script.string() +
                                              " {node_id} '{ability_source_root}/x y' "
                                              "{ability_package_root}{unknown}"}},
                           node_id);
  ::unsetenv("QUOR_HUB_JOIN_TOKEN");
  ::unsetenv("QUOR_VOICE_RELAY_SHARED_SECRET");
  ::unsetenv("QUOR_BOOTSTRAP_TEST_PLAIN");
  ASSERT_EQ(failure, std::nullopt);

  EXPECT_EQ(read_file(out / "args"), node_id + "\n" + roots_.ability_source_root + "/x y\n" +
                                         roots_.ability_package_root + "{unknown}\n");
  // The child sees the node id and the three roots as variables and keeps ordinary variables from
  // the parent, but the two secret variables are absent.
  const std::string env = read_file(out / "env");
  for (const std::string& line :
       {"QUOR_NODE_ID=" + node_id, "QUOR_ABILITY_ROOT=" + roots_.ability_root,
        "QUOR_ABILITY_SOURCE_ROOT=" + roots_.ability_source_root,
        "QUOR_ABILITY_PACKAGE_ROOT=" + roots_.ability_package_root,
        std::string("QUOR_BOOTSTRAP_TEST_PLAIN=kept")}) {
    EXPECT_NE(env.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(env.find("QUOR_HUB_JOIN_TOKEN="), std::string::npos);
  EXPECT_EQ(env.find("QUOR_VOICE_RELAY_SHARED_SECRET="), std::string::npos);
}

// The pipeline around a failed command.
class BootstrapInstallTest : public InstallTest {
 protected:
  // Publishes the package with a bootstrap command that runs the script file, whose content a
  // test changes between installs.
  void publish_with_script(const std::string& script) {
    write_bytes(script_, script);
    publish(camera_archive(), {{kCommandKey, "sh " + script_.string()}});
  }

  fs::path script_ = scratch_.path() / "bootstrap.sh";
};

// The script fails with "nope" on standard error and exit 4. Afterwards there is no install, no
// event on a subscription taken before the call, no audit entry and no ability tree. The install
// root itself remains and no root lock is left held.
TEST_F(BootstrapInstallTest, AFailedCommandLeavesNoInstallEventAuditOrTree) {
  publish_with_script("echo nope >&2; exit 4\n");
  auto rx = cap().events->subscribe();
  const auto reply = install_reply(request());
  EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_BOOTSTRAP_FAILED");
  EXPECT_EQ(reply.error().message(),
            "install bootstrap command exited with status ExitStatus(ExitStatus(4)): nope");
  EXPECT_TRUE(installs().empty());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(st().audit_ring.snapshot().empty());
  EXPECT_FALSE(fs::exists(ability_root()));
  EXPECT_TRUE(fs::is_directory(install_root()));
  EXPECT_TRUE(cap().root_locks.empty());
}

TEST_F(BootstrapInstallTest, ATreeARegisteredInstallUsesIsKept) {
  struct Case {
    const char* label;
    // Done to the laid-out tree between the good install and the failing one.
    std::function<void()> between;
  };
  const Case cases[] = {
      {"tree reused", [] {}},
      // The failing install rebuilds the stale tree itself, and still must not remove it.
      {"tree rebuilt", [this] { write_bytes(ability_root() / "INSTALL.json", "{"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from fresh config and a good install whose registration and tree the
    // failing second install must leave in place; only the script content changes between the two.
    use_config(install_config(scratch_.path()));
    publish_with_script("exit 0\n");
    const auto good = install_reply(request());
    ASSERT_FALSE(good.has_error()) << good.error().message();
    c.between();
    write_bytes(script_, "echo second >&2; exit 5\n");
    const auto bad = install_reply(request());
    EXPECT_EQ(bad.error().code(), "QUOR_CAPABILITY_PACKAGE_BOOTSTRAP_FAILED");
    ASSERT_EQ(installs().size(), 1u);
    EXPECT_EQ(installs()[0].install_id, good.install_id());
    // INSTALL.json is a regular file and run.sh is intact, so cleanup after the failure did not
    // remove the registered tree.
    EXPECT_TRUE(fs::is_regular_file(ability_root() / "INSTALL.json"));
    EXPECT_EQ(read_file(ability_root() / "source" / "pkg" / "bin" / "run.sh"),
              "#!/bin/sh\necho ok\n");
  }
}

// Stores the reply only when the outcome carries one, so an unset optional tells the test the
// handler ended without a reply.
asio::awaitable<void> install_into(const runtime::RuntimeContext& ctx,
                                   v1::InstallCapabilityRequest request,
                                   std::optional<v1::InstallCapabilityResponse>& out) {
  runtime::OperationContext call;
  auto outcome =
      co_await runtime::capability::handle_install_capability(ctx, std::move(request), call);
  if (outcome.has_reply()) out = std::move(outcome.reply());
}

TEST_F(BootstrapInstallTest, InstallsOfOneRootTakeTurns) {
  // Whichever install runs the command first fails after a moment; the other one succeeds after
  // a longer one. Were they to overlap, the failure's cleanup would pull the tree from under the
  // install that then registers.
  const fs::path marker = scratch_.path() / "first-ran";
  // mkdir either creates the marker or fails because it already exists. Exactly one of the two
  // runs therefore takes the failing branch, whichever starts first.
  publish_with_script("if mkdir " + marker.string() + " 2>/dev/null; then sleep 0.2; exit 1; " +
                      "else sleep 0.4; exit 0; fi\n");
  asio::io_context io;
  std::optional<v1::InstallCapabilityResponse> replies[2];
  // Both installs run on one io_context served by this thread and a helper thread, so they can
  // proceed at the same time.
  for (auto& reply : replies)
    asio::co_spawn(io, install_into(ctx(), request(), reply), asio::detached);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();

  ASSERT_TRUE(replies[0] && replies[1]);
  // Index of the failed reply: 0 if the first has an error, otherwise 1.
  const int failed = replies[0]->has_error() ? 0 : 1;
  EXPECT_EQ(replies[failed]->error().code(), "QUOR_CAPABILITY_PACKAGE_BOOTSTRAP_FAILED");
  EXPECT_FALSE(replies[1 - failed]->has_error()) << replies[1 - failed]->error().message();
  // Exactly one install is registered, its tree still holds INSTALL.json, and both installs
  // released their root locks.
  ASSERT_EQ(installs().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(installs()[0].ability_root) / "INSTALL.json"));
  EXPECT_TRUE(cap().root_locks.empty());
}

}  // namespace
}  // namespace quor::testing
