#!/usr/bin/python3
"""A notification server for tests: owns org.freedesktop.Notifications on the bus at --address
and appends each Notify call, as one line of JSON, to --record. --mode says how it answers Notify:
"reply" with an id, "error" with a D-Bus error, or "silent" (never); GetCapabilities always has
the answer --capabilities (separated by commas). Prints "ready" once it owns the name, or "lost"
if it cannot; exits when the bus goes away."""

import argparse
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--mode", choices=["reply", "error", "silent"], default="reply")
    parser.add_argument("--capabilities", default="body,body-markup")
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
    unanswered = []  # silent mode keeps its invocations, so none is answered when freed
    calls = [0]

    def on_call(_conn, _sender, _path, _interface, method, parameters, invocation):
        if method == "GetCapabilities":
            capabilities = [c for c in args.capabilities.split(",") if c]
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
            return
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        with open(args.record, "a", encoding="utf-8") as record:
            record.write(json.dumps({
                "app_name": app, "replaces_id": replaces, "app_icon": icon,
                "summary": summary, "body": body, "actions": actions,
                "hints": hints, "expire_timeout": timeout,
            }) + "\n")
        calls[0] += 1
        if args.mode == "reply":
            invocation.return_value(GLib.Variant("(u)", (calls[0],)))
        elif args.mode == "error":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused by test")
        else:
            unanswered.append(invocation)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call)

    def say(word):
        print(word, flush=True)

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say("ready"), lambda *_: say("lost"))
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
