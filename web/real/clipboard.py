#!/usr/bin/python3
# Reads the desktop clipboard of the display as another application pasting would:
#   clipboard.py -> JSON {"targets": [...], "width": W, "height": H} (size only for a PNG)
import json
import struct

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
ok, targets = board.wait_for_targets()
names = [t.name() for t in targets] if ok else []
out = {"targets": names}
if "image/png" in names:
    data = board.wait_for_contents(Gdk.Atom.intern("image/png", False)).get_data()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        out["width"], out["height"] = struct.unpack(">II", data[16:24])
print(json.dumps(out))
