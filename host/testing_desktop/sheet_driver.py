"""Acts on the desktop sheet that tessary-share opens, as a person would: keys through the X
server (xdotool), the window's contents read through the accessibility tree (AT-SPI). Run inside
the same display and session bus as the program (testing/with-display). Every wait is bounded.

    sheet_driver.py TITLE ACTION [ARGUMENT]

ACTION is one of:
  rows             print the sheet's rows as JSON (their accessible names), then post
  post NOTE        set the note to NOTE exactly and post with Ctrl+Enter
  escape           cancel with Escape
  cancel           cancel with the Cancel button
  close            close the window as a window manager would
  kill-display     end the display server ($TESSARY_TEST_XVFB_PID) while the sheet is open
  watch-progress   post, then print the progress bar's description once the bar has moved
Exits 0 once the action is done, 1 when the sheet did not appear in time."""

import json
import os
import signal
import sys
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sheet",
                                "testing"))
import x11  # noqa: E402
from sheet_tree import accessibles, application, find, wait_for, window, xdotool  # noqa: E402,E501

SHEET_PROGRAM = "tessary-share-sheet"


def sheet_application():
    def is_sheet(app):
        try:
            with open("/proc/%d/comm" % app.get_process_id()) as comm:
                return comm.read().strip() == SHEET_PROGRAM[:15]
        except OSError:
            return False
    return application(is_sheet)


def post(title):
    xdotool("windowfocus", "--sync", str(window(title)))
    xdotool("key", "ctrl+Return")


def main():
    title, action = sys.argv[1], sys.argv[2]
    app = sheet_application()
    # The rows are in the tree once the Post button is.
    find(app, "push button", "Post")
    if action == "rows":
        print(json.dumps([name for role, name, _ in accessibles(app) if role == "list item"]))
        sys.stdout.flush()
        post(title)
    elif action == "post":
        note = sys.argv[3]
        text = next(node for role, _, node in accessibles(app) if role == "text")
        text.queryEditableText().setTextContents(note)
        wait_for("the note to hold the text", lambda: text.queryText().getText(0, -1) == note)
        post(title)
    elif action == "escape":
        xdotool("windowfocus", "--sync", str(window(title)))
        xdotool("key", "Escape")
    elif action == "cancel":
        find(app, "push button", "Cancel").queryAction().doAction(0)
    elif action == "close":
        x11.close_window(window(title))
    elif action == "kill-display":
        window(title)
        os.kill(int(os.environ["TESSARY_TEST_XVFB_PID"]), signal.SIGTERM)
    elif action == "watch-progress":
        post(title)
        bar = find(app, "progress bar", "Storing")
        wait_for("some bytes stored", lambda: bar.queryValue().currentValue > 0)
        print(bar.description)
    else:
        print("unknown action " + action, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
