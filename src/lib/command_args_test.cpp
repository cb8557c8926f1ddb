/*
 * Checks the argument reader from outside through read_args: a table of payloads with their exact
 * rejection texts, then raw bytes, then the values that land in each member. The texts are
 * compared whole, so any change of wording or of the order in which errors are detected shows up
 * here.
 */
#include "lib/command_args.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using nlohmann::json;

// parse throws on malformed text, so a typing error in a case fails the test instead of passing as
// a rejection.
shell::Payload js(std::string_view text) { return json::parse(text); }

// Spells out the wrapper independently of the reader's format string, so a change to that string
// makes the comparisons fail.
std::string wrapped(std::string_view reason) {
  return "명령 인자가 올바르지 않습니다. (" + std::string(reason) + ")";
}

// The rejection text of reading `payload` as Args, or "" when it reads.
template <class Args>
std::string error_of(const shell::Payload& payload) {
  // An empty result is unambiguous, because every rejection carries the wrapper text and is never
  // empty.
  auto read = read_args<Args>(payload);
  return read ? "" : read.error();
}

TEST(CommandArgs, RejectionTexts) {
  struct Case {
    // Each instantiation of error_of has this same signature, which lets rows for different
    // records share one table.
    std::string (*read)(const shell::Payload&);
    std::string_view payload;
    std::string_view reason;  // empty: reads
  };
  // Several rows pin down precedence as well as wording: {"token":5} must report the wrong type
  // although other fields are missing, and null must be refused even where {} reads. The
  // five-element selection names the inner record and its length, and the reason is wrapped only
  // once.
  const Case cases[] = {
      {error_of<DeviceArgs>, R"({})", ""},
      {error_of<DeviceArgs>, R"({"deviceId":null})", ""},
      {error_of<DeviceArgs>, R"({"device_id":5})",
       "invalid type: integer `5`, expected a string"},
      {error_of<DeviceArgs>, R"(null)", "invalid type: null, expected struct DeviceArgs"},
      {error_of<DeviceArgs>, R"([])", ""},
      {error_of<RecordingStartArgs>,
       R"({"encounter_id":"e","server_url":"u","serverUrl":"u","token":"t"})",
       "duplicate field `server_url`"},
      {error_of<RecordingStartArgs>, R"(["e",null,"u","t"])", ""},
      {error_of<RecordingStartArgs>, R"(["e",null,"u"])",
       "invalid length 3, expected struct RecordingStartArgs with 4 elements"},
      {error_of<RecordingStartArgs>, R"({"token":5})",
       "invalid type: integer `5`, expected a string"},
      {error_of<RecordingStartArgs>, R"({"token":"t","serverUrl":"u"})",
       "missing field `encounter_id`"},
      {error_of<RecordingStartArgs>, R"({"encounterId":"e","serverUrl":"u","token":"t","x":[]})",
       ""},
      {error_of<ServerArgs>, R"(["u","t","x"])",
       "invalid length 3, expected fewer elements in array"},
      {error_of<ServerArgs>, R"(["u"])",
       "invalid length 1, expected struct ServerArgs with 2 elements"},
      {error_of<ServerArgs>, R"({"server_url":1.5,"token":"t"})",
       "invalid type: floating point `1.5`, expected a string"},
      {error_of<OnTopArgs>, R"({"on":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {error_of<OnTopArgs>, R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
      {error_of<OnTopArgs>, R"([true])", ""},
      {error_of<OnTopArgs>, R"([])", "invalid length 0, expected struct OnTopArgs with 1 element"},
      {error_of<TextArgs>, R"({"text":"","extra":1})", ""},
      {error_of<TextArgs>, R"({"text":null})", "invalid type: null, expected a string"},
      {error_of<FileArgs>, R"("abc")", R"(invalid type: string "abc", expected struct FileArgs)"},
      {error_of<FileArgs>, R"(true)", "invalid type: boolean `true`, expected struct FileArgs"},
      {error_of<ClientArgs>, R"({"clientId":[1]})", "invalid type: sequence, expected a string"},
      {error_of<SavedLogin>, R"({"username":"u","password":{}})",
       "invalid type: map, expected a string"},
      {error_of<FinishArgs>, R"({})", ""},
      {error_of<FinishArgs>, R"([])", ""},
      {error_of<FinishArgs>, R"({"selection":null})", ""},
      {error_of<FinishArgs>, R"({"selection":[1,2,3,4,5]})",
       "invalid length 5, expected struct Selection with 6 elements"},
      {error_of<FinishArgs>,
       R"({"selection":{"x0":0,"y0":0,"x1":1,"y1":1,"viewportWidth":"w","viewport_height":2}})",
       R"(invalid type: string "w", expected f64)"},
  };
  for (const auto& c : cases) {
    // The payload is streamed into the failure message to identify the row.
    EXPECT_EQ(c.read(js(c.payload)), c.reason.empty() ? "" : wrapped(c.reason)) << c.payload;
  }
}

TEST(CommandArgs, RawBytesAreNoJsonObjectUnlessTheCommandReadsNothing) {
  const shell::Payload bytes = shell::Bytes{1, 2, 3};
  EXPECT_EQ(error_of<SavedLogin>(bytes), wrapped("JSON 객체가 아닙니다"));
  // NoArgs succeeds on the same bytes, since its reader does not look at the payload.
  EXPECT_TRUE(read_args<NoArgs>(bytes));
}

TEST(CommandArgs, ValuesArriveInTheirFields) {
  // Mixes aliases with a snake_case key in one object, in an order different from the table's, so
  // values must be placed by name.
  auto start = read_args<RecordingStartArgs>(
      js(R"({"deviceId":"mic","encounterId":"e","server_url":"","token":" t "})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->encounter_id, "e");
  EXPECT_EQ(start->device_id, "mic");
  // An empty string satisfies a required field, and the next check shows that surrounding spaces
  // are kept.
  EXPECT_EQ(start->server_url, "");
  EXPECT_EQ(start->token, " t ");
  // The null at position 1 becomes none and does not shift the strings after it.
  EXPECT_EQ(read_args<RecordingStartArgs>(js(R"(["e",null,"u","t"])"))->device_id, std::nullopt);

  auto finish = read_args<FinishArgs>(js(
      R"({"selection":{"x0":1,"y0":2.5,"x1":3,"y1":4,"viewportWidth":800,"viewportHeight":600}})"));
  // Guards both dereferences below.
  ASSERT_TRUE(finish && finish->selection);
  EXPECT_EQ(finish->selection->y0, 2.5);
  // Sent as the integer 600 under its alias, it arrives as a double.
  EXPECT_EQ(finish->selection->viewport_height, 600.0);
  // The value false must come through as a value and not be mistaken for an absent one.
  EXPECT_EQ(read_args<OnTopArgs>(js("[false]"))->on, false);
}

}  // namespace
}  // namespace quorvel
