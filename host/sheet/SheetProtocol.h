#pragma once

// The lines tessary-share and its desktop sheet (tessary-share-sheet) exchange: one JSON object
// per line, the request and the progress from the host, the events from the sheet. Both sides
// encode and decode through here, so that the two ends cannot drift apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::sheet {

// One attachment as the sheet shows it.
struct SheetRow {
  // Shown as text exactly, never as markup.
  std::string name{};
  // "PDF document", "image", "link", or the type of what is not shared.
  std::string kind{};
  std::optional<std::uint64_t> size{};
  // The file, for a thumbnail of an image. Empty for a link.
  std::string path{};
  // The content type, for the row's icon. Empty when unknown.
  std::string mime{};
  bool shared = true;
  // Why the row is not shared; empty when it is.
  std::string reason{};

  friend bool operator==(const SheetRow&, const SheetRow&) = default;
};

struct SheetRequest {
  std::string title{};
  std::vector<SheetRow> rows{};

  friend bool operator==(const SheetRequest&, const SheetRequest&) = default;
};

// ---- Host to sheet.

// The request as one line, newline included. Text that is not valid UTF-8 is replaced with
// U+FFFD rather than failing: a sheet is still better than none.
std::string encodeRequest(const SheetRequest& request);
// The request, or a sentence saying what is wrong with `text`.
std::variant<SheetRequest, std::string> decodeRequest(std::string_view text);

struct Progress {
  std::uint64_t stored = 0;
  std::uint64_t total = 0;
};
struct Done {};
// What follows a post: progress, the end, or a line the sheet does not know (ignored, so that a
// newer host may say more).
using HostMessage = std::variant<Progress, Done, std::monostate>;

std::string encodeProgress(std::uint64_t stored, std::uint64_t total);
std::string encodeDone();
HostMessage decodeHostMessage(std::string_view text);

// ---- Sheet to host.

struct Shown {};
struct Posted {
  // Byte for byte what the user typed.
  std::string note;
  // The startup notification ID or activation token the toolkit gave the sheet as Post was
  // pressed, for the application the post opens: the desktop lets its window take the focus.
  // None when the toolkit gave none.
  std::optional<std::string> activationToken = std::nullopt;
};
struct Cancelled {};
struct Unknown {};
using SheetEvent = std::variant<Shown, Posted, Cancelled, Unknown>;

std::string encodeShown();
std::string encodePosted(std::string_view note,
                         const std::optional<std::string>& activationToken = std::nullopt);
std::string encodeCancelled();
// Unknown for a line that is not one of the events (not JSON, or an event it does not know).
SheetEvent decodeSheetEvent(std::string_view text);

}  // namespace tessary::sheet
