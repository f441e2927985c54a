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
# The limits of a desktop's session bus (Debian's session.conf), far above dbus-daemon's own
# defaults: a caller may have 50,000 calls pending, with any number of descriptors in flight. One
# message still carries at most 16 descriptors.
SESSION_LIMITS = "".join(
    "<limit name=\"%s\">%s</limit>" % limit for limit in (
        ("max_incoming_bytes", 1000000000), ("max_incoming_unix_fds", 250000000),
        ("max_outgoing_bytes", 1000000000), ("max_outgoing_unix_fds", 250000000),
        ("max_message_size", 1000000000), ("max_replies_per_connection", 50000)))


class ServiceFixture(unittest.TestCase):
    # The soft and hard limit of open descriptors for the bus and the service it starts; None
    # keeps ours.
    DESCRIPTOR_LIMIT = None
    # Where the bus listens; None: a socket in the test's own folder.
    LISTEN = None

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
                "<listen>" + (self.LISTEN or "unix:dir=" + self.root) + "</listen><auth>EXTERNAL</auth>"
                "<servicedir>" + ARGS.services + "</servicedir>" + SESSION_LIMITS +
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
        reply = self.call_share(connection, fd_list, handles, items, options)
        request = reply.unpack()[0]
        self.wait(lambda: any(path == request for path, _ in responses), connection)
        connection.signal_unsubscribe(subscription)
        return next(value for path, value in responses if path == request)

    @staticmethod
    def call_share(connection, fd_list, handles, items, options):
        """One Share call, its descriptors in fd_list: its reply, or the GLib.Error it raises."""
        reply, _ = connection.call_with_unix_fd_list_sync(
            ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
            "com.marlowen.Tessary.Share1", "Share",
            GLib.Variant("(ahaa{sv}a{sv})", (handles, items, options)), GLib.VariantType("(o)"),
            Gio.DBusCallFlags.NONE, 20000, fd_list, None)
        return reply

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

    def service_pid(self, connection):
        owner = self.owner(connection)
        if owner is None:
            return None
        return connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (owner,)), None,
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def open_descriptors(self, pid):
        try:
            return len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return 0

    def call_async(self, connection, fds, items, options, done):
        """Calls Share without waiting; done(request path or GLib.Error)."""
        fd_list = Gio.UnixFDList.new()
        handles = [fd_list.append(fd) for fd in fds]

        def called(source, result):
            try:
                done(source.call_with_unix_fd_list_finish(result)[0].unpack()[0])
            except GLib.Error as error:
                done(error)
        connection.call_with_unix_fd_list(
            ARGS.bus_name, "/com/marlowen/Tessary/ShareExtension",
            "com.marlowen.Tessary.Share1", "Share",
            GLib.Variant("(ahaa{sv}a{sv})", (handles, items, options)),
            GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 60000, fd_list, None, called)

    def silent_notification_server(self):
        """A notification server that never answers: each post waits a second for it."""
        server = subprocess.Popen(
            [sys.executable, ARGS.notification_server, "--address", self.address,
             "--record", os.path.join(self.root, "notified"), "--mode", "silent"],
            stdout=subprocess.PIPE, env=self.env, text=True)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        self.assertEqual(server.stdout.readline().strip(), "ready")


class ServiceTest(ServiceFixture):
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
                self.call_share(connection, fd_list, [0], items, options)
        self.assertEqual(len(self.launches(1)), 1)

    def test_a_flood_of_calls_runs_a_few_posts_at_a_time(self):
        # A notification server that never answers holds each post for its bound, a second, so
        # that the posts overlap.
        self.silent_notification_server()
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

    def test_a_caller_that_goes_away_with_calls_waiting_still_gets_them_posted(self):
        self.silent_notification_server()
        connection = self.connect()
        # The service, started and idle: what it holds open with nothing to do.
        status, results = self.share(
            connection, [os.open(os.path.join(ARGS.examples, "report.pdf"), os.O_RDONLY)],
            [{"fds": GLib.Variant("ai", [0])}], {"note": GLib.Variant("s", "first")})
        self.assertEqual(status, 0, results)
        pid = self.service_pid(connection)
        idle = self.open_descriptors(pid)
        calls = 12
        caller = subprocess.Popen(
            [sys.executable, "-c", CALL_MANY_AND_VANISH, self.address, ARGS.bus_name,
             os.path.join(ARGS.examples, "report.pdf"), str(calls)], env=self.env)
        self.assertEqual(caller.wait(timeout=PATIENCE), 0)
        # Four posts run; the eight that waited when their caller went are posted too.
        launched = self.launches(1 + calls)
        self.assertEqual(sorted(self.manifest(record[0])["note"] for record in launched),
                         sorted(["first"] + ["gone %d" % i for i in range(calls)]))
        # Every descriptor of those calls is closed again, by the same service.
        self.assertEqual(self.service_pid(connection), pid)
        self.wait(lambda: self.open_descriptors(pid) <= idle)

    def test_values_a_hostile_caller_sends_are_refused_or_reach_the_application_as_sent(self):
        connection = self.connect()
        pdf = os.path.join(ARGS.examples, "report.pdf")
        for items, options, problem in (
                ([{"fds": GLib.Variant("ai", [0]), "names": GLib.Variant("as", ["../../x.pdf"])}],
                 {}, "must be a file name"),
                ([{"fds": GLib.Variant("ai", [0]), "names": GLib.Variant("as", ["n" * 256])}],
                 {}, "must be a file name"),
                ([{"fds": GLib.Variant("ai", [0]), "title": GLib.Variant("s", "t" * 200000)}],
                 {}, "is longer than"),
                ([{"fds": GLib.Variant("ai", [0])}],
                 {"activation_token": GLib.Variant("s", "t\nLD_PRELOAD=/tmp/x.so")},
                 "activation_token"),
                # Titles that each fit, but not all together on one command line.
                ([{"fds": GLib.Variant("ai", [0]), "title": GLib.Variant("s", "t" * 60000)}] * 40,
                 {}, "too large for one post")):
            fd_list = Gio.UnixFDList.new()
            fd_list.append(os.open(pdf, os.O_RDONLY))
            with self.assertRaisesRegex(GLib.Error, problem):
                self.call_share(connection, fd_list, [0], items, options)
        # A note of megabytes with control characters, a title of control characters and a
        # token of shell characters: stored and passed on as they came, and nothing run.
        note = ("\x1b[31m\x07\x08 line\n" * 200000)
        title = "\x1b]0;owned\x07\t\r\x7f"
        token = "$(touch${IFS}%s/ran);`touch${IFS}%s/ran`'\"" % (self.root, self.root)
        status, results = self.share(
            connection, [os.open(pdf, os.O_RDONLY)],
            [{"fds": GLib.Variant("ai", [0, 0]), "names": GLib.Variant("as", ["a.pdf", "b.pdf"]),
              "title": GLib.Variant("s", title)}],
            {"note": GLib.Variant("s", note), "activation_token": GLib.Variant("s", token)})
        self.assertEqual(status, 0, results)
        manifest = self.manifest(results["package"])
        self.assertEqual(manifest["note"], note)
        self.assertEqual([f["name"] for f in manifest["files"]], ["a.pdf", "b.pdf"])
        self.assertEqual(self.launches(1), [[results["package"], token, token]])
        self.assertFalse(os.path.exists(os.path.join(self.root, "ran")))


class FloodTest(ServiceFixture):
    # Little room, so that a flood passes it: the budget is about 160 descriptors of waiting calls.
    DESCRIPTOR_LIMIT = 512

    def test_a_thousand_calls_of_sixteen_descriptors_leave_the_service_to_others(self):
        self.silent_notification_server()
        flood, polite = self.connect(), self.connect()
        outcomes, returned = {}, []
        for connection in (flood, polite):
            connection.signal_subscribe(
                ARGS.bus_name, "com.marlowen.Tessary.Request1", "Response", None, None,
                Gio.DBusSignalFlags.NONE,
                lambda c, s, path, i, n, parameters: outcomes.setdefault(path, parameters.unpack()))
        pdf = os.path.join(ARGS.examples, "report.pdf")
        # The first call starts the service; its pid is watched from then on.
        self.call_async(flood, [os.open(pdf, os.O_RDONLY)], [{"fds": GLib.Variant("ai", [0])}],
                        {"note": GLib.Variant("s", "flood")}, returned.append)
        self.wait(lambda: returned)
        pid = self.service_pid(flood)
        calls = 1000
        # Sixteen descriptors, as many as the session bus lets one message carry (it disconnects
        # a caller that sends more); each call names all of them.
        for i in range(calls):
            fds = [os.open(pdf, os.O_RDONLY) for _ in range(16)]
            self.call_async(flood, fds, [{"fds": GLib.Variant("ai", list(range(16)))}],
                            {"note": GLib.Variant("s", str(i))}, returned.append)
            for fd in fds:
                os.close(fd)
        most = [0]

        def answered():
            most[0] = max(most[0], self.open_descriptors(pid))
            return len(returned) == 1 + calls and all(
                isinstance(r, GLib.Error) or r in outcomes for r in returned)
        self.wait(answered, patience=240)
        # The service held its descriptors below its limit and never failed: the same process
        # answered every call.
        self.assertEqual(self.service_pid(flood), pid)
        self.assertLess(most[0], self.DESCRIPTOR_LIMIT)
        posted, busy = [], 0
        for request in returned:
            if isinstance(request, GLib.Error):
                self.assertIn("the share service is busy", request.message)
                busy += 1
                continue
            status, results = outcomes[request]
            if status == 2 and "busy" in results["message"]:
                busy += 1
                continue
            # A call the service took is posted, with every file.
            self.assertEqual(status, 0, results)
            posted.append(self.manifest(results["package"]))
        self.assertGreater(busy, 0)
        self.assertGreater(len(posted), 4)
        self.assertTrue(all(len(m["files"]) == 16 for m in posted[1:]))
        print("flood: %d posted, %d busy, at most %d descriptors open in the service"
              % (len(posted), busy, most[0]), file=sys.stderr)
        # The polite caller is served once the flood has drained.
        status, results = self.share(polite, [os.open(pdf, os.O_RDONLY)],
                                     [{"fds": GLib.Variant("ai", [0])}],
                                     {"note": GLib.Variant("s", "polite")})
        self.assertEqual(status, 0, results)
        self.assertEqual(self.manifest(results["package"])["note"], "polite")


class OtherUserTest(ServiceFixture):
    # A socket that any process of the machine can reach (no file, no mode): what keeps another
    # user out is the bus alone.
    @property
    def LISTEN(self):
        return "unix:abstract=" + self.root

    def test_another_user_cannot_connect_to_the_bus(self):
        if os.geteuid() != 0:
            self.skipTest("changing to another user needs root")
        ran = {}
        for who in ("nobody", None):
            run = subprocess.run(
                [sys.executable, "-c", CONNECT_AS, self.address, ARGS.bus_name,
                 os.path.join(ARGS.examples, "report.pdf"), who or ""],
                env=self.env, capture_output=True, text=True, timeout=PATIENCE)
            if run.returncode == 77:
                self.skipTest("cannot change to user nobody here: " + run.stdout.strip())
            ran[who] = run
        refused = ran["nobody"]
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("not connected", refused.stdout)
        # The bus's own user reaches it at the same address, and shares.
        self.assertEqual(ran[None].returncode, 0, ran[None].stdout + ran[None].stderr)
        self.assertEqual(len(self.launches(1)), 1)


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


# A caller that sends COUNT calls and closes its connection once the service has taken them, with
# most of them still waiting their turn.
CALL_MANY_AND_VANISH = r"""
import os, sys
from gi.repository import Gio, GLib
address, name, pdf, count = sys.argv[1:]
connection = Gio.DBusConnection.new_for_address_sync(address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
returned = []
for i in range(int(count)):
    fds = Gio.UnixFDList.new()
    fd = os.open(pdf, os.O_RDONLY)
    fds.append(fd)
    os.close(fd)
    connection.call_with_unix_fd_list(name, "/com/marlowen/Tessary/ShareExtension",
        "com.marlowen.Tessary.Share1", "Share",
        GLib.Variant("(ahaa{sv}a{sv})", ([0], [{"fds": GLib.Variant("ai", [0])}],
                                        {"note": GLib.Variant("s", "gone %d" % i)})),
        None, Gio.DBusCallFlags.NONE, 20000, fds, None,
        lambda source, result: returned.append(source.call_with_unix_fd_list_finish(result)))
context = GLib.MainContext.default()
while len(returned) < int(count):
    context.iteration(True)
connection.close_sync(None)
"""

# Connects to the bus as USER (none: as we are) and shares a file: exit 0 when shared, 1 when
# refused, 77 when this process may not become USER.
CONNECT_AS = r"""
import os, pwd, sys
address, name, pdf, user = sys.argv[1:]
if user:
    entry = pwd.getpwnam(user)
    try:
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    except OSError as error:
        print(error)
        sys.exit(77)
from gi.repository import Gio, GLib
fd = os.open(pdf, os.O_RDONLY)
try:
    connection = Gio.DBusConnection.new_for_address_sync(address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
except GLib.Error as error:
    print("not connected as uid %d: %s" % (os.getuid(), error.message))
    sys.exit(1)
fds = Gio.UnixFDList.new()
fds.append(fd)
connection.call_with_unix_fd_list_sync(name, "/com/marlowen/Tessary/ShareExtension",
    "com.marlowen.Tessary.Share1", "Share",
    GLib.Variant("(ahaa{sv}a{sv})", ([0], [{"fds": GLib.Variant("ai", [0])}],
                                    {"note": GLib.Variant("s", "as " + (user or "the owner"))})),
    None, Gio.DBusCallFlags.NONE, 20000, fds, None)
print("shared as uid %d" % os.getuid())
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--services", required=True)
    parser.add_argument("--bus-name", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--notification-server", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
