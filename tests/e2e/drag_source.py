"""A small GTK window of another program: it takes the focus from the client when
activated, and drags the files named on its command line (as file: URIs) when a
button press starts a drag on it. Prints READY once shown, DROPPED or FAILED at
the drag's end."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TITLE = "drag-source"


def main():
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]
    window = Gtk.Window(title=TITLE)
    window.set_default_size(160, 100)
    window.move(1500, 800)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="KÉO"))
    window.add(box)
    if uris:
        box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
        box.drag_source_add_uri_targets()
        box.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris(uris))
        box.connect("drag-end", lambda *_: print("DROPPED", flush=True))
        box.connect("drag-failed", lambda *_: print("FAILED", flush=True) or False)
    window.connect("destroy", Gtk.main_quit)
    window.connect("map-event", lambda *_: print("READY", flush=True) or False)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
