"""The file managers' Share menus, end to end: the real file manager shows a folder of the user's
with one file selected, its context menu is opened and our item chosen as a person would, the
sheet that tessary-share opens is posted, and the package must reach the main application (a
desktop entry of the test's own whose program records what it is given). Run under
testing/with-display, which gives the run a display and a session bus of its own.

    file_manager_menus.py nautilus PROGRAM MODULE EXAMPLES WORK [SCREENSHOT.png]
    file_manager_menus.py dolphin PROGRAM PURPOSE_DATA EXAMPLES WORK

PROGRAM is tessary-share, MODULE the GNOME Files module, PURPOSE_DATA the share folder holding
our Purpose packages, EXAMPLES the example files, WORK an empty folder for the run. With
SCREENSHOT, the PDF's context menu is pictured there and left without choosing. Exits 0 when
every case passed, 1 when one failed, 77 when the file manager is not installed. Every wait is
bounded."""

import json
import os
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sheet", "testing"))
import pyatspi  # noqa: E402
import x11  # noqa: E402
from gi.repository import GLib  # noqa: E402
from sheet_tree import PATIENCE, accessibles, application, wait_for, window, xdotool  # noqa: E402

SHEET_DRIVER = os.path.join(HERE, "sheet_driver.py")
SKIPPED = 77


def nautilus_extension_dir():
    return subprocess.run(["pkg-config", "--variable=extensiondir", "libnautilus-extension-4"],
                          capture_output=True, text=True, check=True).stdout.strip()


class Run:
    """One case's folders, the main application that records its launches, and the environment
    the file manager starts with: only this run's folders."""

    def __init__(self, work, name, examples, source):
        self.root = os.path.join(work, name)
        shutil.rmtree(self.root, ignore_errors=True)
        for folder in ("home", "tmp", "data/applications", "config", "cache", "records",
                       "gio-modules", "runtime"):
            os.makedirs(os.path.join(self.root, folder))
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        # The folder's name is the window's title.
        self.folder = os.path.join(self.root, "home", "Shared " + name)
        os.makedirs(self.folder)
        self.file = os.path.join(self.folder, os.path.basename(source))
        if os.path.exists(os.path.join(examples, source)):
            shutil.copyfile(os.path.join(examples, source), self.file)
        else:
            with open(self.file, "w") as out:
                out.write("plain text\n")
        records = os.path.join(self.root, "records")
        recorder = os.path.join(self.root, "recorder")
        with open(recorder, "w") as out:
            out.write("#!/bin/sh\nprintf '%%s\\0' \"$@\" > '%s/'$$.part && mv '%s/'$$.part '%s/'$$\n"
                      % (records, records, records))
        os.chmod(recorder, 0o755)
        with open(os.path.join(self.root, "data/applications/com.marlowen.Tessary.desktop"),
                  "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Tessary\nExec=\"%s\" %%f\n"
                      % recorder)
        self.env = {
            "HOME": os.path.join(self.root, "home"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            # The same run with or without GVfs, dconf and other GIO modules installed.
            "GIO_USE_VFS": "local",
            "GIO_MODULE_DIR": os.path.join(self.root, "gio-modules"),
            "GSETTINGS_BACKEND": "memory",
            # The same run with or without the desktop portals installed: libadwaita would ask the
            # settings portal, and a portal the bus starts for it may take half a minute to give up
            # on its own back ends.
            "ADW_DISABLE_PORTAL": "1",
            "GTK_USE_PORTAL": "0",
        }
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "GSK_RENDERER",
                     "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.process = None

    def start(self, command):
        self.log = open(os.path.join(self.root, "file-manager.log"), "w")
        self.process = subprocess.Popen(command, env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()

    def launches(self):
        """The argument lists of the main application's launches, once there is one."""
        records = os.path.join(self.root, "records")

        def found():
            done = [f for f in os.listdir(records) if not f.endswith(".part")]
            return [open(os.path.join(records, f), "rb").read().decode().split("\0")[:-1]
                    for f in done]
        return wait_for("the main application's launch", found)

    def check_package(self):
        """The one launch's package holds exactly the selected file."""
        launched = self.launches()
        assert len(launched) == 1 and len(launched[0]) == 1, launched
        package = launched[0][0]
        assert package.endswith(".tessary-package"), package
        with open(os.path.join(package, "Info.json")) as info:
            manifest = json.load(info)
        stored = [entry["filename"] for entry in manifest["files"]]
        assert len(stored) == 1, manifest
        with open(os.path.join(package, "Files", stored[0]), "rb") as a, \
                open(self.file, "rb") as b:
            assert a.read() == b.read(), "the stored file is not the selected one"
        return package


def post_sheet(run):
    """Posts the sheet tessary-share opened, with a note."""
    subprocess.run(["/usr/bin/python3", "-W", "ignore::DeprecationWarning", SHEET_DRIVER,
                    "Tessary", "post", "from the file manager"],
                   env=dict(os.environ), check=True, timeout=4 * PATIENCE)


# ---- GNOME Files

def nautilus_command(module_folder, extension_dir):
    """GNOME Files, loading the modules of `module_folder` in place of the system's. It reads
    modules only from its compiled-in folder: a private mount namespace binds ours over that
    folder, for this process alone, and a user namespace inside it gives the program back the
    caller's own user and group (a session bus refuses a client that claims another)."""
    return ["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
            'mount --bind "$1" "$2" && exec unshare --user --map-user="$3" --map-group="$4" -- '
            'nautilus --new-window --select "$5"', "sh", module_folder, extension_dir,
            str(os.getuid()), str(os.getgid())]


def nautilus_menu(run):
    """The labels of the context menu of the selected file, once it is open. Until the window
    has its selection, the menu is the folder's: it is closed and asked for again."""
    title = os.path.basename(run.folder)
    app = application(lambda a: a.name == "org.gnome.Nautilus"
                      and a.get_process_id() == run.process.pid)
    win = window(title)

    def file_menu():
        xdotool("windowfocus", "--sync", str(win))
        xdotool("key", "shift+F10")

        def shown():
            items = {name: node for role, name, node in accessibles(app) if role == "menu item"}
            return items if ("Properties" in items or "New Folder…" in items) else None
        # A key pressed before the window takes keys is lost: asked again after a short while.
        try:
            items = wait_for("a context menu", shown, 3)
        except AssertionError:
            return None
        if "Move to Trash" in items:
            return items
        xdotool("key", "Escape")
        return None
    return wait_for("the selected file's context menu", file_menu, 3 * PATIENCE)


def screenshot(pid, path):
    """Pictures the program's windows as they are shown now, its open menu included: the part of
    the screen that holds them all."""
    boxes = []
    for win in xdotool("search", "--onlyvisible", "--pid", str(pid)).split():
        geometry = dict(line.split("=") for line in
                        xdotool("getwindowgeometry", "--shell", win).split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        boxes.append((x, y, x + int(geometry["WIDTH"]), y + int(geometry["HEIGHT"])))
    left, top = min(b[0] for b in boxes), min(b[1] for b in boxes)
    right, bottom = max(b[2] for b in boxes), max(b[3] for b in boxes)
    x11.save_png(x11.root_window(), path, (left, top, right - left, bottom - top))


def nautilus_case(run, module_folder, offered, picture=None):
    run.start(nautilus_command(module_folder, nautilus_extension_dir())
              + [run.file])
    try:
        items = nautilus_menu(run)
        if picture:
            assert "Share with Tessary" in items, sorted(items)
            screenshot(run.process.pid, picture)
            return
        if not offered:
            assert "Share with Tessary" not in items, "offered for " + run.file
            return
        assert "Share with Tessary" in items, sorted(items)
        items["Share with Tessary"].queryAction().doAction(0)
        post_sheet(run)
        run.check_package()
    finally:
        run.stop()


def nautilus(program, module, examples, work, picture=None):
    if shutil.which("nautilus") is None:
        print("SKIP: GNOME Files (nautilus) is not installed")
        return SKIPPED
    module_folder = os.path.join(work, "nautilus-extensions")
    os.makedirs(module_folder, exist_ok=True)
    link = os.path.join(module_folder, os.path.basename(module))
    if not os.path.lexists(link):
        os.symlink(module, link)
    failed = 0
    cases = (("PDF", "report.pdf", True), ("PNG", "photo.png", True),
             ("text", "notes.txt", False))
    if picture:
        cases = (("Documents", "report.pdf", True),)
    for name, source, offered in cases:
        run = Run(work, name, examples, source)
        run.env["TESSARY_SHARE_PROGRAM"] = program
        try:
            nautilus_case(run, module_folder, offered, picture)
            print("ok: %s %s" % (name, "shared" if offered else "not offered"))
        except (AssertionError, subprocess.SubprocessError, OSError) as error:
            failed += 1
            print("FAILED: %s: %s" % (name, error))
            sys.stdout.write(open(os.path.join(run.root, "file-manager.log")).read()[-4000:])
    return 1 if failed else 0


# ---- Dolphin

def pump_events():
    """Handles the accessibility events that have come. With a listener registered, the tree's
    cache is kept up to date by them, so every look at the tree pumps first."""
    while GLib.MainContext.default().iteration(False):
        pass


class MenuFocus:
    """The names of the menu items that take the keyboard focus, in order, as a screen reader
    hears them. Qt keeps popup menus out of the accessibility tree: it tells only which of a
    menu's items has the focus."""

    def __init__(self):
        self.heard = []
        pyatspi.Registry.registerEventListener(self.hear, "object:state-changed:focused")

    def hear(self, event):
        try:
            if event.detail1 and event.source.getRoleName() == "menu item":
                self.heard.append(event.source.name)
        except GLib.Error:
            pass  # An item whose menu has closed since.

    def close(self):
        pyatspi.Registry.deregisterEventListener(self.hear, "object:state-changed:focused")

    def next(self, key):
        """The item that has the focus once `key` is pressed, or None when none takes it."""
        count = len(self.heard)
        xdotool("key", key)

        def moved():
            pump_events()
            return len(self.heard) > count
        try:
            wait_for("a menu item to take the focus after " + key, moved, 3)
        except AssertionError:
            return None
        return self.heard[-1]

    def down_to(self, label, key="Down"):
        """Moves down the open menu to the item `label`, pressing `key` first: whether it was
        found, and the names passed on the way (all of the menu's when it was not)."""
        passed = []
        while True:
            name = self.next(key)
            if name == label:
                return True, passed
            if name is None or name in passed:
                return False, passed
            passed.append(name)
            key = "Down"


def dolphin_window(pid):
    """Waits for the window of that Dolphin, known by its class (the title carries the program's
    name)."""
    wait_for("Dolphin's window", lambda: subprocess.run(
        ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--class", "dolphin"],
        capture_output=True, text=True, timeout=PATIENCE).stdout.split())


def dolphin_app(pid):
    """That Dolphin in the accessibility tree, once it is there."""
    def found():
        pump_events()
        desktop = pyatspi.Registry.getDesktop(0)
        return next((app for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount))
                     if app is not None and app.get_process_id() == pid), None)
    return wait_for("Dolphin in the accessibility tree", found)


def dolphin_share(run, focus):
    """Right-clicks the selected file's name, as a person would, and goes down to Share in the
    file's menu. Until the view has settled (a bar above it moves the items down as it appears)
    the click may miss the file and open the folder's menu: that is closed and the click made
    again where the file is now."""
    app = dolphin_app(run.process.pid)
    name = os.path.basename(run.file)

    def file_menu():
        pump_events()
        cell = next((node for role, label, node in accessibles(app)
                     if role == "table cell" and label == name), None)
        if cell is None:
            return None
        box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # The name is the lowest line of the item, below its icon.
        xdotool("mousemove", str(box.x + box.width // 2), str(box.y + box.height - 8),
                "click", "3")
        found, passed = focus.down_to("Share")
        if found and "Move to Trash" in passed:
            return True
        print("not the file's menu, or no Share in it: %s" % passed)
        xdotool("key", "Escape")
        return None
    wait_for("the selected file's context menu", file_menu, 3 * PATIENCE)


def dolphin_case(run):
    run.start(["dolphin", "--new-window", "--select", run.file])
    # Qt's accessibility bridge reliably joins a bus that comes up once the program runs; one
    # that comes up while it starts often leaves it out of the tree for good. This run's bus is
    # started by the first look at the tree, so that waits for the window.
    dolphin_window(run.process.pid)
    focus = MenuFocus()
    try:
        dolphin_share(run, focus)
        # Right opens the submenu with its first item focused.
        found, passed = focus.down_to("Tessary", "Right")
        assert found, "Tessary is not in the Share menu: %s" % passed
        xdotool("key", "Return")
        post_sheet(run)
        run.check_package()
    finally:
        focus.close()
        run.stop()


def dolphin(program, purpose_data, examples, work):
    if shutil.which("dolphin") is None:
        print("SKIP: Dolphin is not installed")
        return SKIPPED
    run = Run(work, "PDF", examples, "report.pdf")
    run.env.update({
        "TESSARY_SHARE_PROGRAM": program,
        # Our Purpose packages as if installed, with the system's.
        "XDG_DATA_DIRS": purpose_data + ":/usr/share",
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    })
    try:
        dolphin_case(run)
        print("ok: PDF shared")
        return 0
    except (AssertionError, subprocess.SubprocessError, OSError) as error:
        print("FAILED: PDF: %s" % error)
        sys.stdout.write(open(os.path.join(run.root, "file-manager.log")).read()[-4000:])
        return 1


def main():
    manager, program, data, examples, work = sys.argv[1:6]
    picture = sys.argv[6] if len(sys.argv) > 6 else None
    os.makedirs(work, exist_ok=True)
    if manager == "nautilus":
        return nautilus(program, data, examples, work, picture)
    if manager == "dolphin":
        return dolphin(program, data, examples, work)
    print("unknown file manager " + manager, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
