#!/usr/bin/python3
"""The share service on a session bus of the test's own, started by that bus on demand from the
build tree's service folder, and called as an application calls it: files as descriptors."""

import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ARGS = None
PATIENCE = 30


class ServiceTest(unittest.TestCase):
    # The soft and hard limit of open descriptors for the bus and the service it starts; None
    # keeps ours.
    DESCRIPTOR_LIMIT = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="svc", dir=os.environ.get("TMPDIR"))
        self.records = os.path.join(self.root, "records")
        os.makedirs(self.records)
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        # The main application: records its arguments and the token it was given.
        recorder = os.path.join(self.root, "recorder")
        with open(recorder, "w") as out:
            out.write("#!/bin/sh\nprintf '%s\\n' \"$1\" \"${DESKTOP_STARTUP_ID-unset}\" "
                      "\"${XDG_ACTIVATION_TOKEN-unset}\" > '" + self.records + "/'$$.part && "
                      "mv '" + self.records + "/'$$.part '" + self.records + "/'$$\n")
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "com.marlowen.Tessary.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + recorder +
                      " %f\n")
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as out:
            out.write(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type>"
                "<listen>unix:dir=" + self.root + "</listen><auth>EXTERNAL</auth>"
                "<servicedir>" + ARGS.services + "</servicedir>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        env = dict(os.environ)
        env.update({
            "HOME": self.root,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_DATA_DIRS": os.path.join(self.root, "nothing"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "TESSARY_SHARE_SERVICE_IDLE_MS": "1500",
        })
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"):
            env.pop(name, None)
        os.makedirs(env["TMPDIR"])
        self.env = env
        # The bus passes its own environment to the services it starts, and its own limit of
        # open descriptors (it cannot raise it unprivileged).
        limit = self.DESCRIPTOR_LIMIT
        self.daemon = subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config, "--print-address=1"],
            stdout=subprocess.PIPE, env=env, text=True,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
            if limit else None)
        self.address = self.daemon.stdout.readline().strip()
        self.assertTrue(self.address)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def tearDown(self):
        self.daemon.terminate()
        self.daemon.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)

    def connect(self):
        return Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def owner(self, connection):
        try:
            return connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetNameOwner",
                                        GLib.Variant("(s)", (ARGS.bus_name,)), None,
                                        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        except GLib.Error:
            return None

    def file(self, name, content):
        path = os.path.join(self.root, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def share(self, connection, fds, items, options):
        """Calls Share and waits for its Response: (status, results)."""
        responses = []
        subscription = connection.signal_subscribe(
            ARGS.bus_name, "com.marlowen.Tessary.Request1", "Response", None, None,
            Gio.DBusSignalFlags.NONE,
            lambda c, s, path, i, n, parameters: responses.append((path, parameters.unpack())))
        fd_list = Gio.UnixFDList.new()
        handles = [fd_list.append(fd) for fd in fds]
        reply, _ = connection.call_with_unix_fd_list_sync(
            ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
            "com.marlowen.Tessary.Share1", "Share",
            GLib.Variant("(ahaa{sv}a{sv})", (handles, items, options)), GLib.VariantType("(o)"),
            Gio.DBusCallFlags.NONE, 20000, fd_list, None)
        request = reply.unpack()[0]
        self.wait(lambda: any(path == request for path, _ in responses), connection)
        connection.signal_unsubscribe(subscription)
        return next(value for path, value in responses if path == request)

    def wait(self, condition, connection=None, patience=PATIENCE):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + patience
        while not condition():
            self.assertLess(time.monotonic(), deadline, "timed out")
            if context.pending():
                context.iteration(False)
            else:
                time.sleep(0.01)

    def launches(self, count):
        self.wait(lambda: len([n for n in os.listdir(self.records)
                               if not n.endswith(".part")]) >= count)
        found = []
        for name in os.listdir(self.records):
            if not name.endswith(".part"):
                with open(os.path.join(self.records, name)) as record:
                    found.append(record.read().splitlines())
        return found

    def manifest(self, package):
        with open(os.path.join(package, "Info.json")) as manifest:
            return json.load(manifest)

    def test_shares_descriptors_with_a_note_and_refuses_what_is_no_readable_file(self):
        connection = self.connect()
        self.assertIsNone(self.owner(connection), "the service is not running before a call")
        with open(os.path.join(ARGS.examples, "report.pdf"), "rb") as original:
            pdf_bytes = original.read()
        pdf = self.file("report.pdf", pdf_bytes)
        png = self.file("photo.png", open(os.path.join(ARGS.examples, "photo.png"), "rb").read())
        pdf_fd = os.open(pdf, os.O_RDONLY)
        # Deleted once opened: the descriptor still reads it.
        os.unlink(pdf)
        png_fd = os.open(png, os.O_RDONLY)
        folder_fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        write_only = os.open(self.file("w.pdf", b"%PDF-1.4"), os.O_WRONLY)
        items = [
            {"fds": GLib.Variant("ai", [0, 1]), "names": GLib.Variant("as", ["Scan.pdf"]),
             "title": GLib.Variant("s", "Two files")},
            {"fds": GLib.Variant("ai", [2, 3, 4]),
             "names": GLib.Variant("as", ["folder", "socket", "w.pdf"])},
        ]
        status, results = self.share(
            connection, [pdf_fd, png_fd, folder_fd, sock.fileno(), write_only], items,
            {"note": GLib.Variant("s", "Filed by the service test"),
             "activation_token": GLib.Variant("s", "token-from-caller")})
        self.assertIsNotNone(self.owner(connection), "the bus started the service")
        self.assertEqual(status, 0, results)
        manifest = self.manifest(results["package"])
        self.assertEqual(manifest["note"], "Filed by the service test")
        self.assertEqual([f["name"] for f in manifest["files"]], ["Scan.pdf", "photo.png"])
        stored = manifest["files"][0]["filename"]
        with open(os.path.join(results["package"], "Files", stored), "rb") as copy:
            self.assertEqual(copy.read(), pdf_bytes)
        self.assertEqual(results["stored"], ["Scan.pdf", "photo.png"])
        self.assertEqual(results["failed"], ["folder", "socket", "w.pdf"])
        for problem in ("folder: ", "is a directory", "is a socket", "not opened for reading"):
            self.assertIn(problem, results["message"])
        # The application gets the package and the caller's token, in both variables.
        self.assertEqual(self.launches(1), [[results["package"], "token-from-caller",
                                              "token-from-caller"]])
        for fd in (pdf_fd, png_fd, folder_fd, write_only):
            os.close(fd)
        sock.close()

        # Nothing left to do: the service goes away by itself.
        self.wait(lambda: self.owner(connection) is None)

    def test_two_callers_at_once_get_a_post_each(self):
        first, second = self.connect(), self.connect()
        pdf = os.path.join(ARGS.examples, "report.pdf")
        outcomes = {}
        for name, connection in (("first", first), ("second", second)):
            fd = os.open(pdf, os.O_RDONLY)
            fd_list = Gio.UnixFDList.new()
            fd_list.append(fd)
            os.close(fd)
            connection.signal_subscribe(
                ARGS.bus_name, "com.marlowen.Tessary.Request1", "Response", None, None,
                Gio.DBusSignalFlags.NONE,
                lambda c, s, p, i, n, parameters, name=name:
                    outcomes.setdefault(name, parameters.unpack()))
            connection.call_with_unix_fd_list(
                ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
                "com.marlowen.Tessary.Share1", "Share",
                GLib.Variant("(ahaa{sv}a{sv})", ([0], [{"fds": GLib.Variant("ai", [0])}],
                                                {"note": GLib.Variant("s", name)})),
                GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 20000, fd_list, None, None)
        self.wait(lambda: len(outcomes) == 2)
        packages = {outcomes[name][1]["package"] for name in outcomes}
        self.assertEqual(len(packages), 2)
        for name, (status, results) in outcomes.items():
            self.assertEqual(status, 0, results)
            self.assertEqual(self.manifest(results["package"])["note"], name)

    def test_a_caller_that_goes_away_mid_post_loses_nothing_stored(self):
        caller = subprocess.Popen(
            [sys.executable, "-c", CALL_AND_VANISH, self.address, ARGS.bus_name,
             os.path.join(ARGS.examples, "report.pdf")], env=self.env)
        self.assertEqual(caller.wait(timeout=PATIENCE), 0)
        # The post goes on without its caller, to the application.
        launched = self.launches(1)
        self.assertEqual(self.manifest(launched[0][0])["note"], "vanished")

    def test_gapplication_launch_shares_a_file(self):
        subprocess.run(["gapplication", "launch", ARGS.bus_name,
                        os.path.join(ARGS.examples, "report.pdf")],
                       env=dict(self.env, XDG_DATA_DIRS=os.path.dirname(ARGS.services.rstrip("/"))
                                .rsplit("/dbus-1", 1)[0]),
                       check=True, timeout=PATIENCE)
        launched = self.launches(1)
        self.assertEqual([f["name"] for f in self.manifest(launched[0][0])["files"]],
                         ["report.pdf"])

    def test_a_malformed_call_is_an_error_and_not_a_post(self):
        connection = self.connect()
        with self.assertRaisesRegex(GLib.Error, "names descriptor 3 of 0"):
            connection.call_with_unix_fd_list_sync(
                ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
                "com.marlowen.Tessary.Share1", "Share",
                GLib.Variant("(ahaa{sv}a{sv})", ([], [{"fds": GLib.Variant("ai", [3])}], {})),
                None, Gio.DBusCallFlags.NONE, 20000, None, None)

    def test_odd_descriptors_many_items_and_unknown_options(self):
        connection = self.connect()
        with open(os.path.join(ARGS.examples, "report.pdf"), "rb") as original:
            pdf_bytes = original.read()
        memfd = os.memfd_create("memory.pdf")
        os.write(memfd, pdf_bytes)
        os.lseek(memfd, 0, os.SEEK_SET)
        path_only = os.open(os.path.join(ARGS.examples, "report.pdf"), os.O_PATH)
        # A thousand items, each the same descriptor under a name of its own.
        many = [{"fds": GLib.Variant("ai", [0]), "names": GLib.Variant("as", ["m%d.pdf" % i])}
                for i in range(1000)]
        items = [{"fds": GLib.Variant("ai", [0])},
                 {"fds": GLib.Variant("ai", [1]), "names": GLib.Variant("as", ["path.pdf"])}]
        status, results = self.share(
            connection, [memfd, path_only], items + many,
            {"note": GLib.Variant("s", "odd"), "a-newer-option": GLib.Variant("ai", [1, 2])})
        self.assertEqual(status, 0, results)
        self.assertEqual(results["failed"], ["path.pdf"])
        self.assertIn("O_PATH", results["message"])
        names = [f["name"] for f in self.manifest(results["package"])["files"]]
        self.assertEqual(len(names), 1001)
        self.assertEqual(names[1:3], ["m0.pdf", "m1.pdf"])
        os.close(memfd)
        os.close(path_only)

        # Values of the wrong type are refused by name, and nothing is posted.
        for items, options, problem in (
                ([{"fds": GLib.Variant("s", "0")}], {}, "fds"),
                ([{"fds": GLib.Variant("ai", [0]), "names": GLib.Variant("s", "x")}], {},
                 "names"),
                ([{"fds": GLib.Variant("ai", [0]), "title": GLib.Variant("i", 1)}], {}, "title"),
                ([{"fds": GLib.Variant("ai", [0])}], {"note": GLib.Variant("b", True)}, "note"),
                ([{"fds": GLib.Variant("ai", [0])}], {"sheet": GLib.Variant("s", "yes")},
                 "sheet")):
            fd_list = Gio.UnixFDList.new()
            fd_list.append(os.open(os.path.join(ARGS.examples, "report.pdf"), os.O_RDONLY))
            with self.assertRaisesRegex(GLib.Error, problem):
                connection.call_with_unix_fd_list_sync(
                    ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
                    "com.marlowen.Tessary.Share1", "Share",
                    GLib.Variant("(ahaa{sv}a{sv})", ([0], items, options)), None,
                    Gio.DBusCallFlags.NONE, 20000, fd_list, None)
        self.assertEqual(len(self.launches(1)), 1)

    def test_a_flood_of_calls_runs_a_few_posts_at_a_time(self):
        # A notification server that never answers holds each post for its bound, a second, so
        # that the posts overlap.
        server = subprocess.Popen(
            [sys.executable, ARGS.notification_server, "--address", self.address,
             "--record", os.path.join(self.root, "notified"), "--mode", "silent"],
            stdout=subprocess.PIPE, env=self.env, text=True)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        connection = self.connect()
        outcomes, returned = {}, []
        connection.signal_subscribe(
            ARGS.bus_name, "com.marlowen.Tessary.Request1", "Response", None, None,
            Gio.DBusSignalFlags.NONE,
            lambda c, s, path, i, n, parameters: outcomes.setdefault(path, parameters.unpack()))

        def called(source, result):
            try:
                returned.append(source.call_with_unix_fd_list_finish(result)[0].unpack()[0])
            except GLib.Error as error:
                returned.append(error)
        calls = 12
        for i in range(calls):
            fd_list = Gio.UnixFDList.new()
            fd = os.open(os.path.join(ARGS.examples, "report.pdf"), os.O_RDONLY)
            fd_list.append(fd)
            os.close(fd)
            connection.call_with_unix_fd_list(
                ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
                "com.marlowen.Tessary.Share1", "Share",
                GLib.Variant("(ahaa{sv}a{sv})", ([0], [{"fds": GLib.Variant("ai", [0])}],
                                                {"note": GLib.Variant("s", str(i))})),
                GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 20000, fd_list, None, called)
        most = [0]

        def sample():
            owner = self.owner(connection)
            if owner is not None:
                pid = connection.call_sync(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", GLib.Variant("(s)", (owner,)), None,
                    Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
                try:
                    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                        most[0] = max(most[0], len(children.read().split()))
                except OSError:
                    pass
            return len(returned) == calls and all(
                isinstance(r, GLib.Error) or r in outcomes for r in returned)
        self.wait(sample, patience=120)
        self.assertGreater(most[0], 0)
        self.assertLessEqual(most[0], 4, "more posts ran at once than the service allows")
        notes = set()
        for request in returned:
            self.assertNotIsInstance(request, GLib.Error)
            status, results = outcomes[request]
            self.assertEqual(status, 0, results)
            notes.add(self.manifest(results["package"])["note"])
        self.assertEqual(notes, {str(i) for i in range(calls)})


# A caller that shares, and closes its connection before the Response: as soon as the call
# returns, which is before tessary-share has stored anything.
CALL_AND_VANISH = r"""
import os, sys
from gi.repository import Gio, GLib
address, name, pdf = sys.argv[1:]
connection = Gio.DBusConnection.new_for_address_sync(address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
fds = Gio.UnixFDList.new()
fds.append(os.open(pdf, os.O_RDONLY))
connection.call_with_unix_fd_list_sync(name, "/com/marlowen/Tessary/ShareExtension",
    "com.marlowen.Tessary.Share1", "Share",
    GLib.Variant("(ahaa{sv}a{sv})", ([0], [{"fds": GLib.Variant("ai", [0])}],
                                    {"note": GLib.Variant("s", "vanished")})),
    None, Gio.DBusCallFlags.NONE, 20000, fds, None)
connection.close_sync(None)
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--services", required=True)
    parser.add_argument("--bus-name", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--notification-server", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
