/*
 * Reads command arguments from tables: a Field array describes each record, read_record checks the
 * JSON against it, and the read_args specialisations build the structs from the resulting values.
 * Values are addressed by field position, so the row order of a table fixes both the array form of
 * the payload and the indexes used in the lambdas. Reasons travel upwards bare, and read_payload
 * wraps them once at the outermost level. NoArgs bypasses all of this.
 */
#include "lib/command_args.hpp"

#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvel {
namespace {

using nlohmann::json;

// The JSON types a field accepts. The _or_null kinds take an explicit null as no value; whether
// the key may be absent is decided separately by Field::required.
enum class Kind { text, text_or_null, boolean, number, selection_or_null };

struct Field {
  std::string_view name;
  std::string_view alias;  // empty: none
  Kind kind;
  // Concerns presence only: a required field that is present still has to pass its kind's check.
  bool required;
};

struct Record {
  std::string_view name;  // "DeviceArgs"
  std::span<const Field> fields;
};

using Values = std::vector<std::optional<json>>;  // per field; none = absent or null
using Read = tl::expected<Values, std::string>;

// to_selection reads these rows by index, 0 to 3 for the corners and 4 and 5 for the viewport, so
// reordering them silently swaps coordinates.
constexpr Field kSelectionFields[] = {
    {"x0", "", Kind::number, true},
    {"y0", "", Kind::number, true},
    {"x1", "", Kind::number, true},
    {"y1", "", Kind::number, true},
    {"viewport_width", "viewportWidth", Kind::number, true},
    {"viewport_height", "viewportHeight", Kind::number, true},
};
constexpr Record kSelection{"Selection", kSelectionFields};

// What the reader found, as its messages name it.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // dump adds the quotes and escapes seen in the message. With its default strict handler it
      // would throw on invalid UTF-8; replace substitutes the bad bytes instead.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string array_expectation(const Record& record) {
  return fmt::format("struct {} with {} element{}", record.name, record.fields.size(),
                     record.fields.size() == 1 ? "" : "s");
}

// Declared ahead because read_field and read_record call each other for a nested record. The
// recursion stops after one level, since kSelection holds only numbers.
Read read_record(const Record& record, const json& value);

// Checks one value against its field; none for a null that stands for no value.
tl::expected<std::optional<json>, std::string> read_field(const Field& field, const json& value) {
  switch (field.kind) {
    case Kind::text:
      if (value.is_string()) return value;
      return tl::unexpected(invalid_type(value, "a string"));
    case Kind::text_or_null:
      // This is a success holding an empty optional, not an error.
      if (value.is_null()) return std::nullopt;
      if (value.is_string()) return value;
      return tl::unexpected(invalid_type(value, "a string"));
    case Kind::boolean:
      if (value.is_boolean()) return value;
      return tl::unexpected(invalid_type(value, "a boolean"));
    case Kind::number:
      // Integers pass too and become doubles on conversion, so a coordinate of 1 reads as 1.0.
      if (value.is_number()) return value;
      return tl::unexpected(invalid_type(value, "f64"));
    case Kind::selection_or_null: {
      if (value.is_null()) return std::nullopt;
      // Run only for its verdict: a bad selection fails here with the inner reason, and the raw
      // JSON is passed on for to_selection to read again.
      auto inner = read_record(kSelection, value);
      if (!inner) return tl::unexpected(inner.error());
      return value;  // valid; converted again by the caller
    }
  }
  // Reached only by a kind outside the enum, as every case above returns.
  return tl::unexpected(std::string("unreadable field"));
}

Read read_record(const Record& record, const json& value) {
  // All slots start empty, so an optional field that never turns up stays none without further
  // work.
  Values values(record.fields.size());
  // Kept apart from values because a null counts as present yet leaves its slot empty. With
  // {"deviceId":null,"device_id":"m"} the first key marks field 0 as seen, and the second is
  // refused as a duplicate although values[0] is still none.
  std::vector<bool> seen(record.fields.size(), false);
  if (value.is_object()) {
    // nlohmann::json keeps members in byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      // Finds the field whose name or alias equals the key. The test for an empty alias keeps a
      // member with the key "" from matching a field that has no alias.
      std::size_t index = 0;
      while (index < record.fields.size() && record.fields[index].name != key &&
             (record.fields[index].alias.empty() || record.fields[index].alias != key)) {
        ++index;
      }
      // An unknown key is skipped before its value is looked at, so it can hold anything.
      if (index == record.fields.size()) continue;
      if (seen[index]) {
        return tl::unexpected(fmt::format("duplicate field `{}`", record.fields[index].name));
      }
      auto read = read_field(record.fields[index], member);
      if (!read) return tl::unexpected(read.error());
      seen[index] = true;
      values[index] = std::move(*read);
    }
    // Runs after all members are read, so a wrong type or a duplicate is reported ahead of a
    // missing field: {"token":5} complains about the integer, not about encounter_id. Among
    // several missing fields the first in table order is named.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].required && !seen[i]) {
        return tl::unexpected(fmt::format("missing field `{}`", record.fields[i].name));
      }
    }
    return values;
  }
  if (value.is_array()) {
    // Walks the fields rather than the elements, so a short array fails only on reaching a
    // required field. ["e",null,"u"] read as RecordingStartArgs fails at i = 3 with length 3,
    // while [] read as DeviceArgs leaves device_id none.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (i >= value.size()) {
        if (record.fields[i].required) {
          return tl::unexpected(fmt::format("invalid length {}, expected {}", value.size(),
                                            array_expectation(record)));
        }
        continue;
      }
      auto read = read_field(record.fields[i], value[i]);
      if (!read) return tl::unexpected(read.error());
      values[i] = std::move(*read);
    }
    // Checked last, so a wrong type among the leading elements is reported before the excess
    // length.
    if (value.size() > record.fields.size()) {
      return tl::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return values;
  }
  // Null and scalars end here, even for a record whose fields are all optional: null is not taken
  // as an empty object.
  return tl::unexpected(invalid_type(value, fmt::format("struct {}", record.name)));
}

Read read_payload(const Record& record, const shell::Payload& payload) {
  auto wrap = [](std::string_view reason) {
    return fmt::format("명령 인자가 올바르지 않습니다. ({})", reason);
  };
  const auto* value = std::get_if<json>(&payload);
  // The payload holds raw bytes rather than JSON.
  if (!value) return tl::unexpected(wrap("JSON 객체가 아닙니다"));
  auto read = read_record(record, *value);
  if (!read) return tl::unexpected(wrap(read.error()));
  return read;
}

// Requires a filled slot. That holds for a required Kind::text field, because read_record fails
// when it is absent, null or not a string.
std::string text(const std::optional<json>& value) { return value->get<std::string>(); }

std::optional<std::string> optional_text(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

Selection to_selection(const json& value) {
  // Dereferenced unchecked: the value must already have passed read_field as a selection. All six
  // fields are required numbers, so each slot is filled as well.
  const Values v = *read_record(kSelection, value);
  return Selection{v[0]->get<double>(), v[1]->get<double>(), v[2]->get<double>(),
                   v[3]->get<double>(), v[4]->get<double>(), v[5]->get<double>()};
}

constexpr Field kDeviceFields[] = {{"device_id", "deviceId", Kind::text_or_null, false}};
// The row order matches the member order of RecordingStartArgs, with the optional device_id
// second; the array form must therefore carry a null there to reach server_url.
constexpr Field kRecordingStartFields[] = {
    {"encounter_id", "encounterId", Kind::text, true},
    {"device_id", "deviceId", Kind::text_or_null, false},
    {"server_url", "serverUrl", Kind::text, true},
    {"token", "", Kind::text, true},
};
constexpr Field kServerFields[] = {
    {"server_url", "serverUrl", Kind::text, true},
    {"token", "", Kind::text, true},
};
constexpr Field kClientFields[] = {{"client_id", "clientId", Kind::text, true}};
constexpr Field kFileFields[] = {{"file_path", "filePath", Kind::text, true}};
constexpr Field kTextFields[] = {{"text", "", Kind::text, true}};
constexpr Field kOnTopFields[] = {{"on", "", Kind::boolean, true}};
constexpr Field kSavedLoginFields[] = {
    {"username", "", Kind::text, true},
    {"password", "", Kind::text, true},
};
constexpr Field kFinishFields[] = {{"selection", "", Kind::selection_or_null, false}};

}  // namespace

template <>
ArgsResult<NoArgs> read_args<NoArgs>(const shell::Payload&) {
  return NoArgs{};
}

template <>
ArgsResult<DeviceArgs> read_args<DeviceArgs>(const shell::Payload& payload) {
  // map runs the lambda only on success and passes an error through unchanged, so the lambda can
  // rely on the checks of read_record.
  return read_payload({"DeviceArgs", kDeviceFields}, payload).map([](const Values& v) {
    return DeviceArgs{optional_text(v[0])};
  });
}

template <>
ArgsResult<RecordingStartArgs> read_args<RecordingStartArgs>(const shell::Payload& payload) {
  return read_payload({"RecordingStartArgs", kRecordingStartFields}, payload)
      .map([](const Values& v) {
        return RecordingStartArgs{text(v[0]), optional_text(v[1]), text(v[2]), text(v[3])};
      });
}

template <>
ArgsResult<ServerArgs> read_args<ServerArgs>(const shell::Payload& payload) {
  return read_payload({"ServerArgs", kServerFields}, payload).map([](const Values& v) {
    return ServerArgs{text(v[0]), text(v[1])};
  });
}

template <>
ArgsResult<ClientArgs> read_args<ClientArgs>(const shell::Payload& payload) {
  return read_payload({"ClientArgs", kClientFields}, payload).map([](const Values& v) {
    return ClientArgs{text(v[0])};
  });
}

template <>
ArgsResult<FileArgs> read_args<FileArgs>(const shell::Payload& payload) {
  return read_payload({"FileArgs", kFileFields}, payload).map([](const Values& v) {
    return FileArgs{text(v[0])};
  });
}

template <>
ArgsResult<TextArgs> read_args<TextArgs>(const shell::Payload& payload) {
  return read_payload({"TextArgs", kTextFields}, payload).map([](const Values& v) {
    return TextArgs{text(v[0])};
  });
}

template <>
ArgsResult<OnTopArgs> read_args<OnTopArgs>(const shell::Payload& payload) {
  return read_payload({"OnTopArgs", kOnTopFields}, payload).map([](const Values& v) {
    return OnTopArgs{v[0]->get<bool>()};
  });
}

template <>
ArgsResult<SavedLogin> read_args<SavedLogin>(const shell::Payload& payload) {
  return read_payload({"SavedLogin", kSavedLoginFields}, payload).map([](const Values& v) {
    return SavedLogin{text(v[0]), text(v[1])};
  });
}

template <>
ArgsResult<FinishArgs> read_args<FinishArgs>(const shell::Payload& payload) {
  return read_payload({"FinishArgs", kFinishFields}, payload).map([](const Values& v) {
    FinishArgs args;
    // An absent selection and an explicit null both leave the slot empty and so give the same
    // result, no selection.
    if (v[0]) args.selection = to_selection(*v[0]);
    return args;
  });
}

}  // namespace quorvel
