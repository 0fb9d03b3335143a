#!/usr/bin/python3
# A stand-in for the desktop's notification service, for tests on a private
# session bus: it owns org.freedesktop.Notifications, writes every Notify
# call as one JSON line to the file given as its argument (title, body,
# actions, the ID it answered) and returns IDs counting up from 1. A test
# plays the person clicking through the control interface:
#
#   gdbus call --session --dest org.freedesktop.Notifications \
#     --object-path /org/freedesktop/Notifications \
#     --method org.verimo.TestNotifications.Invoke 1 default
#
# emits ActionInvoked(1, "default") and then NotificationClosed(1, 2), as a
# notification server does when a person clicks a notification; the method
# InvokeToSender sends both to the caller of Notify only, as dunst does. It prints
# "ready" once the name is its own.
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
CONTROL = "org.verimo.TestNotifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 1
        self.senders = {}

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app, replaces, icon, title, body, actions, hints, timeout, sender=None):
        nid = self.next_id
        self.senders[nid] = sender
        self.next_id += 1
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"id": nid, "app": str(app), "replaces": int(replaces), "title": str(title),
                                "body": str(body), "actions": [str(a) for a in actions]}) + "\n")
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "verimo tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def Invoke(self, nid, key):
        self.ActionInvoked(nid, key)
        self.NotificationClosed(nid, dbus.UInt32(2))

    # As dunst does it: both signals go to the connection that asked for the
    # notification, not to everyone.
    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def InvokeToSender(self, nid, key):
        for member, args, sig in (("ActionInvoked", (dbus.UInt32(nid), key), "us"),
                                  ("NotificationClosed", (dbus.UInt32(nid), dbus.UInt32(2)), "uu")):
            m = dbus.lowlevel.SignalMessage(PATH, IFACE, member)
            m.append(*args, signature=sig)
            m.set_destination(self.senders.get(nid, ":1.0"))
            self.connection.send_message(m)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Dismiss(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(2))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    service = Service(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
