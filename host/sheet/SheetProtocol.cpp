/*
 * Builds each message as a JSON object and turns it into text through line(); the decoders go the
 * other way, starting from parseObject() and taking null as their cue to refuse. Members are then
 * looked up by name and their type is checked before the value is read, so a wrong type becomes a
 * return value. A bad request yields a sentence naming the fault, while a bad host message or
 * event yields an empty alternative that the reader can skip. No state is kept between calls.
 */
#include "host/sheet/SheetProtocol.h"

#include <nlohmann/json.hpp>

namespace tessary::sheet {

namespace {

using nlohmann::json;

// Indent -1 gives compact output, and JSON escapes a newline inside a string as \n, so the newline
// added here is the only one and can mark the end of the message. The replace handler matters
// because the default one throws on invalid UTF-8.
std::string line(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Parses one line, or gives null for anything that is not a JSON object. The value is moved out,
// never copied: a copy recurses once per level of nesting, and a line of a million nested objects
// is valid JSON that would overflow the stack.
json parseObject(std::string_view text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse gives a discarded value, which is not an object either, so this one
  // test covers both bad syntax and valid JSON such as [1].
  if (!parsed.is_object())
    return json();
  return parsed;
}

// The optional string member `key` into `out`; false when it is there but not a string.
bool optionalString(const json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  // Absent and null both leave `out` as it was, so the caller's default stands.
  if (found == object.end() || found->is_null())
    return true;
  if (!found->is_string())
    return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

std::string encodeRequest(const SheetRequest& request) {
  json rows = json::array();
  for (const SheetRow& row : request.rows) {
    json entry = {{"name", row.name}, {"kind", row.kind}, {"shared", row.shared}};
    // Tests that a size is present, not that it is nonzero: an empty file still sends "size":0.
    // The members left out here decode to the same defaults, so a row compares equal after the
    // round trip.
    if (row.size)
      entry["size"] = *row.size;
    if (!row.path.empty())
      entry["path"] = row.path;
    if (!row.mime.empty())
      entry["mime"] = row.mime;
    if (!row.reason.empty())
      entry["reason"] = row.reason;
    rows.push_back(std::move(entry));
  }
  return line({{"title", request.title}, {"rows", std::move(rows)}});
}

std::variant<SheetRequest, std::string> decodeRequest(std::string_view text) {
  const json object = parseObject(text);
  if (object.is_null())
    return std::string("the request is not a JSON object");
  SheetRequest request;
  if (!optionalString(object, "title", request.title))
    return std::string("the request's \"title\" is not text");
  const auto rows = object.find("rows");
  if (rows == object.end() || !rows->is_array())
    return std::string("the request has no \"rows\" list");
  request.rows.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const json& entry = (*rows)[i];
    // Rows are counted from 1 in messages, so index 0 is reported as "row 1".
    const std::string where = "row " + std::to_string(i + 1);
    if (!entry.is_object())
      return where + " is not an object";
    SheetRow row;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string())
      return where + " has no \"name\"";
    row.name = name->get<std::string>();
    if (!optionalString(entry, "kind", row.kind) || !optionalString(entry, "path", row.path) ||
        !optionalString(entry, "mime", row.mime) || !optionalString(entry, "reason", row.reason))
      return where + " has a text field that is not text";
    if (const auto size = entry.find("size"); size != entry.end() && !size->is_null()) {
      // -1 parses as a signed number and 1.5 as a floating one, so both are refused; 0 passes.
      if (!size->is_number_unsigned())
        return where + "'s \"size\" is not a number of bytes";
      row.size = size->get<std::uint64_t>();
    }
    // Unlike the other optional members, a null here is refused; only a missing "shared" keeps the
    // default of true.
    if (const auto shared = entry.find("shared"); shared != entry.end()) {
      if (!shared->is_boolean())
        return where + "'s \"shared\" is not true or false";
      row.shared = shared->get<bool>();
    }
    request.rows.push_back(std::move(row));
  }
  return request;
}

std::string encodeProgress(std::uint64_t stored, std::uint64_t total) {
  return line({{"progress", {{"stored", stored}, {"total", total}}}});
}

std::string encodeDone() {
  return line({{"done", true}});
}

HostMessage decodeHostMessage(std::string_view text) {
  const json object = parseObject(text);
  if (object.is_null())
    return std::monostate();
  // Only a literal true ends the exchange. With "done":false the line is still examined for
  // progress, and a line holding both counts as done.
  if (const auto done = object.find("done"); done != object.end() && *done == true)
    return Done();
  const auto progress = object.find("progress");
  if (progress == object.end() || !progress->is_object())
    return std::monostate();
  const auto stored = progress->find("stored");
  const auto total = progress->find("total");
  // Both counts are required. Their relation is not checked, so `stored` may exceed `total`.
  if (stored == progress->end() || total == progress->end() || !stored->is_number_unsigned() ||
      !total->is_number_unsigned())
    return std::monostate();
  return Progress{stored->get<std::uint64_t>(), total->get<std::uint64_t>()};
}

std::string encodeShown() {
  return line({{"event", "shown"}});
}

std::string encodePosted(std::string_view note, const std::optional<std::string>& activationToken) {
  json object = {{"event", "post"}, {"note", std::string(note)}};
  // A token that is present but empty is written too, and decodeSheetEvent() then reads it as
  // none.
  if (activationToken)
    object["activation_token"] = *activationToken;
  return line(object);
}

std::string encodeCancelled() {
  return line({{"event", "cancel"}});
}

SheetEvent decodeSheetEvent(std::string_view text) {
  const json object = parseObject(text);
  if (object.is_null())
    return Unknown();
  const auto event = object.find("event");
  if (event == object.end() || !event->is_string())
    return Unknown();
  // A reference into `object`, valid only as long as that lives.
  const std::string& name = event->get_ref<const std::string&>();
  if (name == "shown")
    return Shown();
  if (name == "cancel")
    return Cancelled();
  if (name == "post") {
    Posted posted;
    // A post without a note is still a post, with an empty note; a note of another type makes the
    // whole line Unknown.
    if (!optionalString(object, "note", posted.note))
      return Unknown();
    // A token the host cannot use is no reason to lose the post.
    if (std::string token; optionalString(object, "activation_token", token) && !token.empty())
      posted.activationToken = std::move(token);
    return posted;
  }
  return Unknown();
}

}  // namespace tessary::sheet
