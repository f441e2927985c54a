#!/usr/bin/python3
"""A document portal for tests: owns org.freedesktop.portal.Documents on the bus at --address and
answers the two calls that an export makes, each as its mode says, with raw messages, so that it
can also answer what a real portal never would.

--version-mode says how Properties.Get("version") is answered: "reply" with --version as a "u",
"string" with it as an "s", "silent" (never), or "error:NAME" with the D-Bus error NAME.
--add-mode says how AddFull is answered: "reply" with the document --id and the mount point
--mount, "string-mount" with the mount point as an "s", "no-ids" with no document, "signature"
with a reply of type "(s)", "silent", or "error:NAME". --info-mode says how Info is answered:
"reply" with the folder that AddFull's descriptor named and the application it was granted to,
"other-path" with another folder, "no-app" with no application, "silent" or "error:NAME"; any
other document than the one exported is org.freedesktop.portal.Error.NotFound, and so is an
--id of "none" (a document it answers and never made). Appends each call, as one line of
JSON, to --record. Prints "ready" once it owns the name, or "lost" if it cannot; exits when the
bus goes away."""

import argparse
import json
import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Documents"
PATH = "/org/freedesktop/portal/documents"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--version-mode", default="reply")
    parser.add_argument("--version", type=int, default=4)
    parser.add_argument("--add-mode", default="reply")
    parser.add_argument("--info-mode", default="reply")
    parser.add_argument("--id", default="4f2a9c1e")
    parser.add_argument("--mount", default="/nonexistent")
    args = parser.parse_args()

    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        args.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None,
        None,
    )
    connection.set_exit_on_close(False)
    connection.connect("closed", lambda *_: loop.quit())
    unanswered = []  # the calls never answered stay referenced until the end
    lock = threading.Lock()
    exported = {}  # document ID: the folder exported as it, and to which application
    granted = {}

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def send_reply(call, body):
        reply = Gio.DBusMessage.new_method_reply(call)
        reply.set_body(body)
        connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)

    def answer(call, mode, reply_body):
        """Answers `call` in `mode`; reply_body() makes the body of a "reply"."""
        if mode == "silent":
            unanswered.append(call)
        elif mode.startswith("error:"):
            error = Gio.DBusMessage.new_method_error_literal(call, mode[6:], "refused by test")
            connection.send_message(error, Gio.DBusSendMessageFlags.NONE)
        else:
            send_reply(call, reply_body())

    def version_body():
        if args.version_mode == "string":
            return GLib.Variant("(v)", (GLib.Variant("s", str(args.version)),))
        return GLib.Variant("(v)", (GLib.Variant("u", args.version),))

    def add_body(call):
        if args.add_mode == "signature":
            return GLib.Variant("(s)", ("no documents here",))
        if args.add_mode == "no-ids":
            return GLib.Variant("(asa{sv})", ([], {"mountpoint": GLib.Variant("ay", b"/\0")}))
        if args.add_mode == "string-mount":
            return GLib.Variant("(asa{sv})",
                                ([args.id], {"mountpoint": GLib.Variant("s", args.mount)}))
        if args.id != "none":
            fds = call.get_unix_fd_list()
            exported[args.id] = os.readlink("/proc/self/fd/%d" % fds.get(0))
        mount = args.mount.encode() + b"\0"
        return GLib.Variant("(asa{sv})", ([args.id], {"mountpoint": GLib.Variant("ay", mount)}))

    def on_message(_connection, message, incoming):
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        if message.get_path() != PATH:
            return message
        member, body = message.get_member(), message.get_body()
        if message.get_interface() == "org.freedesktop.DBus.Properties" and member == "Get":
            record({"method": "Get", "arguments": body.unpack() if body else None})
            answer(message, args.version_mode, version_body)
            return None
        if message.get_interface() == NAME and member == "AddFull":
            _, flags, app, permissions = body.unpack()
            granted[args.id] = (app, permissions)
            record({"method": "AddFull", "flags": flags, "app": app, "permissions": permissions})
            answer(message, args.add_mode, lambda: add_body(message))
            return None
        if message.get_interface() == NAME and member == "Info":
            (document,) = body.unpack()
            record({"method": "Info", "id": document})
            if document not in exported:
                answer(message, "error:org.freedesktop.portal.Error.NotFound", None)
            else:
                answer(message, args.info_mode, lambda: info_body(document))
            return None
        return message

    def info_body(document):
        path = "/elsewhere" if args.info_mode == "other-path" else exported[document]
        app, permissions = granted[document]
        apps = {} if args.info_mode == "no-app" else {app: permissions}
        return GLib.Variant("(aya{sas})", (path.encode() + b"\0", apps))

    connection.add_filter(on_message)

    def say(word):
        print(word, flush=True)

    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say("ready"), lambda *_: say("lost"))
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
