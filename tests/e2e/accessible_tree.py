"""Prints the accessibility tree of the application named in argv[1] as JSON: one
record per object with its role, name, states and attributes, the entries' text.

Run as its own process: the AT-SPI library finds the accessibility bus through
the session bus named in the environment once, when it is loaded."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_OBJECTS = 2000


def walk(node, out, depth=0):
    if node is None or len(out) >= MAX_OBJECTS or depth > 40:
        return
    try:
        record = {"role": node.get_role_name(), "name": node.get_name() or "", "depth": depth,
                  "states": sorted(Atspi.StateType(s).value_nick for s in node.get_state_set().get_states()),
                  "attributes": dict(node.get_attributes() or {})}
        if record["role"] in ("text", "entry", "label"):
            record["text"] = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception as error:  # an object gone meanwhile
        out.append({"error": str(error)})
        return
    out.append(record)
    if record["role"] == "document web":
        return  # the page's own tree is not ours to read here
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), out, depth + 1)


def main():
    wanted = sys.argv[1]
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == wanted:
            walk(app, out)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
