#pragma once

// The compose sheet as a window on the desktop: a ComposeSheet over the tessary-share-sheet
// helper, which alone loads GTK. The window stays open during the post to show its progress, and
// goes when the post ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/ComposeSheet.h"
#include "host/sheet/DesktopSheetClient.h"
#include "host/sheet/SheetProtocol.h"
#include "platform/Env.h"

namespace tessary::host {

// The rows the sheet shows for `items`. `paths[i][j]` is the file of items[i].attachments[j]
// (empty for a link); a row for a file carries it and its content type, for the row's thumbnail
// and icon. A row is shared unless the post will ignore it.
std::vector<sheet::SheetRow> sheetRows(
    const std::vector<ItemPreview>& items,
    const std::vector<std::vector<std::filesystem::path>>& paths);

// The helper's folder relative to the folder of the program, as installed: with the usual
// directories "../libexec/tessary-share".
extern const char* const kSheetFolderFromProgram;

// Where the helper of the program at `program` (its resolved path, /proc/self/exe) is: in the
// program's own folder (the build tree puts it there), else in kSheetFolderFromProgram below
// that folder. Only places relative to the program are looked at, never a path fixed at build
// time. None when neither holds an executable regular file (as `env` sees it), or `program` is
// empty.
std::optional<std::filesystem::path> findSheetProgram(platform::Env& env,
                                                      const std::filesystem::path& program);

// Whether the environment names a display the sheet could use: WAYLAND_DISPLAY or DISPLAY set
// and not empty. Whether the display answers only the helper can tell.
bool displayNamed(platform::Env& env);

class DesktopComposeSheet final : public ComposeSheet {
 public:
  DesktopComposeSheet(std::filesystem::path helper,
                      std::vector<std::vector<std::filesystem::path>> paths);

  // Posted with the note byte for byte, cancelled, or unavailable when the window never
  // appeared.
  SheetResult run(const std::string& title, const std::vector<ItemPreview>& items) override;
  void showProgress(std::uint64_t stored, std::uint64_t total) override;
  void close() override;

 private:
  sheet::DesktopSheetClient client_;
  std::vector<std::vector<std::filesystem::path>> paths_;
};

}  // namespace tessary::host
