#pragma once

// The compose sheet, in a terminal: the sheet's title, what is being shared, and a note field.
// The user types the note, blank lines and all; Ctrl-D at the start of a line posts, Ctrl-C
// cancels.

#include <string>
#include <vector>

#include "host/Attachments.h"

namespace tessary::host {

// The sheet as text: title, preview and the keys, ending with the first prompt.
std::string renderComposeSheet(const std::string& title, const std::vector<ItemPreview>& items);

struct SheetResult {
  bool posted = false;
  // What the user typed, every byte of it, line breaks included. Empty when the user posted at
  // once.
  std::string note;
};

// Shows the sheet on `output` and reads the note from `input` (normally both the terminal, in its
// ordinary line mode, so the terminal does the editing). Cancels on Ctrl-C (SIGINT, which it
// catches only while the sheet is shown) and when `input` fails.
SheetResult runComposeSheet(int input, int output, const std::string& title,
                            const std::vector<ItemPreview>& items);

}  // namespace tessary::host
