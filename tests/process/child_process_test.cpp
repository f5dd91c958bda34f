// Runs to completion: stdin and outputs, exit texts, capture limits, environment, working
// directory and start failures, with real children.

#include "runtime/process/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "process/process_fixture.h"
#include "runtime/text.h"

namespace quor::runtime::process::testing {
namespace {

// Used as an output limit to keep every byte of a stream.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Deterministic bytes that vary with position and also with each 4096-byte block, across all 256
// byte values including NUL. A dropped, repeated or reordered chunk of a pipe transfer therefore
// changes the result.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
  return bytes;
}

TEST_F(ChildProcessTest, LargeInputAndOutputsFlowAtOnce) {
  // The child fills stderr before it reads anything, then echoes its input: both directions and
  // both outputs have to move concurrently for this to finish.
  ChildSpec spec = shell("head -c 3000000 /dev/zero >&2; cat");
  // An odd length (6 MiB + 17), so the input cannot split into whole power-of-two sized chunks.
  spec.input = pattern_bytes(6 * 1024 * 1024 + 17);
  spec.stdout_limit = kUnlimited;
  spec.stderr_limit = kUnlimited;
  // Copied before `spec` is moved into the run, for the comparison afterwards.
  const std::string input = *spec.input;

  const RunResult result = run(std::move(spec));

  EXPECT_EQ(result.end, RunEnd::exited);
  EXPECT_TRUE(result.status.success());
  EXPECT_FALSE(result.input_error);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 6 MiB strings.
  EXPECT_TRUE(result.out.bytes == input) << "stdout differs from stdin";
  EXPECT_EQ(result.err.bytes, std::string(3000000, '\0'));
  EXPECT_FALSE(result.out.truncated);
}

TEST_F(ChildProcessTest, ManyConcurrentRunsOnAnUnstrandedPool) {
  // Branches of one run land on different threads here; every run must still see its own bytes.
  std::vector<std::future<RunResult>> runs;
  // Twenty-four runs are spawned straight on the pool's context with no strand. Each input is one
  // byte longer than the previous one, so bytes that land in another run's result show up as a
  // length or content mismatch.
  for (int i = 0; i < 24; ++i) {
    ChildSpec spec = shell("cat; echo done-" + std::to_string(i) + " >&2");
    spec.input = pattern_bytes(200000 + static_cast<std::size_t>(i));
    spec.stdout_limit = kUnlimited;
    // All futures are created before any wait, so the children run at the same time.
    runs.push_back(asio::co_spawn(pool_.context(), run_child(std::move(spec)), asio::use_future));
  }
  for (int i = 0; i < 24; ++i) {
    // Waits in spawn order, then checks each result against its own pattern, regenerated from the
    // same length.
    const RunResult result = sync::testing::await_result(runs[static_cast<std::size_t>(i)]);
    EXPECT_EQ(result.end, RunEnd::exited);
    EXPECT_TRUE(result.out.bytes == pattern_bytes(200000 + static_cast<std::size_t>(i)));
    EXPECT_EQ(result.err.bytes, "done-" + std::to_string(i) + "\n");
  }
}

TEST_F(ChildProcessTest, ExitCodesAndSignalsAreDescribed) {
  struct Case {
    std::vector<std::string> argv;
    ExitStatus::Kind kind;
    int value;
    std::string text;
  };
  // describe_exit wraps the status twice, as the texts show. `kill -TERM $$` makes the shell
  // signal itself, so its status is a signal kind rather than a code, yet the run still ends as
  // exited because no deadline or stop ended it.
  const std::vector<Case> cases = {
      {{"/bin/true"}, ExitStatus::Kind::code, 0, "ExitStatus(ExitStatus(0))"},
      {{"/bin/false"}, ExitStatus::Kind::code, 1, "ExitStatus(ExitStatus(1))"},
      {{"/bin/sh", "-c", "exit 3"}, ExitStatus::Kind::code, 3, "ExitStatus(ExitStatus(3))"},
      {{"/bin/sh", "-c", "exit 255"}, ExitStatus::Kind::code, 255, "ExitStatus(ExitStatus(255))"},
      {{"/bin/sh", "-c", "kill -TERM $$"},
       ExitStatus::Kind::signal,
       SIGTERM,
       "ExitStatus(ExitStatus(signal 15))"},
      {{"/bin/sh", "-c", "kill -KILL $$"},
       ExitStatus::Kind::signal,
       SIGKILL,
       "ExitStatus(ExitStatus(signal 9))"},
  };
  for (const Case& c : cases) {
    // A bare spec runs argv directly with no shell around it.
    ChildSpec spec;
    spec.argv = c.argv;
    const RunResult result = run(std::move(spec));
    ASSERT_EQ(result.end, RunEnd::exited) << c.text;
    EXPECT_EQ(result.status.kind, c.kind) << c.text;
    EXPECT_EQ(result.status.value, c.value) << c.text;
    // Success holds only for an exit code of 0, never for a signal.
    EXPECT_EQ(result.status.success(), c.value == 0 && c.kind == ExitStatus::Kind::code);
    EXPECT_EQ(describe_exit(result.status), c.text);
  }
}

TEST_F(ChildProcessTest, CapturedOutputIsCappedPerStreamAndReadToTheEnd) {
  // 50,000 two-byte characters on stderr, far beyond the cap and the pipe's buffer: the child
  // must still run to its exit, and what is kept is the first bytes exactly.
  ChildSpec spec = shell("yes é | head -n 50000 | tr -d '\\n' >&2; echo out; exit 4");
  // An odd cap: 1001 bytes hold 500 whole two-byte characters plus the first byte of the 501st.
  spec.stderr_limit = 1001;
  const RunResult result = run(std::move(spec));

  ASSERT_EQ(result.end, RunEnd::exited);
  EXPECT_EQ(describe_exit(result.status), "ExitStatus(ExitStatus(4))");
  EXPECT_EQ(result.out.bytes, "out\n");
  EXPECT_FALSE(result.out.truncated);
  EXPECT_EQ(result.err.bytes.size(), 1001u);
  EXPECT_TRUE(result.err.truncated);
  // The cap cut the last character in half; the error-text cut does not.
  EXPECT_FALSE(is_valid_utf8(result.err.bytes));
  // cut_utf8 drops the dangling lead byte, leaving 1000 bytes (500 whole characters).
  const std::string_view text = cut_utf8(result.err.bytes, kDefaultCaptureLimit);
  EXPECT_EQ(text.size(), 1000u);
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(CutUtf8, CutsBeforeASplitSequenceOnly) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // cut_utf8 keeps the longest prefix of at most `max` bytes that does not end inside a multibyte
  // sequence. For example, "€€" at 4 keeps 3 bytes because the fourth byte starts the second €. An
  // incomplete sequence at the text's own end is dropped even under the limit. Bytes that are not
  // UTF-8 at all are cut at the limit.
  const std::vector<Case> cases = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},                            // é split after its first byte
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},                   // é complete
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € split after one byte
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // € split after two bytes
      {"x\xF0\x9F\x98\x80", 4, "x"},                    // emoji split after three bytes
      {"x\xF0\x9F\x98\x80", 5, "x\xF0\x9F\x98\x80"},
      {"ab\xC3", 10, "ab"},  // the text itself ends inside a sequence
      {"ab\xE2\x82", 4, "ab"},
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},  // not UTF-8: cut at the limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_utf8(c.text, c.max), c.expected) << c.text << " at " << c.max;
  }
}

// Splits on '\n'. A trailing newline adds no empty last line, and a final line without one is
// kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The variables are set in this process's environment, which the child inherits. The secret ones
// give the default removal list something to drop.
TEST_F(ChildProcessTest, EnvironmentDropsSecretsAndAppliesTheOverlay) {
  ::setenv("QUOR_HUB_JOIN_TOKEN", "hub-secret", 1);
  ::setenv("QUOR_FEDERATION_JOIN_TOKEN", "federation-secret", 1);
  ::setenv("QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY", "relay-primary", 1);
  ::setenv("QUOR_VOICE_RELAY_SHARED_SECRET", "relay", 1);
  ::setenv("QUOR_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("QUOR_PROCESS_TEST_REPLACED", "old", 1);

  ChildSpec spec;
  spec.argv = {"env"};
  // QUOR_NODE_ID appears twice: the checks below require that the later entry wins, that an
  // inherited variable is replaced, and that an empty value still yields "NAME=".
  spec.env_overlay = {{"QUOR_NODE_ID", "node one"},
                      {"QUOR_PROCESS_TEST_REPLACED", "new"},
                      {"QUOR_NODE_ID", "node two"},
                      {"QUOR_EMPTY", ""}};
  const auto lines = lines_of(run(std::move(spec)).out.bytes);

  for (const std::string& secret : secret_variables()) {
    // `rfind(x, 0) == 0` is a starts-with test: no line may begin with any name from
    // secret_variables() followed by '='.
    for (const std::string& line : lines) EXPECT_NE(line.rfind(secret + "=", 0), 0u) << line;
  }
  EXPECT_TRUE(has_line(lines, "QUOR_PROCESS_TEST_KEPT=kept"));
  EXPECT_TRUE(has_line(lines, "QUOR_PROCESS_TEST_REPLACED=new"));
  EXPECT_FALSE(has_line(lines, "QUOR_PROCESS_TEST_REPLACED=old"));
  EXPECT_TRUE(has_line(lines, "QUOR_NODE_ID=node two"));
  EXPECT_FALSE(has_line(lines, "QUOR_NODE_ID=node one"));
  EXPECT_TRUE(has_line(lines, "QUOR_EMPTY="));
  EXPECT_TRUE(has_line(lines, std::string("PATH=") + std::getenv("PATH")));

  // A caller's own list replaces the default one.
  ChildSpec custom;
  custom.argv = {"env"};
  // Setting env_removed replaces the default list: only the named variable is dropped, and the hub
  // token, removed by default, now reaches the child.
  custom.env_removed = {"QUOR_PROCESS_TEST_KEPT"};
  const auto custom_lines = lines_of(run(std::move(custom)).out.bytes);
  EXPECT_FALSE(has_line(custom_lines, "QUOR_PROCESS_TEST_KEPT=kept"));
  EXPECT_TRUE(has_line(custom_lines, "QUOR_HUB_JOIN_TOKEN=hub-secret"));

  // The test uses only EXPECT checks, so this cleanup is reached even when one of them fails.
  for (const char* name :
       {"QUOR_HUB_JOIN_TOKEN", "QUOR_FEDERATION_JOIN_TOKEN",
        "QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY", "QUOR_VOICE_RELAY_SHARED_SECRET",
        "QUOR_PROCESS_TEST_KEPT", "QUOR_PROCESS_TEST_REPLACED"}) {
    ::unsetenv(name);
  }
}

TEST_F(ChildProcessTest, ChildGetsDefaultSigpipeAndItsOwnProcessGroup) {
  // The runtime ignores SIGPIPE; a child must not inherit that, or `yes | head` style pipelines
  // would end in write errors instead of quietly.
  ChildSpec spec = shell("grep SigIgn /proc/self/status; cut -d' ' -f5 /proc/$$/stat; echo $$");
  const auto lines = lines_of(run(std::move(spec)).out.bytes);
  ASSERT_GE(lines.size(), 3u);
  // The text after the colon is a hexadecimal mask. stoul skips the leading whitespace, and bit
  // SIGPIPE - 1 is set when SIGPIPE is ignored.
  const unsigned long ignored = std::stoul(lines[0].substr(lines[0].find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
  // A process group id equal to the shell's pid means the shell leads its own group.
  EXPECT_EQ(lines[1], lines[2]) << "the shell leads a process group of its own";
}

TEST_F(ChildProcessTest, WorkingDirectoryIsApplied) {
  const auto dir = make_temp_dir();
  ChildSpec spec;
  spec.argv = {"pwd"};
  spec.working_dir = dir.string();
  const RunResult result = run(std::move(spec));
  EXPECT_EQ(result.end, RunEnd::exited);
  EXPECT_EQ(result.out.bytes, dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

// Start failures come back as a RunResult with end start_failed and a system error code, not as
// exceptions.
TEST_F(ChildProcessTest, StartFailuresComeBackAsValuesWithTheSystemText) {
  const auto dir = make_temp_dir();
  const auto plain_file = dir / "not-executable";
  // A script with a shebang but mode 0644: exec refuses it with EACCES.
  std::ofstream(plain_file) << "#!/bin/sh\necho hi\n";
  ::chmod(plain_file.c_str(), 0644);

  struct Case {
    std::string name;
    ChildSpec spec;
    int error;
    std::string text;
  };
  // An empty working directory leaves the child in this process's directory.
  auto spec_of = [](std::vector<std::string> argv, std::string cwd = {}) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.working_dir = std::move(cwd);
    return spec;
  };
  ChildSpec bad_overlay = spec_of({"/bin/true"});
  // A name containing '=' cannot be written unambiguously as NAME=VALUE, so the start fails with
  // EINVAL.
  bad_overlay.env_overlay = {{"A=B", "x"}};
  // "path search" has no slash, so the program is looked up through PATH. An argument with an
  // embedded NUL cannot pass through a C-string argv and fails with EINVAL.
  std::vector<Case> cases = {
      {"absolute path", spec_of({"/nonexistent/quor-program"}), ENOENT,
       "No such file or directory"},
      {"path search", spec_of({"quor-no-such-program"}), ENOENT, "No such file or directory"},
      {"not executable", spec_of({plain_file.string()}), EACCES, "Permission denied"},
      {"missing working directory", spec_of({"/bin/true"}, (dir / "missing").string()), ENOENT,
       "No such file or directory"},
      {"empty argv", spec_of({}), EINVAL, "Invalid argument"},
      {"NUL in an argument", spec_of({"/bin/echo", std::string("a\0b", 3)}), EINVAL,
       "Invalid argument"},
      {"'=' in an overlay name", std::move(bad_overlay), EINVAL, "Invalid argument"},
  };
  for (Case& c : cases) {
    // The loop takes cases by non-const reference so each spec can be moved out; each case runs
    // once.
    const RunResult result = run(std::move(c.spec));
    EXPECT_EQ(result.end, RunEnd::start_failed) << c.name;
    EXPECT_EQ(result.error.value(), c.error) << c.name;
    EXPECT_EQ(result.error.message(), c.text) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ChildProcessTest, ChildThatClosesStdinEarlyReportsTheWriteError) {
  // The shell closes its stdin and then prints. Writing the 4 MiB input fails with EPIPE instead
  // of raising a signal only because the fixture ignores SIGPIPE in this process. The error is
  // reported in input_error while the run still counts as a successful exit.
  ChildSpec spec = shell("exec 0<&-; echo closed");
  spec.input = std::string(4 * 1024 * 1024, 'x');
  const RunResult result = run(std::move(spec));
  EXPECT_EQ(result.end, RunEnd::exited);
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out.bytes, "closed\n");
  EXPECT_EQ(result.input_error, std::error_code(EPIPE, std::system_category()));
  EXPECT_EQ(result.input_error.message(), "Broken pipe");
}

// With no input, cat reads end-of-file at once and prints nothing, so only "end" appears.
TEST_F(ChildProcessTest, NoInputMeansDevNull) {
  ChildSpec spec = shell("cat; echo end");
  EXPECT_EQ(run(std::move(spec)).out.bytes, "end\n");
}

}  // namespace
}  // namespace quor::runtime::process::testing
