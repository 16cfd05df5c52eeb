#!/usr/bin/env python3
"""Draws the 100 built-in note icons (16 x 16 pixels) and writes them as XPM
data for the document library: stock_icon_images.h, one constant array per
icon and the table of (name, image) rows.

The names are identifiers stored in documents and must not change; the
pictures are simple pictograms. Run from any folder:
    python3 document/icons/generate_icons.py
"""

import math
import os

SIZE = 16

# Named colours (RGB).
C = {
    "black": (0x20, 0x20, 0x20), "white": (0xFF, 0xFF, 0xFF), "gray": (0x90, 0x90, 0x90),
    "dgray": (0x55, 0x55, 0x55), "lgray": (0xD0, 0xD0, 0xD0), "red": (0xD8, 0x20, 0x20),
    "dred": (0x90, 0x10, 0x10), "green": (0x30, 0xA0, 0x30), "dgreen": (0x1E, 0x64, 0x1E),
    "blue": (0x30, 0x60, 0xD0), "dblue": (0x1C, 0x38, 0x80), "lblue": (0x9C, 0xC8, 0xF0),
    "yellow": (0xF0, 0xD0, 0x20), "dyellow": (0xB0, 0x90, 0x10), "orange": (0xF0, 0x80, 0x20),
    "pink": (0xF0, 0x80, 0xC0), "purple": (0x90, 0x40, 0xC0), "brown": (0x90, 0x60, 0x30),
    "skin": (0xF0, 0xC8, 0xA0), "gold": (0xE8, 0xB8, 0x20), "cream": (0xFF, 0xF4, 0xD0),
}

# 3 x 5 glyphs for marks drawn as text.
FONT = {
    "$": ["010", "111", "110", "011", "111"], "E": ["111", "100", "110", "100", "111"],
    "L": ["100", "100", "100", "100", "111"], "Y": ["101", "101", "010", "111", "010"],
    "?": ["111", "001", "011", "000", "010"], "!": ["010", "010", "010", "000", "010"],
    "A": ["010", "101", "111", "101", "101"], "B": ["110", "101", "110", "101", "110"],
    "C": ["011", "100", "100", "100", "011"], "D": ["110", "101", "101", "101", "110"],
    "G": ["011", "100", "101", "101", "011"], "K": ["101", "110", "100", "110", "101"],
    "M": ["101", "111", "111", "101", "101"], "N": ["101", "111", "111", "111", "101"],
    "P": ["110", "101", "110", "100", "100"], "R": ["110", "101", "110", "101", "101"],
    "S": ["011", "100", "010", "001", "110"], "T": ["111", "010", "010", "010", "010"],
    "W": ["101", "101", "111", "111", "101"], "Z": ["111", "001", "010", "100", "111"],
    "+": ["000", "010", "111", "010", "000"], "x": ["000", "101", "010", "101", "000"],
}


class Icon:
    def __init__(self):
        self.px = [[None] * SIZE for _ in range(SIZE)]

    def set(self, x, y, colour):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            self.px[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour, outline=None):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                edge = x in (x0, x1) or y in (y0, y1)
                self.set(x, y, outline if (outline and edge) else colour)

    def disc(self, cx, cy, r, colour, outline=None):
        for y in range(SIZE):
            for x in range(SIZE):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if d <= r:
                    self.set(x, y, outline if (outline and d > r - 1.1) else colour)

    def ring(self, cx, cy, r, colour):
        for y in range(SIZE):
            for x in range(SIZE):
                if r - 1.1 < math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= r:
                    self.set(x, y, colour)

    def line(self, x0, y0, x1, y1, colour, width=1):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            x = round(x0 + (x1 - x0) * i / steps)
            y = round(y0 + (y1 - y0) * i / steps)
            for w in range(width):
                self.set(x + w, y, colour)

    def poly(self, points, colour):
        for y in range(SIZE):
            yc = y + 0.5
            xs = []
            for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
                if (ya <= yc < yb) or (yb <= yc < ya):
                    xs.append(xa + (yc - ya) * (xb - xa) / (yb - ya))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                for x in range(SIZE):
                    if a <= x + 0.5 <= b:
                        self.set(x, y, colour)

    def text(self, x, y, chars, colour):
        for ch in chars:
            for row, bits in enumerate(FONT[ch]):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.set(x + col, y + row, colour)
            x += 4


def star(ic, colour, outline):
    pts = []
    for i in range(10):
        r = 7.5 if i % 2 == 0 else 3.2
        a = -math.pi / 2 + i * math.pi / 5
        pts.append((8 + r * math.cos(a), 8.5 + r * math.sin(a)))
    ic.poly(pts, outline)
    inner = [(8 + (x - 8) * 0.75, 8.5 + (y - 8.5) * 0.75) for x, y in pts]
    ic.poly(inner, colour)


def person(ic, colour, dx=0, scale=1.0, head=C["skin"]):
    ic.disc(8 + dx, 4.5, 3 * scale, head, C["brown"])
    ic.poly([(2.5 + dx, 15), (3.5 + dx, 10), (8 + dx, 8.5), (12.5 + dx, 10), (13.5 + dx, 15)],
            colour)


def arrow(ic, direction, colour):
    shapes = {
        "up": [(8, 1), (15, 8), (11, 8), (11, 15), (5, 15), (5, 8), (1, 8)],
        "down": [(8, 15), (15, 8), (11, 8), (11, 1), (5, 1), (5, 8), (1, 8)],
        "next": [(15, 8), (8, 1), (8, 5), (1, 5), (1, 11), (8, 11), (8, 15)],
        "previous": [(1, 8), (8, 1), (8, 5), (15, 5), (15, 11), (8, 11), (8, 15)],
    }
    ic.poly(shapes[direction], colour)


def clock(ic, face):
    ic.disc(8, 8, 7.5, face, C["dgray"])
    ic.line(8, 8, 8, 3, C["black"])
    ic.line(8, 8, 11, 8, C["black"])


def coin(ic, mark):
    ic.disc(8, 8, 7.5, C["gold"], C["dyellow"])
    ic.text(7 if len(mark) == 1 else 5, 6, mark, C["brown"])


def flag(ic, colour):
    ic.line(3, 1, 3, 15, C["dgray"])
    ic.poly([(4, 2), (14, 2), (11, 5.5), (14, 9), (4, 9)], colour)


def page(ic):
    ic.rect(3, 1, 12, 14, C["white"], C["dgray"])
    for y in (4, 6, 8, 10):
        ic.line(5, y, 10, y, C["gray"])


def draw(name):
    ic = Icon()
    if name.startswith("bullet_"):
        colour = name[7:]
        fill = C["purple"] if colour == "purple" else C.get(colour, C["white"])
        ic.disc(8, 8, 4.5, fill, C["dgray"])
    elif name.startswith("flag_"):
        flag(ic, C[name[5:]])
    elif name.startswith("go_"):
        arrow(ic, name[3:], C["green"])
    elif name.startswith("money_"):
        coin(ic, {"dollar": "$", "euro": "E", "pound": "L", "yen": "Y"}[name[6:]])
    elif name in ("user", "user_gray", "user_green", "user_orange"):
        person(ic, {"user": C["blue"], "user_gray": C["gray"], "user_green": C["green"],
                    "user_orange": C["orange"]}[name])
    elif name == "user_female":
        ic.disc(8, 5, 4.5, C["brown"])
        person(ic, C["pink"])
    elif name == "user_suit":
        person(ic, C["black"])
        ic.poly([(8, 9), (9, 11), (8, 15), (7, 11)], C["red"])
    elif name == "user_edit":
        person(ic, C["blue"])
        ic.line(9, 15, 15, 9, C["orange"], 2)
    elif name == "group":
        person(ic, C["green"], dx=3, scale=0.8)
        person(ic, C["blue"], dx=-3, scale=0.8)
    elif name in ("star", "star_yellow"):
        star(ic, C["yellow"] if name == "star_yellow" else C["gold"], C["dyellow"])
    elif name == "heart":
        ic.disc(5, 6, 3.5, C["red"])
        ic.disc(11, 6, 3.5, C["red"])
        ic.poly([(1.6, 7), (14.4, 7), (8, 14.5)], C["red"])
    elif name in ("cross", "cancel"):
        if name == "cancel":
            ic.disc(8, 8, 7.5, C["red"], C["dred"])
            ic.line(5, 5, 10, 10, C["white"], 2)
            ic.line(5, 10, 10, 5, C["white"], 2)
        else:
            ic.line(2, 2, 12, 12, C["red"], 3)
            ic.line(2, 12, 12, 2, C["red"], 3)
    elif name == "tick":
        ic.line(2, 8, 6, 12, C["green"], 3)
        ic.line(6, 12, 13, 3, C["green"], 3)
    elif name == "asterisk":
        for a in range(0, 180, 60):
            dx, dy = 6 * math.cos(math.radians(a)), 6 * math.sin(math.radians(a))
            ic.line(round(8 - dx), round(8 - dy), round(8 + dx), round(8 + dy), C["orange"], 2)
    elif name in ("clock", "clock_red"):
        clock(ic, C["red"] if name == "clock_red" else C["white"])
    elif name == "hourglass":
        ic.rect(3, 1, 12, 2, C["brown"])
        ic.rect(3, 13, 12, 14, C["brown"])
        ic.poly([(4, 3), (12, 3), (8, 8), (12, 13), (4, 13), (8, 8)], C["cream"])
        ic.poly([(6, 11), (10, 11), (11, 13), (5, 13)], C["dyellow"])
    elif name in ("error", "exclamation"):
        if name == "error":
            ic.disc(8, 8, 7.5, C["red"], C["dred"])
            ic.text(7, 5, "!", C["white"])
        else:
            ic.poly([(8, 1), (15, 14), (1, 14)], C["yellow"])
            ic.text(7, 7, "!", C["black"])
    elif name == "help":
        ic.disc(8, 8, 7.5, C["blue"], C["dblue"])
        ic.text(7, 5, "?", C["white"])
    elif name == "folder":
        ic.rect(1, 3, 6, 5, C["yellow"], C["dyellow"])
        ic.rect(1, 5, 14, 13, C["yellow"], C["dyellow"])
    elif name == "new_dir":
        ic.rect(1, 3, 6, 5, C["yellow"], C["dyellow"])
        ic.rect(1, 5, 12, 13, C["yellow"], C["dyellow"])
        ic.text(11, 0, "+", C["green"])
    elif name in ("blank", "paste", "edit", "date", "comments", "blog"):
        page(ic)
        if name == "paste":
            ic.rect(5, 0, 10, 2, C["brown"])
        elif name == "edit":
            ic.line(7, 13, 14, 6, C["orange"], 2)
        elif name == "date":
            ic.rect(3, 1, 12, 4, C["red"])
        elif name == "comments":
            ic.rect(1, 2, 14, 10, C["lblue"], C["dblue"])
            ic.poly([(4, 10), (8, 10), (4, 14)], C["dblue"])
        elif name == "blog":
            ic.text(5, 9, "B", C["orange"])
    elif name == "pencil":
        ic.line(2, 13, 12, 3, C["orange"], 3)
        ic.poly([(1, 15), (2, 12), (4, 14)], C["black"])
    elif name == "house":
        ic.poly([(8, 1), (15, 8), (1, 8)], C["red"])
        ic.rect(3, 8, 12, 14, C["cream"], C["brown"])
        ic.rect(7, 10, 9, 14, C["brown"])
    elif name == "key":
        ic.disc(4.5, 8, 3.5, C["gold"], C["dyellow"])
        ic.rect(7, 7, 14, 8, C["gold"])
        ic.rect(12, 9, 13, 10, C["gold"])
    elif name == "lock":
        ic.ring(8, 6, 4, C["dgray"])
        ic.rect(3, 7, 12, 14, C["gold"], C["dyellow"])
    elif name == "lightbulb":
        ic.disc(8, 6, 5, C["yellow"], C["dyellow"])
        ic.rect(6, 11, 9, 14, C["gray"])
    elif name == "lightning":
        ic.poly([(10, 0), (3, 9), (7, 9), (5, 16), (13, 6), (9, 6)], C["yellow"])
    elif name == "sun":
        ic.disc(8, 8, 4, C["yellow"], C["orange"])
        for a in range(0, 360, 45):
            r = math.radians(a)
            ic.line(round(8 + 5.5 * math.cos(r)), round(8 + 5.5 * math.sin(r)),
                    round(8 + 7 * math.cos(r)), round(8 + 7 * math.sin(r)), C["orange"])
    elif name == "rainbow":
        for r, colour in ((7.5, "red"), (6.5, "orange"), (5.5, "yellow"), (4.5, "green"),
                          (3.5, "blue")):
            ic.ring(8, 12, r, C[colour])
        ic.rect(0, 12, 15, 15, None)
    elif name == "bell":
        ic.poly([(8, 1), (12, 5), (13, 12), (3, 12), (4, 5)], C["gold"])
        ic.disc(8, 13.5, 1.5, C["dyellow"])
    elif name == "bomb":
        ic.disc(7, 10, 5.5, C["black"])
        ic.line(10, 5, 13, 2, C["brown"])
        ic.set(14, 1, C["orange"])
    elif name == "book_open":
        ic.poly([(1, 3), (8, 5), (8, 14), (1, 12)], C["white"])
        ic.poly([(15, 3), (8, 5), (8, 14), (15, 12)], C["lgray"])
        ic.line(8, 5, 8, 14, C["dblue"])
    elif name == "bookmark":
        ic.poly([(4, 1), (12, 1), (12, 15), (8, 11), (4, 15)], C["red"])
    elif name == "briefcase":
        ic.rect(6, 2, 9, 4, C["brown"])
        ic.rect(1, 4, 14, 13, C["brown"], C["black"])
    elif name == "basket" or name == "cart":
        ic.poly([(1, 4), (15, 4), (13, 11), (3, 11)], C["brown"] if name == "basket" else C["gray"])
        ic.disc(5, 13.5, 1.5, C["black"])
        ic.disc(11, 13.5, 1.5, C["black"])
    elif name == "binoculars":
        ic.disc(4.5, 10, 3.5, C["black"])
        ic.disc(11.5, 10, 3.5, C["black"])
        ic.rect(3, 3, 6, 8, C["dgray"])
        ic.rect(10, 3, 13, 8, C["dgray"])
    elif name == "bug":
        ic.disc(8, 9, 5, C["red"], C["black"])
        ic.line(8, 4, 8, 14, C["black"])
        ic.disc(8, 3.5, 2, C["black"])
    elif name == "cake":
        ic.rect(2, 8, 13, 14, C["pink"], C["dred"])
        ic.rect(7, 4, 8, 7, C["cream"])
        ic.set(7, 3, C["orange"])
    elif name == "car" or name == "lorry":
        body = C["red"] if name == "car" else C["blue"]
        ic.rect(1, 7, 14, 11, body)
        ic.rect(4 if name == "car" else 9, 4, 11 if name == "car" else 14, 7, C["lblue"])
        ic.disc(4.5, 12.5, 2, C["black"])
        ic.disc(11.5, 12.5, 2, C["black"])
    elif name == "cards":
        ic.rect(1, 2, 9, 13, C["white"], C["dgray"])
        ic.rect(6, 3, 14, 14, C["white"], C["dgray"])
        ic.disc(10, 8.5, 2, C["red"])
    elif name in ("chart_bar", "chart_pie"):
        if name == "chart_bar":
            ic.rect(2, 8, 4, 14, C["blue"])
            ic.rect(6, 4, 8, 14, C["red"])
            ic.rect(10, 10, 12, 14, C["green"])
            ic.line(1, 15, 14, 15, C["black"])
        else:
            ic.disc(8, 8, 7, C["blue"])
            ic.poly([(8, 8), (8, 0), (16, 0), (16, 8)], C["red"])
            for y in range(SIZE):
                for x in range(SIZE):
                    if math.hypot(x + 0.5 - 8, y + 0.5 - 8) > 7:
                        ic.set(x, y, None)
    elif name == "clip":
        ic.ring(8, 5, 3, C["gray"])
        ic.line(5, 5, 5, 13, C["gray"])
        ic.line(11, 5, 11, 11, C["gray"])
        ic.line(5, 13, 8, 13, C["gray"])
    elif name == "coins":
        ic.disc(6, 10, 4.5, C["gold"], C["dyellow"])
        ic.disc(10, 6, 4.5, C["gold"], C["dyellow"])
    elif name == "compress":
        ic.rect(2, 1, 13, 14, C["yellow"], C["dyellow"])
        for y in range(2, 14, 2):
            ic.set(7, y, C["black"])
            ic.set(8, y + 1, C["black"])
    elif name == "computer":
        ic.rect(1, 1, 14, 10, C["lblue"], C["dgray"])
        ic.rect(5, 11, 10, 12, C["dgray"])
        ic.rect(3, 13, 12, 14, C["gray"])
    elif name == "eye":
        ic.poly([(1, 8), (5, 4), (11, 4), (15, 8), (11, 12), (5, 12)], C["white"])
        ic.disc(8, 8, 3, C["blue"])
        ic.disc(8, 8, 1.2, C["black"])
    elif name == "film":
        ic.rect(2, 1, 13, 14, C["dgray"])
        ic.rect(5, 2, 10, 13, C["lblue"])
        for y in range(2, 14, 3):
            ic.set(3, y, C["white"])
            ic.set(12, y, C["white"])
    elif name == "images" or name == "picture":
        ic.rect(1, 2, 14, 13, C["lblue"], C["dgray"])
        ic.poly([(2, 12), (6, 6), (9, 10), (11, 8), (13, 12)], C["green"])
        ic.disc(11, 5, 1.5, C["yellow"])
        if name == "images":
            ic.line(3, 15, 15, 15, C["dgray"])
            ic.line(15, 4, 15, 15, C["dgray"])
    elif name == "link":
        ic.ring(5.5, 10.5, 3.5, C["dblue"])
        ic.ring(10.5, 5.5, 3.5, C["dblue"])
        ic.line(6, 10, 10, 6, C["dblue"])
    elif name == "music":
        ic.disc(4, 12.5, 2.5, C["black"])
        ic.disc(12, 10.5, 2.5, C["black"])
        ic.line(6, 2, 6, 12, C["black"])
        ic.line(14, 1, 14, 10, C["black"])
        ic.line(6, 2, 14, 1, C["black"], 1)
        ic.line(6, 3, 14, 2, C["black"], 1)
    elif name in ("painbrush", "paintcan", "palette"):
        if name == "painbrush":
            ic.line(13, 2, 7, 8, C["brown"], 2)
            ic.poly([(7, 7), (9, 9), (4, 15), (2, 13)], C["red"])
        elif name == "paintcan":
            ic.rect(3, 5, 12, 14, C["gray"], C["dgray"])
            ic.rect(4, 5, 11, 7, C["blue"])
        else:
            ic.disc(8, 8, 7, C["cream"], C["brown"])
            for (x, y, colour) in ((5, 5, "red"), (9, 4, "blue"), (11, 8, "green"),
                                   (5, 10, "yellow")):
                ic.disc(x + 0.5, y + 0.5, 1.5, C[colour])
    elif name == "printer":
        ic.rect(4, 1, 11, 5, C["white"], C["dgray"])
        ic.rect(1, 5, 14, 11, C["gray"], C["dgray"])
        ic.rect(4, 10, 11, 14, C["white"], C["dgray"])
    elif name == "recycle":
        ic.ring(8, 8, 6, C["green"])
        ic.ring(8, 8, 5, C["green"])
        ic.poly([(12, 1), (15, 5), (10, 5)], C["green"])
    elif name == "rosette":
        ic.poly([(5, 9), (3, 15), (6, 13), (8, 15), (8, 9)], C["red"])
        ic.poly([(11, 9), (13, 15), (10, 13), (8, 15), (8, 9)], C["red"])
        ic.disc(8, 6.5, 5, C["gold"], C["dyellow"])
    elif name == "status_online":
        ic.disc(8, 8, 6, C["green"], C["dgreen"])
        ic.disc(6.5, 6.5, 1.5, C["white"])
    elif name == "tag_markup":
        ic.poly([(1, 8), (7, 2), (14, 2), (14, 14), (7, 14)], C["orange"])
        ic.disc(4.5, 8, 1.2, C["white"])
    elif name in ("thumb_up", "thumb_down"):
        shape = [(2, 7), (5, 7), (8, 1), (10, 2), (9, 6), (14, 6), (14, 9), (12, 14), (5, 14),
                 (2, 14)]
        if name == "thumb_down":
            shape = [(x, 15 - y) for x, y in shape]
        ic.poly(shape, C["skin"] if name == "thumb_up" else C["orange"])
    elif name == "tux":
        ic.disc(8, 9, 6, C["black"])
        ic.disc(8, 10, 4, C["white"])
        ic.disc(8, 4, 3.5, C["black"])
        ic.set(7, 3, C["white"])
        ic.set(9, 3, C["white"])
        ic.rect(7, 5, 9, 6, C["orange"])
    elif name == "wand":
        ic.line(2, 14, 11, 5, C["black"], 2)
        star_small = [(12, 1), (13, 3), (15, 4), (13, 5), (12, 7), (11, 5), (9, 4), (11, 3)]
        ic.poly(star_small, C["yellow"])
    elif name == "wrench":
        ic.line(3, 13, 10, 6, C["gray"], 3)
        ic.ring(11.5, 4.5, 3.5, C["gray"])
        ic.set(13, 2, None)
        ic.set(12, 3, None)
    elif name == "zoom":
        ic.disc(6.5, 6.5, 5, C["lblue"], C["dgray"])
        ic.line(10, 10, 14, 14, C["brown"], 2)
    else:
        raise SystemExit("no drawing for icon " + name)
    return ic


NAMES = """asterisk basket bell binoculars blank blog bomb book_open bookmark briefcase bug
bullet_black bullet_blue bullet_green bullet_orange bullet_pink bullet_purple bullet_red
bullet_white bullet_yellow cake cancel car cards cart chart_bar chart_pie clip clock clock_red
coins comments compress computer cross date edit error exclamation eye film flag_blue
flag_green flag_orange flag_pink flag_purple flag_red flag_yellow folder go_down go_next
go_previous go_up group heart help hourglass house images key lightbulb lightning link lock
lorry money_dollar money_euro money_pound money_yen music new_dir painbrush paintcan palette
paste pencil picture printer rainbow recycle rosette star star_yellow status_online sun
tag_markup thumb_down thumb_up tick tux user user_edit user_female user_gray user_green
user_orange user_suit wand wrench zoom""".split()

PALETTE_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#@$%&*+=-:;,<>"


def xpm_lines(ic):
    colours = sorted({c for row in ic.px for c in row if c is not None})
    code = {None: "."}
    for i, colour in enumerate(colours):
        code[colour] = PALETTE_CHARS[i]
    lines = ["%d %d %d 1" % (SIZE, SIZE, len(colours) + 1), ". c None"]
    for colour in colours:
        lines.append("%s c #%02X%02X%02X" % ((code[colour],) + colour))
    for row in ic.px:
        lines.append("".join(code[c] for c in row))
    return lines


def main():
    assert len(NAMES) == 100 and len(set(NAMES)) == 100
    out = ["// Generated by generate_icons.py: the 16 x 16 XPM images of the built-in",
           "// note icons. Do not edit; change the script and run it again.",
           "",
           "#pragma once",
           "",
           "// clang-format off",
           "namespace stock_icon_images {",
           ""]
    for name in NAMES:
        out.append("static const char* k_%s[] = {" % name)
        for line in xpm_lines(draw(name)):
            out.append('    "%s",' % line)
        out.append("};")
        out.append("")
    out.append("struct Row {")
    out.append("    const char* name;")
    out.append("    const char** image;")
    out.append("};")
    out.append("")
    out.append("static const Row kTable[] = {")
    for name in NAMES:
        out.append('    {"%s", k_%s},' % (name, name))
    out.append("};")
    out.append("")
    out.append("}  // namespace stock_icon_images")
    out.append("// clang-format on")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stock_icon_images.h")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
