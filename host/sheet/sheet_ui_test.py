"""The real tessary-share-sheet on a display of its own (run through testing/with-display), driven
as a person would: keys through the X server (xdotool), and what is on screen read through the
accessibility tree (AT-SPI). Every wait is bounded; none is a measure of speed."""

import ctypes
import json
import os
import select
import shutil
import struct
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import x11  # noqa: E402
from sheet_tree import PATIENCE, accessibles, application, find, wait_for, window, xdotool  # noqa: E402,E501

PROGRAM = os.environ["TESSARY_SHEET_PROGRAM"]
EXAMPLES = os.environ["TESSARY_EXAMPLE_FILES"]
# Generous bounds on waiting, so that a hung sheet fails its test instead of the suite.
# The title tessary-share gives its sheet.
TITLE = "Tessary"


def example(name):
    return os.path.join(EXAMPLES, name)


def row(name, kind, **fields):
    return {"name": name, "kind": kind, "shared": True, **fields}


EXAMPLE_ROWS = [
    row("report.pdf", "PDF document", size=591, path=example("report.pdf"), mime="application/pdf"),
    row("photo.png", "image", size=1796, path=example("photo.png"), mime="image/png"),
    row("message.eml", "mail message", size=433, path=example("message.eml"),
        mime="message/rfc822"),
    row("https://example.org/page", "link", shared=False,
        reason="a link is only shared together with a single file"),
]


def large_png(path, side, shade):
    """A PNG of side x side pixels in one shade: a few kilobytes on disk, side * side * 3 bytes to
    decode, which is what makes a thumbnail slow."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    pixels = (b"\0" + bytes([shade, 255 - shade, shade // 2]) * side) * side
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(pixels, 1)) + chunk(b"IEND", b""))


def cpu_burners():
    """One busy process per processor. Each is killed with the test, however the test ends (the
    parent-death signal), and holds none of its output open."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1

    def die_with_parent():
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL)
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
            for _ in range(os.cpu_count() or 1)]


class Sheet:
    """One run of the sheet, with its request sent and its events read as they come."""

    def __init__(self, rows, title=TITLE, env=None):
        self.process = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.buffer = b""
        self.send({"title": title, "rows": rows})

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def event(self, patience=PATIENCE):
        """The next event, or None at the end of the sheet's output."""
        deadline = time.monotonic() + patience
        fd = self.process.stdout.fileno()
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("no event from the sheet in time")
            chunk = os.read(fd, 65536)
            if not chunk:
                if self.buffer:
                    raise AssertionError("an unfinished line: %r" % self.buffer)
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        event = json.loads(line)
        # The startup token GTK gave as Post was pressed, kept apart from the post itself.
        if event.get("event") == "post":
            self.activation_token = event.pop("activation_token", None)
        return event

    def shown(self):
        assert self.event() == {"event": "shown"}
        return self

    def exit_status(self):
        try:
            return self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise

    def window(self):
        return window(TITLE)

    def focus(self):
        xdotool("windowfocus", "--sync", str(self.window()))

    def application(self):
        return application(lambda app: app.get_process_id() == self.process.pid)

    def accessibles(self):
        """Every object of the sheet's tree as (role name, name, object)."""
        return accessibles(self.application())

    def labels(self):
        return [name for role, name, _ in self.accessibles() if role == "label"]

    def find(self, role, name):
        return find(self.application(), role, name)

    def note(self):
        return next(node for role, _, node in self.accessibles() if role == "text")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class SheetTest(unittest.TestCase):
    def open(self, rows=EXAMPLE_ROWS, **arguments):
        sheet = Sheet(rows, **arguments)
        self.addCleanup(sheet.close)
        return sheet

    def assertEndsWith(self, sheet, event, status=0):
        self.assertEqual(sheet.event(), event)
        self.assertIsNone(sheet.event())
        self.assertEqual(sheet.exit_status(), status)

    def testRowsAndTheirKinds(self):
        sheet = self.open().shown()
        labels = sheet.labels()
        self.assertIn("4 attachments, 1 not shared", labels)
        # GLib puts a no-break space between a size and its unit.
        for name, details in [("report.pdf", "PDF document \u00b7 591 bytes"),
                              ("photo.png", "image \u00b7 1.8\u00a0kB"),
                              ("message.eml", "mail message \u00b7 433 bytes"),
                              ("https://example.org/page", "link")]:
            self.assertIn(name, labels)
            self.assertIn(details, labels)
        self.assertIn("Not shared: a link is only shared together with a single file", labels)
        # Each row, which is what the keyboard moves through, is named after all of it.
        rows = [name for role, name, _ in sheet.accessibles() if role == "list item"]
        self.assertEqual(rows, ["report.pdf, PDF document \u00b7 591 bytes",
                                "photo.png, image \u00b7 1.8\u00a0kB",
                                "message.eml, mail message \u00b7 433 bytes",
                                "https://example.org/page, link, not shared"])

    def testTheWindowFitsItsRowsUpToABound(self):
        def extents(node):
            return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

        def shown_rows(sheet):
            return [extents(node) for role, _, node in sheet.accessibles()
                    if role == "list item" and extents(node).height > 0]
        # The example's last row, the link with its reason on two lines, is whole on screen.
        sheet = self.open().shown()
        listed = extents(sheet.find("list", "Attachments"))
        rows = wait_for("every row", lambda: len(shown_rows(sheet)) == len(EXAMPLE_ROWS)
                        and shown_rows(sheet))
        for shown in rows:
            self.assertLessEqual(shown.y + shown.height, listed.y + listed.height)
        sheet.close()
        # Forty rows do not fit: the window stops at its bound and the list scrolls, with a scroll
        # bar beside the rows rather than one that appears only under the pointer.
        sheet = self.open([row("f%02d.pdf" % i, "PDF document") for i in range(40)]).shown()
        frame = next(node for role, _, node in sheet.accessibles() if role == "frame")
        self.assertLess(extents(frame).height, 800)
        listed = extents(sheet.find("list", "Attachments"))
        bars = [extents(node) for role, _, node in sheet.accessibles()
                if role == "scroll bar" and extents(node).height >= listed.height]
        self.assertEqual(len(bars), 1)
        self.assertGreater(bars[0].width, 0)
        self.assertLessEqual(listed.x + listed.width, bars[0].x)

    def testNothingToShareOffersOnlyANote(self):
        rows = [row("notes.txt", "plain text document", size=12, shared=False,
                    reason="only PDFs, images and mail messages are shared")]
        sheet = self.open(rows).shown()
        post = sheet.find("push button", "Post")
        reason = ("Nothing here can be shared: only PDFs, images and mail messages are. "
                  "Write a note to post it alone.")
        self.assertFalse(post.getState().contains(pyatspi.STATE_SENSITIVE))
        self.assertIn(reason, sheet.labels())
        # Ctrl+Enter does not post either; the first post is the one with the note below.
        sheet.focus()
        xdotool("key", "ctrl+Return")
        xdotool("type", "--delay", "10", "For the record")
        wait_for("Post to be offered", lambda: post.getState().contains(pyatspi.STATE_SENSITIVE))
        self.assertNotIn(reason, sheet.labels())
        xdotool("key", "ctrl+Return")
        self.assertEqual(sheet.event(), {"event": "post", "note": "For the record"})

    def testNamesAreNotMarkup(self):
        names = ["<b>x</b>", "&amp;", "a <i>b", "tab\there"]
        title = "<i>Tessary</i> & co"
        sheet = self.open([row(name, "image") for name in names], title=title).shown()
        labels = sheet.labels()
        for name in names + [title]:
            self.assertIn(name, labels)

    def testAThumbnailThatNeverLoadsDelaysNothing(self):
        # Opening a FIFO blocks until someone writes to it, which nobody does.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "stuck.png")
        os.mkfifo(fifo)
        sheet = self.open([row("stuck.png", "image", path=fifo, mime="image/png")]).shown()
        self.assertIn("stuck.png", sheet.labels())
        sheet.focus()
        xdotool("key", "ctrl+Return")
        self.assertEqual(sheet.event(), {"event": "post", "note": ""})
        sheet.send({"done": True})
        self.assertIsNone(sheet.event())
        self.assertEqual(sheet.exit_status(), 0)

    def testThumbnailsReplaceTheIconsOnceShown(self):
        # One shade, so the thumbnail's pixels are known whatever the scaling; the theme has none
        # like it.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        rows = []
        for number in range(3):
            path = os.path.join(folder, "shade-%d.png" % number)
            large_png(path, 200, 200)
            rows.append(row(os.path.basename(path), "image", path=path, mime="image/png"))
        sheet = self.open(rows).shown()
        wait_for("a thumbnail", lambda: x11.shows_colour(sheet.window(), (200, 55, 100)))

    def testAccessibleNames(self):
        sheet = self.open().shown()
        names = {(role, name) for role, name, _ in sheet.accessibles()}
        for expected in [("push button", "Post"), ("push button", "Cancel"), ("text", "Note")]:
            self.assertIn(expected, names)
        # The note has the focus from the start, so typing goes there at once.
        wait_for("the note to have the focus", lambda: sheet.note().getState().contains(
            pyatspi.STATE_FOCUSED))

    def testNoteComesBackByteForByte(self):
        note = ("  Grüße aus Köln — première partie,\nmit Zeilenumbruch.  \n\n"
                "Zweiter Absatz: ça va, 東京\t \n   ")
        sheet = self.open().shown()
        sheet.note().queryEditableText().setTextContents(note)
        wait_for("the note to hold the text",
                 lambda: sheet.note().queryText().getText(0, -1) == note)
        sheet.focus()
        xdotool("key", "ctrl+Return")
        self.assertEqual(sheet.event(), {"event": "post", "note": note})
        # On X11, a startup notification ID for the application the post opens.
        self.assertIn("_TIME", sheet.activation_token or "")

    def testKeyboardAloneTypesAndPosts(self):
        sheet = self.open().shown()
        sheet.focus()
        # No click anywhere: the note has the focus, Return is a line break and Ctrl+Enter posts.
        xdotool("type", "--delay", "10", "Hi there")
        xdotool("key", "Return")
        xdotool("type", "--delay", "10", "x")
        xdotool("key", "ctrl+Return")
        self.assertEqual(sheet.event(), {"event": "post", "note": "Hi there\nx"})

    def testProgressAfterPostThenDone(self):
        sheet = self.open().shown()
        sheet.find("push button", "Post").queryAction().doAction(0)
        self.assertEqual(sheet.event(), {"event": "post", "note": ""})
        sheet.send({"progress": {"stored": 1500, "total": 3000}})
        bar = sheet.find("progress bar", "Storing")
        wait_for("half the bar", lambda: abs(bar.queryValue().currentValue - 0.5) < 1e-6)
        self.assertEqual(bar.description, "Stored 1.5\u00a0kB of 3.0\u00a0kB")
        for role, name in [("push button", "Post"), ("push button", "Cancel"), ("text", "Note")]:
            self.assertFalse(sheet.find(role, name).getState().contains(pyatspi.STATE_SENSITIVE),
                             name)
        # After a post there is nothing to cancel: Escape and closing do nothing.
        sheet.focus()
        xdotool("key", "Escape")
        x11.close_window(sheet.window())
        sheet.send({"done": True})
        self.assertIsNone(sheet.event())
        self.assertEqual(sheet.exit_status(), 0)

    def testCancelByEscape(self):
        sheet = self.open().shown()
        sheet.focus()
        xdotool("type", "--delay", "10", "typed, then thought better")
        xdotool("key", "Escape")
        self.assertEndsWith(sheet, {"event": "cancel"})

    def testCancelByButton(self):
        sheet = self.open().shown()
        sheet.find("push button", "Cancel").queryAction().doAction(0)
        self.assertEndsWith(sheet, {"event": "cancel"})

    def testCancelByClosingTheWindow(self):
        sheet = self.open().shown()
        x11.close_window(sheet.window())
        self.assertEndsWith(sheet, {"event": "cancel"})

    def testTenThousandRows(self):
        count = 10000
        rows = [row("file-%05d.png" % i, "image", size=1796, path=example("photo.png"),
                    mime="image/png") for i in range(count)]
        sheet = self.open(rows)
        # A bound on waiting, not a timing: a sheet that made a widget per row takes minutes.
        self.assertEqual(sheet.event(patience=PATIENCE), {"event": "shown"})
        # Rows are made for the screen (and a few screens around it), not for the list.
        made = [name for name in sheet.labels() if name.startswith("file-")]
        self.assertIn("file-00000.png", made)
        self.assertLess(len(made), count / 10)
        # To the end by keyboard: Ctrl+Tab leaves the note, End goes to the last row.
        sheet.focus()
        xdotool("key", "ctrl+Tab")
        xdotool("key", "End")
        wait_for("the last row", lambda: "file-%05d.png" % (count - 1) in sheet.labels())

    def testHostileNamesAreShownLiterally(self):
        names = [
            "\u202egpj.exe",                        # a right-to-left override
            "e\u0301\u0301\u0301\u0308 n\u0303",   # stacked combining marks
            "<span foreground='red'>red</span>",
            "a\u200db\ufeffc",                      # zero-width joiner, byte order mark
            "long " + "\u00e9" * 20000,               # far wider than the window
        ]
        # A title of a million characters is cut for the window; the sheet still shows.
        title = "T" * 1000000
        sheet = self.open([row(name, "image") for name in names], title=title).shown()
        labels = sheet.labels()
        for name in names:
            self.assertIn(name, labels)
        self.assertIn("T" * 1000 + "\u2026", labels)
        sheet.find("push button", "Cancel").queryAction().doAction(0)
        self.assertEndsWith(sheet, {"event": "cancel"})
        self.assertNotIn(b"CRITICAL", sheet.process.stderr.read())

    def testShownOnALoadedMachineWhileLargeThumbnailsLoad(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        rows = []
        for image in range(4):
            source = os.path.join(folder, "large-%d.png" % image)
            large_png(source, 4000, 60 * image)
            # Links of their own, so that no thumbnail is made once for many rows.
            for copy in range(50):
                path = os.path.join(folder, "large-%d-%02d.png" % (image, copy))
                os.link(source, path)
                rows.append(row(os.path.basename(path), "image", size=os.path.getsize(path),
                                path=path, mime="image/png"))
        burners = cpu_burners()
        def stop():
            for burner in burners:
                burner.kill()
                burner.wait()
        self.addCleanup(stop)
        sheet = self.open(rows)
        # A bound on waiting, not a timing: the window may not wait for any thumbnail.
        self.assertEqual(sheet.event(patience=PATIENCE), {"event": "shown"})
        # And it answers while they load.
        sheet.find("push button", "Cancel").queryAction().doAction(0)
        self.assertEndsWith(sheet, {"event": "cancel"})

    def testDisplayKilledWhileOpen(self):
        sheet = self.open().shown()
        os.kill(int(os.environ["TESSARY_TEST_XVFB_PID"]), signal.SIGTERM)
        self.assertIsNone(sheet.event())
        self.assertNotEqual(sheet.exit_status(), 0)

    def testExitStatuses(self):
        no_display = dict(os.environ, DISPLAY=":4999")
        cases = [
            # The host has sent nothing yet, and keeps its end open: no display is still an
            # answer at once.
            dict(name="no display", env=no_display, lines=None, status=3,
                 message=b"cannot open a display"),
            dict(name="no display, a request", env=no_display, lines=[b'{"rows":[]}'], status=3,
                 message=b"cannot open a display"),
            dict(name="not JSON", env=None, lines=[b"rows"], status=2,
                 message=b"not a JSON object"),
            dict(name="a row without a name", env=None, lines=[b'{"rows":[{"kind":"x"}]}'],
                 status=2, message=b"row 1 has no \"name\""),
            dict(name="no request", env=None, lines=[], status=2, message=b"no request"),
            # Hostile requests: each ends with its answer, never a crash or a hang.
            dict(name="objects nested 200,000 deep", env=None,
                 lines=[b'{"a":' * 200000 + b"1" + b"}" * 200000], status=2,
                 message=b"no \"rows\""),
            dict(name="a row nested 200,000 deep", env=None,
                 lines=[b'{"rows":[{"name":' + b'{"a":' * 200000 + b"1" + b"}" * 200000
                        + b"}]}"], status=2, message=b"row 1 has no \"name\""),
            dict(name="arrays nested 1,000,000 deep", env=None, lines=[b"[" * 1000000], status=2,
                 message=b"not a JSON object"),
            dict(name="ill-formed UTF-8", env=None,
                 lines=[b'{"title":"\xff\xfe","rows":[{"name":"\xc3("}]}'], status=2,
                 message=b"not a JSON object"),
            dict(name="100 MB without a line break", env=None, lines=[b"x" * (100 << 20)],
                 status=2, message=b"not a JSON object"),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                process = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=case["env"])
                if case["lines"] is not None:
                    try:
                        process.stdin.write(b"".join(line + b"\n" for line in case["lines"]))
                        process.stdin.close()
                    except BrokenPipeError:
                        pass  # the sheet answered before it had read it all
                # Standard input stays open when nothing was sent: the answer may not wait on it.
                try:
                    status = process.wait(timeout=PATIENCE)
                finally:
                    process.kill()
                    process.wait()
                out, err = process.stdout.read(), process.stderr.read()
                for stream in (process.stdin, process.stdout, process.stderr):
                    stream.close()
                self.assertEqual(status, case["status"], err)
                self.assertEqual(out, b"")
                self.assertIn(case["message"], err)


if __name__ == "__main__":
    unittest.main()
