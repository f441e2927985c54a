"""Waiting, keys, windows and the accessibility tree, for the tests that drive the desktop sheet
through AT-SPI and xdotool."""

import subprocess
import time

import pyatspi

# How long to wait for what should come at once: a bound against hanging, not a speed. Wide
# enough for a sheet built with ThreadSanitizer on a loaded machine, which can take half a minute
# to reach the accessibility tree.
PATIENCE = 60


def wait_for(what, probe, patience=PATIENCE):
    """The first true value of probe(), polled until `patience` runs out."""
    deadline = time.monotonic() + patience
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], check=True, capture_output=True, text=True,
                          timeout=PATIENCE).stdout


def window(title):
    """The visible window of that exact title, once there is one."""
    found = wait_for("the sheet's window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
        capture_output=True, text=True, timeout=PATIENCE).stdout.split())
    return int(found[0])


def application(matches):
    """The first application in the accessibility tree for which matches(app) is true."""
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and matches(app):
                return app
        return None
    return wait_for("the sheet in the accessibility tree", find)


def accessibles(node):
    """Every object of the tree below `node`, itself included, as (role name, name, object)."""
    found = []

    def walk(at):
        found.append((at.getRoleName(), at.name, at))
        for i in range(at.childCount):
            child = at.getChildAtIndex(i)
            if child is not None:
                walk(child)
    walk(node)
    return found


def find(node, role, name):
    """The object of that role and name below `node`, once there is one."""
    return wait_for("%s %r" % (role, name), lambda: next(
        (at for r, n, at in accessibles(node) if r == role and n == name), None))
