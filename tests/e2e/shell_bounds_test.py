"""What a page makes stays within bounds, tried as a hostile page would: the real application
under Xvfb on a private session bus (dbus-run-session) with a recording tray host
(shell_tray_watcher.py) and a notification server, started with an open-file limit of 1,024
(soft and hard); the production origin's sign-in page (bounds.html) drives it:

1. a thousand tray icons made at once are all answered and all registered, from one bus
   connection, each by its own object path: the process's descriptors grow by a handful, not
   by icon, nothing fails for want of descriptors, and the application answers on; a tray
   title and tooltip longer than 256 characters are cut to 256, an id longer is refused;
2. the thousand closed, the host drops them and the icons left register again;
3. a notification's extra of 64 KiB as JSON is taken, a byte more and 3 MiB are refused;
4. a 142-byte PNG declaring 16000 x 16000, a BMP and a GIF declaring 12000 x 12000 are refused
   with their sizes, a TIFF and an SVG as formats not taken, while the process's peak memory
   grows by less than 64 MiB (any of them decoded takes hundreds of MiB);
5. the pixel budget of 256 MiB: an icon item made from an image keeps counting after the image
   is closed, icon items and tray icons beyond the budget are refused, closed ones make room,
   a tray icon keeps and sends a large picture at tray size (256 x 256) and its menu's icons at
   64 x 64, and the process keeps what the budget counts, not more;
and, started again with a hard limit of 4,096, the application raises its soft limit to it.
Usage: shell_bounds_test.py <application binary>"""

import json
import os
import struct
import sys
import zlib

import shell_common as sc
from tray_common import Lines, tell

WATCHER = os.path.join(sc.HERE, "shell_tray_watcher.py")
SERVER = os.path.join(sc.HERE, "shell_notification_server.py")
ICONS = 1000
MiB = 1 << 20


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, rows=None):
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data = rows if rows is not None else zlib.compress(bytes(1 << 16))
    return b"\x89PNG\r\n\x1a\n" + ihdr + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def fixtures():
    """Small files whose headers declare huge pictures, and formats that are not taken."""
    head = png(16000, 16000, b"")
    # Its picture data is cut short: a decoder that believes the header has taken 976 MiB by then.
    declared = png(16000, 16000, zlib.compress(bytes(1 << 20))[:142 - len(head)])
    assert len(declared) == 142, len(declared)
    bmp = (b"BM" + struct.pack("<IHHI", 54 + 64, 0, 0, 54) +
           struct.pack("<IiiHHIIiiII", 40, 12000, 12000, 1, 24, 0, 0, 2835, 2835, 0, 0) + bytes(64))
    gif = (b"GIF89a" + struct.pack("<HH", 12000, 12000) + b"\x80\x00\x00\x00\x00\x00\xff\xff\xff" +
           b"," + struct.pack("<HHHH", 0, 0, 12000, 12000) + b"\x00\x02\x02\x44\x01\x00;")
    tiff = (b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 2) +
            struct.pack("<HHII", 256, 4, 1, 12000) + struct.pack("<HHII", 257, 4, 1, 12000) + struct.pack("<I", 0))
    svg = (b'<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><filter id="f">'
           b'<feGaussianBlur stdDeviation="900"/><feMorphology operator="dilate" radius="400"/>'
           b'<feGaussianBlur stdDeviation="900"/></filter><rect width="4000" height="4000" '
           b'filter="url(#f)"/><rect width="4000" height="4000" filter="url(#f)"/></svg>')
    return {"png16000": declared, "bmp12000": bmp, "gif12000": gif, "tiff": tiff, "svg": svg}


def big_png(path):
    """4096 x 4096 in one colour: 64 MiB of pixels from a small file."""
    row = b"\x00" + b"\x20\x40\x60\xff" * 4096
    with open(path, "wb") as f:
        f.write(png(4096, 4096, zlib.compress(row * 4096, 6)))


def status(pid, key):
    """A /proc/<pid>/status value in bytes (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soft_open_files(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    figures = {}
    with sc.session() as s:
        big = os.path.join(s.tmp, "big.png")
        big_png(big)
        limited = 'exec prlimit --nofile=1024:1024 -- "$0" 2>&1'
        app = s.start(["dbus-run-session", "--", "/usr/bin/python3", WATCHER, "--", "/usr/bin/python3", SERVER, "--",
                       "sh", "-c", limited, binary], env=sc.page_env(s, "bounds.html"))
        pid = sc.app_pid(app, binary)
        out = Lines(app)
        sc.wait_for(lambda: any(r.get("get") == "/login" for r in sc.records(s)), 120, "the page")
        problems.check(soft_open_files(pid) == 1024, f"soft limit {soft_open_files(pid)}")
        fds_before = descriptors(pid)

        # 1. A thousand tray icons, then long texts.
        sc.control(s, step=1, icons=ICONS)
        flood = sc.wait_for_report(s, "flood", timeout=180)
        problems.check(flood["flood"] == {"ok": ICONS, "errors": []}, f"tray icons made: {flood['flood']}")
        problems.check("ok" in flood["answers"], f"the application answers: {flood['answers']}")
        texts = sc.wait_for_report(s, "texts")["texts"]
        problems.check("ok" in texts["long"] and texts["retitled"] == {"ok": None}, f"long texts: {texts}")
        problems.check(texts["longId"] == {"error": "a tray icon's id may have at most 256 characters"},
                       f"a long id: {texts['longId']}")
        problems.check("ok" in texts["id256"], f"an id of 256 characters: {texts['id256']}")
        try:
            sc.wait_for(lambda: len(out.since("REGISTERED")) >= ICONS + 2, 180, "every icon registered")
        except TimeoutError as e:
            problems.append(f"{e}: {len(out.since('REGISTERED'))}")
        if not os.path.exists(f"/proc/{pid}"):
            problems.append("the application ended among the tray icons:\n" + "\n".join(app.lines[-20:]))
            return sc.finish(s, problems, "")
        registered = out.since("REGISTERED")
        senders = {r["sender"] for r in registered}
        paths = {r["path"] for r in registered}
        figures["descriptors"] = (fds_before, descriptors(pid))
        problems.check(len(senders) == 1 and len(paths) == len(registered),
                       f"{len(registered)} registrations from {len(senders)} connections, {len(paths)} paths")
        problems.check(descriptors(pid) - fds_before < 64, f"descriptors before and after: {figures['descriptors']}")
        problems.check(not any("Too many open files" in line or "cannot connect" in line for line in app.lines),
                       "descriptors ran out: " + "\n".join(l for l in app.lines if "open files" in l)[:500])
        # The long icon's texts as a host reads them.
        long_item = None
        for r in reversed(registered):
            tell(app, f"props {r['service']}")
            props = out.next("PROPS")
            if props["Id"] == "long":
                long_item = r["service"]
                problems.check(props["Title"] == "U" * 256 and props["ToolTip"][2] == "\u00e9" * 256,
                               f"cut texts: {len(props['Title'])} and {len(props['ToolTip'][2])} characters")
                break
        problems.check(long_item is not None, "the icon with long texts was not found")

        # 2. The flood closed: the host drops it, the two icons left come back.
        sc.control(s, step=2, icons=ICONS)
        problems.check(sc.wait_for_report(s, "closed", timeout=120)["closed"] == {"ok": ICONS, "errors": []},
                       "closing the icons")
        def live():
            """The items the host holds now: every registration not undone since."""
            held = {}
            for line in app.lines:
                word, _, rest = line.partition(" ")
                if word == "REGISTERED":
                    value = json.loads(rest)
                    held[value["service"]] = value
                elif word == "UNREGISTERED":
                    held.pop(json.loads(rest)["service"], None)
            return held
        try:
            sc.wait_for(lambda: len(live()) == 2, 120, "the icons dropped but two")
        except TimeoutError as e:
            problems.append(f"{e}: {len(live())} held")
        left = live()
        problems.check(not {v["sender"] for v in left.values()} & senders, f"registered again: {left}")
        ids = set()
        for service in left:
            tell(app, f"props {service}")
            ids.add(out.next("PROPS")["Id"])
        problems.check(ids == {"long", "j" * 256}, f"the icons left: {ids}")

        # 3. A notification's extra.
        sc.control(s, step=3, icons=ICONS)
        extra = sc.wait_for_report(s, "extra")["extra"]
        too_large = {"error": "a notification's extra may take at most 65536 bytes"}
        problems.check(extra["under"] == {"ok": None}, f"an extra of 64 KiB: {extra['under']}")
        problems.check(extra["over"] == too_large and extra["big"] == too_large,
                       f"larger extras: {extra['over']} {str(extra['big'])[:200]}")
        problems.check(extra["active"] == {"ok": [1]}, f"kept: {str(extra['active'])[:200]}")

        # 4. Declared sizes and formats refused before any pixels.
        rss = status(pid, "VmRSS")
        reset_peak(pid)
        sc.control(s, step=4, icons=ICONS, images={k: list(v) for k, v in fixtures().items()})
        images = sc.wait_for_report(s, "images", timeout=120)["images"]
        figures["images"] = status(pid, "VmHWM") - rss
        size = "the image is {0}x{0} pixels; at most 4096x4096 are allowed"
        formats = "images in the {} format are not taken; PNG, JPEG, GIF, ICO, BMP and WebP are"
        expected = {"png16000": size.format(16000), "bmp12000": size.format(12000), "gif12000": size.format(12000),
                    "tiff": formats.format("TIFF"), "svg": formats.format("SVG")}
        for name, text in expected.items():
            problems.check(images.get(name) == {"error": text}, f"{name}: {images.get(name)}")
        problems.check("ok" in images["answers"], f"the application answers: {images['answers']}")
        problems.check(figures["images"] < 64 * MiB, f"the peak grew by {figures['images'] // MiB} MiB")

        # 5. The budget.
        rss = status(pid, "VmRSS")
        sc.control(s, step=5, icons=ICONS, big=big)
        budget = sc.wait_for_report(s, "budget", timeout=240)["budget"]
        figures["budget"] = status(pid, "VmRSS") - rss
        too_large = {"error": "a page's resources may keep at most 268435456 bytes"}
        problems.check(budget["items"] == {"ok": 3, "errors": []}, f"icon items: {budget['items']}")
        problems.check(budget["moreItem"] == too_large and budget["moreTray"] == too_large,
                       f"beyond the budget: {budget['moreItem']} {budget['moreTray']}")
        problems.check(budget["setIcon"] == {"ok": None}, f"an icon in place of one as large: {budget['setIcon']}")
        problems.check("ok" in budget["trayAfter"] and "ok" in budget["answers"], f"after closing two: {budget}")
        # Two icon items kept (128 MiB) and a tray icon at tray size, and no more.
        problems.check(figures["budget"] < 192 * MiB, f"the process grew by {figures['budget'] // MiB} MiB")
        # The tray host gets that icon at 256 x 256.
        pixmap = None
        try:
            sc.wait_for(lambda: len(live()) == 3, 60, "the large icon's tray icon registered")
        except TimeoutError as e:
            problems.append(f"{e}: {len(live())} held")
        for service in live():
            tell(app, f"props {service}")
            props = out.next("PROPS")
            if props["Id"] == "big":
                pixmap = [p[:2] for p in props["IconPixmap"]]
                # Its menu's icon item comes at 64 x 64, the same bytes at every read.
                icons = []
                for _ in range(2):
                    tell(app, f"layout {service}")
                    layout = out.next("LAYOUT")
                    icons.append(bytes(layout[2][0][1].get("icon-data", [])) if layout[2] else b"")
                problems.check(icons[0][:8] == b"\x89PNG\r\n\x1a\n" and
                               struct.unpack(">II", icons[0][16:24]) == (64, 64) and icons[0] == icons[1],
                               f"the menu's icon: {icons[0][:24]!r}, {len(icons[0])} and {len(icons[1])} bytes")
        problems.check(pixmap == [[256, 256]], f"the large icon as the host gets it: {pixmap}")

        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)

        # The soft limit goes up to the hard one.
        raised = s.start(["prlimit", "--nofile=1024:4096", "--", binary], env=sc.page_env(s, "bounds.html"))
        raised_pid = sc.app_pid(raised, binary)
        try:
            sc.wait_for(lambda: soft_open_files(raised_pid) == 4096, 60, "the soft limit raised")
        except TimeoutError as e:
            problems.append(f"{e}: {soft_open_files(raised_pid)}")
        sc.terminate(raised, raised_pid)
        print("figures: descriptors before and after the icons", figures.get("descriptors"),
              "; the peak's growth over the images", f"{max(0, figures.get('images', 0)) // 1024} KiB",
              "; the growth over the budget", f"{figures.get('budget', 0) // MiB} MiB")
        return sc.finish(s, problems, f"{ICONS} tray icons on one connection, long texts cut, a large extra "
                                      "refused, oversized and foreign images refused without their pixels, "
                                      "the budget kept, the soft limit raised")


if __name__ == "__main__":
    sys.exit(main())
