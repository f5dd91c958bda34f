// Camera capture with fake capture programs: the operator's command given through
// QUOR_CAMERA_CAPTURE_CMD, the ffmpeg video4linux2 route, the checks on camera options, the
// capture file's name and lifetime, and the capture process helpers.

#include "services/execution/camera_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "execution/execution_fixture.h"
#include "services/execution/capture_process.h"

namespace quor::testing {
namespace {

using runtime::execution::camera_capture;
using runtime::execution::CameraCapture;
using runtime::execution::LinuxCaptureRoute;

// A shell script at `path`, made executable.
void write_script(const std::string& path, const std::string& body) {
  // The temporary stream is flushed and closed at the end of this statement, before chmod makes
  // the script executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Capture files are recognised by their "quor-photo-" prefix; the check passes once every capture
// has removed its file.
bool no_capture_files_left(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("quor-photo-")) return false;
  }
  return true;
}

// The runtime's settings as they come from the environment: TMPDIR and the capture command.
runtime::RuntimeConfig capture_config(const TempDir& tmp, const std::string& command) {
  // The settings come from a lookup over this map, not the process environment. TMPDIR sends
  // capture files into the test's own directory.
  std::map<std::string, std::string> env = {{"TMPDIR", tmp.path().string()}};
  // An empty command leaves the variable unset, whereas a blank command such as "   " is set; the
  // tests show that both give "no capture command".
  if (!command.empty()) env["QUOR_CAMERA_CAPTURE_CMD"] = command;
  std::ostringstream warnings;
  return runtime::load_runtime_config(
      [env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      warnings);
}

// The missing ffmpeg path makes both route attempts fail at once with ENOENT, so the 12 s timeout
// never matters.
const LinuxCaptureRoute kNoFfmpeg{"/nonexistent/ffmpeg", "/dev/video0", std::chrono::seconds(12)};

// Both route attempts, mjpeg first and then the plain grab, are joined with " | ". The tests
// append this text after any custom-command failure, which shows the route is still tried after
// the command fails.
const std::string kNoFfmpegErrors =
    "failed to execute ffmpeg video4linux2 mjpeg capture (/nonexistent/ffmpeg): No such file or "
    "directory | failed to execute ffmpeg video4linux2 capture (/nonexistent/ffmpeg): No such "
    "file or directory";

class CameraCaptureTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps a write to a pipe with no reader from ending the test process with a
  // signal.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Captures with `script` as the capture command ("<script> {output} {camera_id}
  // {resolution}"); an empty script means no capture command.
  CameraCapture capture(const std::string& script, const std::string& camera_id = "default",
                        const std::string& resolution = "1920x1080",
                        const LinuxCaptureRoute& route = kNoFfmpeg) {
    std::string command;
    if (!script.empty()) {
      write_script(tools_.file("capture.sh"), script);
      // The placeholders are filled in for each run; every call rewrites capture.sh, so one
      // fixture can try several scripts.
      command = tools_.file("capture.sh") + " {output} {camera_id} {resolution}";
    }
    // A new runtime state is built for each capture, from tmp_ and the command just written.
    StateFixture f(capture_config(tmp_, command));
    return run_coro(camera_capture(f.ctx, camera_id, resolution, route));
  }

  TempDir tmp_;    // the runtime's temporary directory
  TempDir tools_;  // fake programs and what they record
};

TEST_F(CameraCaptureTest, TheCaptureCommandWritesTheImage) {
  const CameraCapture result =
      capture("printf '%s\\n' \"$@\" > " + tools_.file("args") + "\nprintf 'JPEGDATA' > \"$1\"\n",
              "front.cam/1", "640x480");
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.bytes, "JPEGDATA");
  std::istringstream args(read_text(tools_.file("args")));
  std::string output;
  std::string camera;
  std::string resolution;
  std::getline(args, output);
  std::getline(args, camera);
  std::getline(args, resolution);
  // The file name is built from the camera id with '.' and '/' replaced by '_' (e.g. "front.cam/1"
  // becomes "front_cam_1"), then the pid and "-capture-". The command itself still receives the id
  // unchanged.
  const std::string name = std::filesystem::path(output).filename().string();
  EXPECT_EQ(std::filesystem::path(output).parent_path(), tmp_.path());
  EXPECT_TRUE(
      name.starts_with("quor-photo-front_cam_1-" + std::to_string(::getpid()) + "-capture-"))
      << name;
  EXPECT_TRUE(name.ends_with(".jpg"));
  EXPECT_EQ(camera, "front.cam/1");
  EXPECT_EQ(resolution, "640x480");
  // The output file is removed once its bytes have been read.
  EXPECT_TRUE(no_capture_files_left(tmp_.path()));
}

TEST_F(CameraCaptureTest, ExitStatusAndOutputFileDecideTogether) {
  // Written, then a complaint: still a capture.
  EXPECT_EQ(capture("printf 'IMG' > \"$1\"; echo late warning >&2; exit 1\n").bytes, "IMG");

  EXPECT_EQ(capture("exit 0\n").failure,
            "unable to capture from real camera: custom camera command produced no output file: "
            "No such file or directory | " +
                kNoFfmpegErrors);
  EXPECT_EQ(capture(": > \"$1\"\n").failure,
            "unable to capture from real camera: custom camera command produced empty output "
            "file | " +
                kNoFfmpegErrors);
  // The command's stderr text is part of the failure message.
  EXPECT_EQ(capture("echo 'camera busy' >&2; exit 2\n").failure,
            "unable to capture from real camera: custom camera command failed with status "
            "ExitStatus(ExitStatus(2)): camera busy | " +
                kNoFfmpegErrors);
  EXPECT_TRUE(no_capture_files_left(tmp_.path()));
}

TEST_F(CameraCaptureTest, CommandTemplatesThatCannotRun) {
  TempDir tmp;
  StateFixture broken(capture_config(tmp, "capture 'open"));
  EXPECT_EQ(run_coro(camera_capture(broken.ctx, "default", "1920x1080", kNoFfmpeg)).failure,
            "unable to capture from real camera: invalid camera command: missing closing quote | " +
                kNoFfmpegErrors);
  StateFixture missing(capture_config(tmp, "/nonexistent/capture {output}"));
  EXPECT_EQ(run_coro(camera_capture(missing.ctx, "default", "1920x1080", kNoFfmpeg)).failure,
            "unable to capture from real camera: failed to execute custom camera command "
            "(/nonexistent/capture): No such file or directory | " +
                kNoFfmpegErrors);
  // Blank: no capture command at all.
  StateFixture blank(capture_config(tmp, "   "));
  EXPECT_EQ(run_coro(camera_capture(blank.ctx, "default", "1920x1080", kNoFfmpeg)).failure,
            "unable to capture from real camera: " + kNoFfmpegErrors);
}

TEST_F(CameraCaptureTest, CameraOptionsAreCheckedBeforeAnyProgramRuns) {
  const std::string script = "touch " + tools_.file("ran") + "; printf 'IMG' > \"$1\"\n";
  // A leading dash, a space, a semicolon, a shell substitution and a 65-character id are all
  // refused.
  for (const std::string& id :
       std::vector<std::string>{"-rf", "front cam", "a;b", "$(id)", std::string(65, 'a')}) {
    EXPECT_EQ(capture(script, id).failure,
              "unable to capture from real camera: camera_id is not a valid camera id")
        << id;
  }
  for (const std::string& resolution :
       std::vector<std::string>{"1920", "1920x", "x1080", "-1x2", "1920x1080 -f", "0x0"}) {
    EXPECT_EQ(capture(script, "default", resolution).failure,
              "unable to capture from real camera: resolution is not of the form "
              "<width>x<height>")
        << resolution;
  }
  // No refused case ran the script, so the checks happen before any program starts.
  EXPECT_FALSE(std::filesystem::exists(tools_.file("ran")));
  // An empty id and one with '_', '-', ':', '/' and '.' are accepted and do run the script.
  EXPECT_EQ(capture(script, "").bytes, "IMG");
  EXPECT_EQ(capture(script, "usb-cam_2:0/dev.video").bytes, "IMG");
}

TEST_F(CameraCaptureTest, TheVideo4linux2RouteTriesMjpegThenThePlainGrab) {
  // A fake ffmpeg that refuses the compressed stream and writes the frame otherwise.
  const std::string ffmpeg = tools_.file("ffmpeg");
  // The fake ffmpeg appends each argument as a line, fails whenever one argument is exactly
  // "mjpeg", and otherwise writes FRAME to its last argument.
  write_script(ffmpeg, "printf '%s\\n' \"$@\" >> " + tools_.file("calls") +
                           "\ncase \" $* \" in *' mjpeg '*) echo 'no mjpeg' >&2; exit 1;; esac\n"
                           "for last; do :; done\nprintf 'FRAME' > \"$last\"\n");
  const CameraCapture result =
      capture("", "default", "1280x720", {ffmpeg, "/dev/video9", std::chrono::seconds(12)});
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.bytes, "FRAME");
  std::vector<std::string> calls;
  std::istringstream lines(read_text(tools_.file("calls")));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  // The mjpeg attempt passes 14 arguments and the plain grab 12, so 26 lines are recorded, the
  // mjpeg ones first.
  ASSERT_EQ(calls.size(), 14u + 12u);
  EXPECT_EQ(calls[5], "-input_format");
  EXPECT_EQ(calls[6], "mjpeg");
  const std::vector<std::string> plain(calls.begin() + 14, calls.end());
  const std::vector<std::string> expected = {"-y",           "-loglevel",   "error",    "-f",
                                             "video4linux2", "-video_size", "1280x720", "-i",
                                             "/dev/video9",  "-vframes",    "1"};
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 11), expected);
  // The plain grab's last argument is the output file in the runtime's temporary directory.
  EXPECT_TRUE(plain.back().starts_with(tmp_.path().string() + "/quor-photo-default-"));
}

TEST_F(CameraCaptureTest, ARouteAttemptThatHangsTimesOut) {
  const std::string ffmpeg = tools_.file("ffmpeg");
  write_script(ffmpeg, "sleep 30\n");
  // With ffmpeg sleeping 30 s and a 200 ms limit, both attempts time out and both messages are
  // reported.
  EXPECT_EQ(
      capture("", "default", "1920x1080", {ffmpeg, "/dev/video0", std::chrono::milliseconds(200)})
          .failure,
      "unable to capture from real camera: ffmpeg video4linux2 mjpeg capture timed out | "
      "ffmpeg video4linux2 capture timed out");
}

// Spaces and '/' become '_', and an empty camera id is named "default".
TEST(CaptureFileName, CameraPartIsSanitised) {
  const std::string prefix = "-" + std::to_string(::getpid()) + "-capture-";
  EXPECT_TRUE(runtime::execution::capture_file_name("front cam/1")
                  .starts_with("quor-photo-front_cam_1" + prefix));
  EXPECT_TRUE(runtime::execution::capture_file_name("").starts_with("quor-photo-default" + prefix));
  const std::string name = runtime::execution::capture_file_name("x");
  // "capture-" and a hyphenated UUID, then ".jpg".
  EXPECT_EQ(name.size(), std::string("quor-photo-x").size() + prefix.size() + 36 + 4);
}

// Gives the helper tests the shared fixture whose context provides the blocking executor.
class CaptureHelpers : public ExecutionTest {};

TEST_F(CaptureHelpers, CaptureCommandsMustLeaveANonEmptyFile) {
  TempDir dir;
  const std::string out = dir.file("out.jpg");
  // Runs a shell script as the capture program with a 5 s limit, naming it "tool" in messages.
  const auto command = [&](const std::string& script) {
    runtime::execution::ProgramRun run{
        "/bin/sh", {"-c", script}, std::chrono::seconds(5), "tool", "tool (sh)"};
    return run_coro(runtime::execution::run_capture_command(f_.ctx.blocking, "tool", out, run));
  };
  // nullopt means success: a non-empty file despite exit status 1. The file is left in place for
  // the caller to read.
  EXPECT_EQ(command("printf x > " + out + "; exit 1"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(out));
  // An empty file together with a failing exit reports the exit status with stderr and removes the
  // file.
  EXPECT_EQ(command(": > " + out + "; echo broke >&2; exit 1"),
            "tool exited with status ExitStatus(ExitStatus(1)): broke");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(command("true"), "tool did not create output file: No such file or directory");
  // An empty file is removed even after a clean exit.
  EXPECT_EQ(command(": > " + out), "tool created an empty output file");
  EXPECT_FALSE(std::filesystem::exists(out));
  // A program that outlives its 200 ms limit gives "tool timed out".
  runtime::execution::ProgramRun hanging{
      "sleep", {"30"}, std::chrono::milliseconds(200), "tool", "tool (sleep)"};
  EXPECT_EQ(
      run_coro(runtime::execution::run_capture_command(f_.ctx.blocking, "tool", out, hanging)),
      "tool timed out");
}

TEST_F(CaptureHelpers, CapturedPhotosAreReadThenRemoved) {
  TempDir dir;
  const std::string path = dir.file("photo.jpg");
  std::ofstream(path) << "IMG";
  // The photo is read and then deleted; an empty file is deleted too, and reading again finds
  // nothing.
  auto photo = run_coro(runtime::execution::read_captured_photo(f_.ctx.blocking, path));
  EXPECT_EQ(photo.bytes, "IMG");
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ofstream(path).close();
  photo = run_coro(runtime::execution::read_captured_photo(f_.ctx.blocking, path));
  EXPECT_EQ(photo.failure, "captured photo is empty");
  EXPECT_FALSE(std::filesystem::exists(path));
  photo = run_coro(runtime::execution::read_captured_photo(f_.ctx.blocking, path));
  EXPECT_EQ(photo.failure, "failed to read captured photo: No such file or directory");
}

TEST_F(CaptureHelpers, ProcessIdsAreCollectedFromSuccessfulListings) {
  // Blank and non-numeric lines are skipped. "\r" is stripped and "+7" counts as 7, but 4294967296
  // does not fit in 32 bits and is dropped.
  EXPECT_EQ(runtime::execution::parse_process_ids("123\n\nabc\n456\r\n+7\n4294967296\n"),
            (std::set<std::uint32_t>{123, 456, 7}));
  runtime::execution::ProgramRun listing{
      "/bin/sh", {"-c", "printf '1\\n2\\n'"}, std::chrono::seconds(5), "list", "list"};
  EXPECT_EQ(run_coro(runtime::execution::collect_process_ids(listing)),
            (std::set<std::uint32_t>{1, 2}));
  listing.arguments = {"-c", "printf '1\\n2\\n'; exit 1"};
  // A listing that exits non-zero yields no ids, even though it printed 1 and 2.
  EXPECT_TRUE(run_coro(runtime::execution::collect_process_ids(listing)).empty());
}

}  // namespace
}  // namespace quor::testing
