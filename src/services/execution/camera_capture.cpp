#include "services/execution/camera_capture.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/ids.h"
#include "runtime/process/command_words.h"
#include "services/common/blocking.h"
#include "services/execution/capture_process.h"
#include "services/execution/command_execution.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

namespace {

constexpr std::string_view kUnableToCapture = "unable to capture from real camera: ";
constexpr std::size_t kMaxCameraIdLength = 64;
constexpr std::size_t kMaxDimensionDigits = 5;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_camera_id(std::string_view id) {
  if (id.size() > kMaxCameraIdLength || id.starts_with('-')) return false;
  for (const char c : id) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

bool valid_dimension(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDimensionDigits || digits.front() == '0') return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_resolution(std::string_view resolution) {
  const std::size_t x = resolution.find('x');
  return x != std::string_view::npos && valid_dimension(resolution.substr(0, x)) &&
         valid_dimension(resolution.substr(x + 1));
}

struct CameraFileCheck {
  bool exists = false;
  std::uintmax_t size = 0;
  std::error_code error;
};

// The custom command: nothing on success, else the attempt's failure.
asio::awaitable<std::optional<std::string>> run_custom_command(const RuntimeContext& ctx,
                                                               std::string command_template,
                                                               std::string output_path,
                                                               std::string camera_id,
                                                               std::string resolution) {
  co_await remove_file_quietly(ctx.blocking, output_path);
  process::CommandWords split = process::split_command_words(command_template);
  if (!split.ok()) co_return "invalid camera command: " + split.error;
  if (split.words.empty()) co_return std::string("custom camera command is empty");
  // One pass: a value is never split or substituted again.
  std::vector<std::string> words = process::substitute_placeholders(
      std::move(split.words),
      {{"{output}", output_path}, {"{camera_id}", camera_id}, {"{resolution}", resolution}});

  ProgramRun run;
  run.program = words.front();
  run.arguments.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  run.time_limit = std::chrono::seconds(12);
  run.run_label = "custom camera command";
  run.start_label = "custom camera command (" + run.program + ")";
  const ProgramOutcome outcome = co_await run_capture_program(run);

  std::optional<std::string> failure;
  if (!outcome.result) {
    failure = outcome.failure;
  } else {
    auto task = run_blocking(ctx.blocking, [output_path] {
      CameraFileCheck check;
      check.size = std::filesystem::file_size(output_path, check.error);
      check.exists = !check.error;
      return check;
    });
    const CameraFileCheck file = co_await std::move(task);
    if (!outcome.result->status.success()) {
      // A command that complains after writing the picture still delivered it.
      if (file.exists && file.size > 0) co_return std::nullopt;
      failure = "custom camera command failed with status " +
                process::describe_exit(outcome.result->status) + ": " +
                summarize_stderr(outcome.result->err);
    } else if (!file.exists) {
      failure = "custom camera command produced no output file: " + file.error.message();
    } else if (file.size == 0) {
      failure = "custom camera command produced empty output file";
    }
  }
  if (failure) co_await remove_file_quietly(ctx.blocking, output_path);
  co_return failure;
}

ProgramRun video4linux2_run(const LinuxCaptureRoute& route, std::string label,
                            std::vector<std::string> arguments) {
  ProgramRun run;
  run.program = route.program;
  run.arguments = std::move(arguments);
  run.time_limit = route.time_limit;
  run.start_label = label + " (" + route.program + ")";
  run.run_label = std::move(label);
  return run;
}

// Two frame grabs from the device: first asking for the camera's compressed stream, which most
// webcams deliver at their larger sizes, then the plain grab. True once one succeeded.
asio::awaitable<bool> linux_route(const RuntimeContext& ctx, const LinuxCaptureRoute& route,
                                  const std::string& resolution, const std::string& output_path,
                                  std::vector<std::string>& errors) {
  const std::string mjpeg_label = "ffmpeg video4linux2 mjpeg capture";
  ProgramRun mjpeg = video4linux2_run(
      route, mjpeg_label,
      {"-y", "-loglevel", "error", "-f", "video4linux2", "-input_format", "mjpeg", "-video_size",
       resolution, "-i", route.device, "-vframes", "1", output_path});
  auto first = co_await run_capture_command(ctx.blocking, mjpeg_label, output_path, mjpeg);
  if (!first) co_return true;
  errors.push_back(std::move(*first));

  const std::string plain_label = "ffmpeg video4linux2 capture";
  ProgramRun plain =
      video4linux2_run(route, plain_label,
                       {"-y", "-loglevel", "error", "-f", "video4linux2", "-video_size", resolution,
                        "-i", route.device, "-vframes", "1", output_path});
  auto second = co_await run_capture_command(ctx.blocking, plain_label, output_path, plain);
  if (!second) co_return true;
  errors.push_back(std::move(*second));
  co_return false;
}

std::string joined(const std::vector<std::string>& errors) {
  std::string text(kUnableToCapture);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += " | ";
    text += errors[i];
  }
  return text;
}

}  // namespace

std::string capture_file_name(std::string_view camera_id) {
  std::string part;
  for (const char c : camera_id) part.push_back(ascii_alnum(c) ? c : '_');
  if (part.empty()) part = "default";
  return "quor-photo-" + part + "-" + std::to_string(::getpid()) + "-" +
         new_hyphenated_id("capture") + ".jpg";
}

const LinuxCaptureRoute& default_capture_route() {
  static const LinuxCaptureRoute route;
  return route;
}

asio::awaitable<CameraCapture> camera_capture(const RuntimeContext& ctx, std::string camera_id,
                                              std::string resolution,
                                              const LinuxCaptureRoute& route) {
  CameraCapture capture;
  if (!valid_camera_id(camera_id)) {
    capture.failure = std::string(kUnableToCapture) + "camera_id is not a valid camera id";
    co_return capture;
  }
  if (!valid_resolution(resolution)) {
    capture.failure =
        std::string(kUnableToCapture) + "resolution is not of the form <width>x<height>";
    co_return capture;
  }
  const std::string output_path =
      (ctx.state->config.folders.temp_dir / capture_file_name(camera_id)).string();
  std::vector<std::string> errors;

  bool captured = false;
  if (const auto& command = ctx.state->config.camera.capture_command) {
    auto failure = co_await run_custom_command(ctx, *command, output_path, camera_id, resolution);
    captured = !failure;
    if (failure) errors.push_back(std::move(*failure));
  }
  if (!captured) captured = co_await linux_route(ctx, route, resolution, output_path, errors);
  if (!captured) {
    capture.failure = joined(errors);
    co_return capture;
  }
  CapturedPhoto photo = co_await read_captured_photo(ctx.blocking, output_path);
  capture.bytes = std::move(photo.bytes);
  capture.failure = std::move(photo.failure);
  co_return capture;
}

}  // namespace quor::runtime::execution
