/*
 * Turns the previews of a share into rows for the sheet helper, finds that helper's program, and
 * carries its answer back as a SheetResult. run() builds the rows from the paths given at
 * construction, so those must be in the same order as the items and attachments it is passed.
 * showProgress() and close() talk to the same client_ as run(), and so belong after it.
 */
#include "host/DesktopSheet.h"

#include "desktop/SharedMimeInfo.h"

namespace tessary::host {

std::vector<sheet::SheetRow> sheetRows(
    const std::vector<ItemPreview>& items,
    const std::vector<std::vector<std::filesystem::path>>& paths) {
  std::vector<sheet::SheetRow> rows;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = 0; j < items[i].attachments.size(); ++j) {
      const AttachmentPreview& attachment = items[i].attachments[j];
      sheet::SheetRow row{.name = attachment.name,
                          .kind = attachment.kind,
                          .size = attachment.size,
                          .shared = attachment.fate != AttachmentPreview::Fate::ignored,
                          .reason = attachment.reason};
      // `paths` may be shorter than `items` at either level. An attachment without an entry is
      // treated like one with an empty path: with paths {{a}} and two attachments in item 0, j = 1
      // gives null and that row gets neither path nor MIME type.
      const std::filesystem::path* path =
          i < paths.size() && j < paths[i].size() ? &paths[i][j] : nullptr;
      if (path && !path->empty()) {
        row.path = path->string();
        // By the name alone: the sheet wants an icon, and reading every file for one would
        // delay it.
        row.mime = desktop::guessMIMEType(path->filename().string(), {}).value_or("");
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

const char* const kSheetFolderFromProgram = TESSARY_SHEET_FROM_PROGRAM;

std::optional<std::filesystem::path> findSheetProgram(platform::Env& env,
                                                      const std::filesystem::path& program) {
  if (program.empty())
    return std::nullopt;
  const std::filesystem::path folder = program.parent_path();
  for (const auto& candidate :
       {folder / "tessary-share-sheet", folder / kSheetFolderFromProgram / "tessary-share-sheet"}) {
    // The first match wins, so a helper beside the program hides an installed one. Normalising
    // removes the "..": /usr/bin/../libexec/x becomes /usr/libexec/x.
    if (env.isExecutableFile(candidate))
      return candidate.lexically_normal();
  }
  return std::nullopt;
}

bool displayNamed(platform::Env& env) {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    if (!env.environmentVariable(name).value_or("").empty())
      return true;
  }
  return false;
}

DesktopComposeSheet::DesktopComposeSheet(std::filesystem::path helper,
                                         std::vector<std::vector<std::filesystem::path>> paths)
    : client_(std::move(helper)), paths_(std::move(paths)) {}

SheetResult DesktopComposeSheet::run(const std::string& title,
                                     const std::vector<ItemPreview>& items) {
  const sheet::SheetAnswer answer = client_.run({.title = title, .rows = sheetRows(items, paths_)});
  switch (answer.kind) {
    case sheet::SheetAnswer::Kind::posted:
      return {.posted = true, .note = answer.note, .activationToken = answer.activationToken};
    case sheet::SheetAnswer::Kind::cancelled:
      return {};
    case sheet::SheetAnswer::Kind::unavailable:
      // Leaves the switch for the return below, the only result that carries the helper's problem.
      break;
  }
  return {.unavailable = true, .problem = answer.problem};
}

void DesktopComposeSheet::showProgress(std::uint64_t stored, std::uint64_t total) {
  client_.sendProgress(stored, total);
}

void DesktopComposeSheet::close() {
  client_.finish();
}

}  // namespace tessary::host
