#pragma once

// The compose sheet in a terminal: the sheet's title, what is being shared, and a note field.
// The user types the note, blank lines and all; Ctrl-D at the start of a line posts, Ctrl-C
// cancels.

#include <string>
#include <vector>

#include "host/ComposeSheet.h"

namespace tessary::host {

// The sheet as text: title, preview and the keys, ending with the first prompt.
std::string renderComposeSheet(const std::string& title, const std::vector<ItemPreview>& items);

// Shows the sheet on `output` and reads the note from `input` (normally both the terminal, in its
// ordinary line mode, so the terminal does the editing). Cancels on Ctrl-C (SIGINT, which it
// catches only while the sheet is shown) and when `input` fails.
SheetResult runComposeSheet(int input, int output, const std::string& title,
                            const std::vector<ItemPreview>& items);

// The sheet on the process's terminal: `input` and `output` are terminals (standard input and
// standard error). Whatever was typed and not read (the rest of a paste after Ctrl-D, keys
// pressed during the post) is discarded when the sheet ends and when it closes, so that it never
// reaches the shell as commands once the program has ended.
class TerminalComposeSheet final : public ComposeSheet {
 public:
  TerminalComposeSheet(int input, int output) : input_(input), output_(output) {}

  SheetResult run(const std::string& title, const std::vector<ItemPreview>& items) override;
  void close() override;

 private:
  int input_;
  int output_;
};

}  // namespace tessary::host
