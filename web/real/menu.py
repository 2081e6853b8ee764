#!/usr/bin/python3
# Reads (or clicks) the native menu bar of a running application through AT-SPI, the
# desktop's accessibility service: what a screen reader sees, not what the page claims.
#   menu.py PID                      -> JSON [{"menu": "Edit", "items": ["Undo", "-", ...]}, ...]
#   menu.py PID --activate MENU ITEM -> clicks ITEM of the top menu MENU
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def find_role(node, role, depth=0):
    if node is None or depth > 12:
        return None
    try:
        if node.get_role() == role:
            return node
        for i in range(node.get_child_count()):
            hit = find_role(node.get_child_at_index(i), role, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def items_of(top):
    out = []
    nodes = []
    for i in range(top.get_child_count()):
        child = top.get_child_at_index(i)
        # GTK puts a submenu's items under a menu object of the top item.
        if child.get_role() == Atspi.Role.MENU:
            for j in range(child.get_child_count()):
                nodes.append(child.get_child_at_index(j))
        else:
            nodes.append(child)
    for n in nodes:
        role = n.get_role()
        out.append(("-" if role == Atspi.Role.SEPARATOR else n.get_name(), n))
    return out


def main():
    pid = int(sys.argv[1])
    app = find_app(pid)
    if app is None:
        print("[]")
        return 0
    bar = find_role(app, Atspi.Role.MENU_BAR)
    if bar is None:
        print("[]")
        return 0
    menus = []
    for i in range(bar.get_child_count()):
        top = bar.get_child_at_index(i)
        menus.append((top.get_name(), items_of(top)))
    if len(sys.argv) > 2 and sys.argv[2] == "--activate":
        want_menu, want_item = sys.argv[3], sys.argv[4]
        for name, items in menus:
            if name != want_menu:
                continue
            for label, node in items:
                if label == want_item:
                    node.get_action_iface().do_action(0)
                    return 0
        print(f"no item {want_item!r} in menu {want_menu!r}", file=sys.stderr)
        return 1
    print(json.dumps([{"menu": name, "items": [label for label, _ in items]} for name, items in menus], ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
