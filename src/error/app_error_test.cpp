/*
 * Checks the error codes against a written-out table of numbers and names, then the message
 * templates and the diagnostic forms. The expected texts are spelled out in full, so a changed
 * word, space or code position shows up as a failure.
 */
#include "error/app_error.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ErrorCode, EveryValueHasOneWireAndOneDiagnosticName) {
  struct Case {
    int value;
    std::string_view wire;
    std::string_view diagnostic;
  };
  // The numbers are literals rather than enumerators, so that reordering the enum fails here even
  // if both name tables are reordered with it.
  const Case cases[] = {
      {0, "no_microphone", "NoMicrophone"},       {1, "device_not_found", "DeviceNotFound"},
      {2, "device_lost", "DeviceLost"},           {3, "device_busy", "DeviceBusy"},
      {4, "permission_denied", "PermissionDenied"}, {5, "already_recording", "AlreadyRecording"},
      {6, "not_recording", "NotRecording"},       {7, "busy", "Busy"},
      {8, "invalid_argument", "InvalidArgument"}, {9, "path_not_allowed", "PathNotAllowed"},
      {10, "not_found", "NotFound"},              {11, "audio", "Audio"},
      {12, "io", "Io"},                           {13, "network", "Network"},
      {14, "server", "Server"},                   {15, "unauthorized", "Unauthorized"},
      {16, "screen", "Screen"},
  };
  // A set drops duplicates: reaching 17 entries shows that no two codes share a wire name and that
  // no code is absent from the table.
  std::set<std::string_view> wires;
  for (const auto& c : cases) {
    auto code = static_cast<ErrorCode>(c.value);
    EXPECT_EQ(wire_name(code), c.wire);
    EXPECT_EQ(diagnostic_name(code), c.diagnostic);
    wires.insert(wire_name(code));
  }
  EXPECT_EQ(wires.size(), static_cast<std::size_t>(kErrorCodeCount));
}

TEST(AppError, DisplayIsTheMessageAlone) {
  AppError e{ErrorCode::server, "서버가 응답하지 않습니다."};
  EXPECT_EQ(e.display(), "서버가 응답하지 않습니다.");
  EXPECT_EQ(fmt::format("{}", e), "서버가 응답하지 않습니다.");
}

TEST(AppError, SharedConstructorsFillTheTemplates) {
  AppError io = io_error("클립보드에 넣지 못했습니다.", "x");
  EXPECT_EQ(io.code, ErrorCode::io);
  EXPECT_EQ(io.message, "클립보드에 넣지 못했습니다. (x)");

  // Nests two templates: the interruption text becomes the cause inside the parentheses.
  AppError interrupted = input_open_failed(interrupted_text("task cancelled"));
  EXPECT_EQ(interrupted.code, ErrorCode::audio);
  EXPECT_EQ(interrupted.message, "마이크를 열 수 없습니다. (작업이 중단되었습니다: task cancelled)");

  EXPECT_EQ(already_recording_error().code, ErrorCode::already_recording);
}

TEST(AppError, DiagnosticFormEscapesTheMessage) {
  // The message holds real quotes and a real line break; the diagnostic forms must show them as
  // two-character escapes, while display() returns them untouched.
  AppError e{ErrorCode::io, "a \"b\"\nc"};
  EXPECT_EQ(e.diagnostic(), R"(AppError { code: Io, message: "a \"b\"\nc" })");
  EXPECT_EQ(e.diagnostic_multiline(),
            "AppError {\n    code: Io,\n    message: \"a \\\"b\\\"\\nc\",\n}");
  EXPECT_EQ(e.display(), "a \"b\"\nc");
}

}  // namespace
}  // namespace quorvel
