#!/usr/bin/env python3
"""One whole upgrade per transfer path, done in the desktop program as a user does it.

For each case, kestrel runs on one simulated card under the X server and the accessibility bus the
caller provides (tests/desktop/run). This script finds the window in the AT-SPI tree, presses the
upgrade button, types the image's path into the file dialog, answers the confirmation, presses OK
on "OK!", reads the verdict once the card is back, closes the window with Exit, and then checks the
attempt the program recorded in its history file.

usage: atspi_upgrade.py --kestrel PATH [--kestrelctl PATH] [--case NAME]... [--keep]
Prints one PASS or FAIL line per case and a closing count; exits 1 when any case failed.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Optional

import pyatspi
from gi.repository import Atspi

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_images  # noqa: E402

CASE_SECONDS = 60      # the most one case may take, start to end
START_SECONDS = 20     # for the program to show its window with the card in it
STEP_SECONDS = 15      # for one dialog to come up or go away
RETURN_SECONDS = 40    # from "OK!" to the verdict: the card restarts and is looked for
EXIT_SECONDS = 10      # from Exit to the end of the process
POLL = 0.05

# Captions of the window's controls under LANG=C (src/res/ui_text.cpp, src/res/ui_phrases.cpp).
# The controls' object names are their ids; toolkits that publish them as accessible ids are
# matched on the id, the others on the caption.
BTN_USB_FIRMWARE = 1002
BTN_FPGA_FIRMWARE = 1003
BTN_EXIT = 1041
CAPTIONS = {BTN_USB_FIRMWARE: "Firmware", BTN_FPGA_FIRMWARE: "FPGA Logic", BTN_EXIT: "Exit"}
# The confirmation's accept button ("1") by the captions the match check may give it; its cancel
# button ("2") reads "Cancel".
ACCEPT_CAPTIONS = ("Upgrade", "Upgrade with care", "Force upgrade", "OK")

SERIAL = "KSIM0001"  # the first simulated card's serial and USB port
PORT = "1-1"
USB_SIZE = 0x18000   # two 64 KiB blocks
FPGA_SIZE = 0x3000


@dataclass
class Case:
    name: str
    board: str
    button: int
    image: str                  # "usb", "usb+trailer" or "fpga"
    path: str                   # the transfer path the history names
    verdict: str                # words the verdict box must hold
    verified: Optional[bool]    # the history's verified column: True, or None for FPGA logic
    version_after: str          # a part of the version the card comes back with
    version: str = ""           # the image's version (USB images)
    shown: Optional[str] = None  # what the window's Version field then begins with; None: as before
    confirmation: Optional[str] = None  # the confirmation's verdict; None: no confirmation comes up


def usb_case(name, board, path, version, trailer):
    running = card_images.card_version(board, version)
    return Case(name=name, board=board, button=BTN_USB_FIRMWARE, image="usb+trailer" if trailer else "usb",
                path=path, verdict="Upgrade verified: the card reports " + running, verified=True,
                version_after=running, version=version, shown=running.split(":", 1)[1],
                confirmation="Firmware suits the target board; can upgrade")


CASES = [
    # meadow has a flash channel and wants the trailer on its images.
    usb_case("meadow-usb-flash-channel", "meadow", "flash-channel", "V2.0.6901", trailer=True),
    # TB610M-1CH has no flash channel: the HID download, card locked before the file dialog.
    usb_case("tb610m-usb-hid-download", "TB610M-1CH", "hid-download", "V3.2.7", trailer=False),
    # FPGA logic carries no version: the verdict gives the FPGA version the card reports. The
    # TB610R-1CH board names no file filter of its own, so its logic goes over the HID download.
    Case(name="tb610r-fpga-logic", board="TB610R-1CH", button=BTN_FPGA_FIRMWARE, image="fpga",
         path="hid-download", verdict="FPGA version after the upgrade: ", verified=None,
         version_after="TB610R-1CH:"),
]


class Failure(Exception):
    pass


class CaseTimeout(BaseException):
    """A case past its time: not an Exception, so that no retry loop takes it for a vanished object."""


# ---- The accessibility tree ---------------------------------------------------------------------

def strip_mnemonic(text):
    """The caption as read: "&Yes" -> "Yes", "&&" -> "&"."""
    return (text or "").replace("&&", "\0").replace("&", "").replace("\0", "&")


def safe(fn, default=None):
    """A property of an object that may have gone away meanwhile."""
    try:
        return fn()
    except Failure:
        raise
    except Exception:  # noqa: BLE001 - a vanished object raises GLib errors of several kinds
        return default


def children(acc):
    out = []
    for i in range(safe(lambda: acc.childCount, 0) or 0):
        c = safe(lambda: acc.getChildAtIndex(i))
        if c is not None:
            out.append(c)
    return out


def descendants(acc, depth=0, limit=14):
    for c in children(acc):
        yield c
        if depth < limit:
            yield from descendants(c, depth + 1, limit)


def role(acc):
    return safe(acc.getRole)


def name(acc):
    return safe(lambda: acc.name, "") or ""


def showing(acc):
    st = safe(acc.getState)
    return st is not None and st.contains(pyatspi.STATE_SHOWING)


def enabled(acc):
    st = safe(acc.getState)
    return st is not None and st.contains(pyatspi.STATE_ENABLED) and st.contains(pyatspi.STATE_SENSITIVE)


def wait_for(what, find, seconds):
    """`find()` until it gives something other than None, or Failure naming `what`."""
    deadline = time.monotonic() + seconds
    while True:
        got = safe(find)
        if got is not None:
            return got
        if time.monotonic() >= deadline:
            raise Failure("timed out after %ds waiting for %s" % (seconds, what))
        time.sleep(POLL)


def press(acc, what):
    """Presses a control through its Action interface, as a screen reader's user does."""
    if not enabled(acc):
        raise Failure("%s is disabled" % what)
    action = safe(acc.queryAction)
    if action is None:
        raise Failure("%s has no Action interface" % what)
    names = [safe(lambda k=k: action.getName(k), "") for k in range(action.nActions)]
    for wanted in ("Press", "press", "click", "Click"):
        if wanted in names:
            if not action.doAction(names.index(wanted)):
                raise Failure("%s refused its %s action" % (what, wanted))
            return
    raise Failure("%s has no press action (it offers %s)" % (what, names))


def control(window, control_id, kind=pyatspi.ROLE_PUSH_BUTTON):
    """A control of the main window by its id: its accessible id where the toolkit publishes object
    names, else its caption."""
    caption = CAPTIONS[control_id]
    by_caption = None
    for c in descendants(window, limit=2):
        if role(c) != kind:
            continue
        ident = safe(c.get_accessible_id, "") or ""
        if ident == str(control_id) or ident.endswith("." + str(control_id)):
            return c
        if strip_mnemonic(name(c)) == caption and by_caption is None:
            by_caption = c
    return by_caption


def version_field(window):
    """The text field beside the "Version:" caption: the version the selected card runs."""
    after_caption = False
    for c in children(window):
        if role(c) == pyatspi.ROLE_LABEL and name(c) == "Version:":
            after_caption = True
        elif after_caption and role(c) == pyatspi.ROLE_TEXT:
            return c
    return None


def text_of(acc):
    return safe(lambda: acc.queryText().getText(0, -1), "") or ""


def texts_of(window):
    """What a message box says: its description and the names of the labels in it."""
    parts = [safe(lambda: window.description, "") or ""]
    parts += [name(c) for c in descendants(window, limit=3) if role(c) == pyatspi.ROLE_LABEL]
    return "\n".join(p for p in parts if p).strip()


def buttons(window):
    return [c for c in descendants(window, limit=4) if role(c) == pyatspi.ROLE_PUSH_BUTTON]


def button(window, *captions):
    for b in buttons(window):
        if strip_mnemonic(name(b)) in captions:
            return b
    return None


class App:
    """The kestrel process and its place in the accessibility tree."""

    def __init__(self, proc):
        self.proc = proc
        self.acc = None
        self.main = None

    def find(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for a in children(desktop):
            if safe(a.get_process_id) == self.proc.pid:
                # Every question to the program goes to the program: nothing read from a cache.
                safe(lambda: a.set_cache_mask(Atspi.Cache.NONE))
                self.acc = a
                return a
        return None

    def windows(self):
        return [w for w in children(self.acc) if showing(w)]

    def main_window(self):
        for w in self.windows():
            if name(w).startswith("KESTREL"):
                self.main = w
                return w
        return None

    def others(self):
        """The windows in front of the main window (dialogs, message boxes)."""
        return [w for w in self.windows() if not name(w).startswith("KESTREL")]

    def alive(self):
        return self.proc.poll() is None


def gone(app, window):
    """True once `window` is no longer shown among the program's windows."""
    def check():
        if not app.alive():
            return True
        for w in app.windows():
            if w == window:
                return None
        return True
    return check


# ---- One case -----------------------------------------------------------------------------------

@dataclass
class Seen:
    confirmation: Optional[str] = None  # the confirmation's verdict line, if one came up
    questions: list = field(default_factory=list)
    messages: list = field(default_factory=list)
    bar_at_message: str = ""    # the progress bar when the transfer's message came up
    note_at_message: str = ""   # and the note beside it


def write_image(case, folder):
    if case.image == "fpga":
        data, file_name = card_images.fpga_bitstream(FPGA_SIZE), "logic.bit"
    else:
        data = card_images.usb_image(case.board, case.version, size=USB_SIZE)
        if case.image == "usb+trailer":
            data = card_images.with_trailer(data)
        file_name = "firmware.img"
    path = os.path.join(folder, file_name)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def choose_file(app, path):
    """The file dialog: the path typed into its file-name field, then Open."""
    def dialog():
        for w in app.others():
            fields = [c for c in descendants(w, limit=3)
                      if role(c) == pyatspi.ROLE_TEXT and "EditableText" in pyatspi.listInterfaces(c)
                      and strip_mnemonic(name(c)).startswith("File name")]
            if fields and button(w, "Open"):
                return w, fields[0]
        return None
    window, field_ = wait_for("the file dialog", dialog, STEP_SECONDS)
    if not field_.queryEditableText().setTextContents(path):
        raise Failure("the file dialog's file-name field refused the path")
    wait_for("the path in the file-name field", lambda: True if text_of(field_) == path else None, STEP_SECONDS)
    open_button = wait_for("the Open button to be enabled",
                           lambda: (lambda b: b if b and enabled(b) else None)(button(window, "Open")), STEP_SECONDS)
    press(open_button, "the file dialog's Open button")
    wait_for("the file dialog to close", gone(app, window), STEP_SECONDS)


def answer_until_ok(app, seen):
    """Answers what comes up after the file (the confirmation and its question) until a message box
    with OK appears; returns that box and its text."""
    deadline = time.monotonic() + RETURN_SECONDS
    answered = []  # a confirmation stays up behind the question its accept button asks
    while time.monotonic() < deadline:
        if not app.alive():
            raise Failure("kestrel ended during the upgrade (exit code %s)" % app.proc.poll())
        for w in app.others():
            if any(w == a for a in answered):
                continue
            cancel = button(w, "Cancel")
            accept = button(w, *ACCEPT_CAPTIONS)
            yes, no = button(w, "Yes"), button(w, "No")
            ok = button(w, "OK")
            if yes and no:                        # the yes/no question: Yes
                seen.questions.append(texts_of(w))
                press(yes, "Yes")
                wait_for("the question to close", gone(app, w), STEP_SECONDS)
            elif cancel and accept:               # the confirmation: its verdict line, then accept
                # The verdict is the one-line field; the other text field holds both info texts.
                lines = [text_of(c) for c in descendants(w, limit=2) if role(c) == pyatspi.ROLE_TEXT]
                seen.confirmation = " | ".join(t.strip() for t in lines if t.strip() and "\n" not in t.strip())
                press(accept, "the confirmation's %r button" % strip_mnemonic(name(accept)))
                answered.append(w)
            elif ok and not cancel:               # a message box
                bar = next((c for c in children(app.main) if role(c) == pyatspi.ROLE_PROGRESS_BAR), None)
                if bar is None:
                    raise Failure("the main window has no progress bar")
                value = safe(lambda: bar.queryValue())
                seen.bar_at_message = "%s %s/%s" % ("shown" if showing(bar) else "hidden",
                                                    value and value.currentValue, value and value.maximumValue)
                seen.note_at_message = " | ".join(name(c) for c in children(app.main)
                                                  if role(c) == pyatspi.ROLE_LABEL and showing(c)
                                                  and " left" in name(c))
                return w, ok, texts_of(w)
            else:
                continue
            break
        time.sleep(POLL)
    raise Failure("timed out after %ds waiting for the transfer's message" % RETURN_SECONDS)


def next_message(app, what, seconds):
    def box():
        for w in app.others():
            ok = button(w, "OK")
            if ok and not button(w, "Cancel"):
                return w, ok, texts_of(w)
        if not app.alive():
            raise Failure("kestrel ended while waiting for %s" % what)
        return None
    return wait_for(what, box, seconds)


def close_box(app, box, ok, what):
    press(ok, "OK of " + what)
    wait_for(what + " to close", gone(app, box), STEP_SECONDS)


def snapshot(app):
    """The program's windows as the tree shows them now, for a failure's report."""
    lines = []
    for w in children(app.acc) if app.acc is not None else []:
        lines.append("%s %r%s" % (safe(w.getRoleName, "?"), name(w), "" if showing(w) else " (not shown)"))
        if not showing(w):
            continue
        for c in descendants(w, limit=1 if name(w).startswith("KESTREL") else 3):
            r = role(c)
            if r in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_LABEL, pyatspi.ROLE_TEXT, pyatspi.ROLE_PROGRESS_BAR):
                value = text_of(c) if r == pyatspi.ROLE_TEXT else ""
                if r == pyatspi.ROLE_PROGRESS_BAR:
                    v = safe(c.queryValue)
                    value = "%s/%s" % (v and v.currentValue, v and v.maximumValue)
                if "\n" in value.strip():  # the log pane: its last lines
                    lines.append("  %s, ending:" % safe(c.getRoleName, "?"))
                    lines += ["    " + t for t in value.strip().splitlines()[-20:]]
                    continue
                lines.append("  %s %r %s%s%s" % (safe(c.getRoleName, "?"), name(c), repr(value) if value else "",
                                                "" if enabled(c) else " (disabled)",
                                                "" if showing(c) else " (not shown)"))
    return lines


def history_rows(db):
    if not os.path.exists(db):
        raise Failure("no history file at %s" % db)
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute("SELECT * FROM attempts ORDER BY id")]
    finally:
        con.close()


def check_history(case, db, image_path, data, kestrelctl):
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s is %r, expected %r" % (what, got, want))

    rows = history_rows(db)
    if len(rows) != 1:
        raise Failure("the history holds %d rows, expected 1: %r" % (len(rows), rows))
    row = rows[0]
    expect("result", row["result"], "OK!")
    expect("verified", None if row["verified"] is None else bool(row["verified"]), case.verified)
    if case.version_after not in row["version_after"]:
        problems.append("version_after %r lacks %r" % (row["version_after"], case.version_after))
    expect("port_path", row["port_path"], PORT)
    expect("usb_serial", row["usb_serial"], SERIAL)
    expect("board", row["board"], case.board)
    expect("path", row["path"], case.path)
    expect("image_kind", row["image_kind"], "fpga" if case.image == "fpga" else "firmware")
    expect("file_size", row["file_size"], len(data))
    expect("sha256", row["sha256"], hashlib.sha256(data).hexdigest())
    expect("file_name", os.path.basename(row["file_name"]), os.path.basename(image_path))
    if row["ended_ms"] is None:
        problems.append("the attempt has no end time")
    if kestrelctl:
        # The same file through the command-line tool's reader.
        env = dict(os.environ, KESTREL_HISTORY=db)
        out = subprocess.run([kestrelctl, "history", "--json"], env=env, capture_output=True, text=True,
                             timeout=20)
        try:
            doc = json.loads(out.stdout)
            attempts = doc["attempts"]
        except (ValueError, KeyError) as e:
            raise Failure("kestrelctl history --json gave no attempts (%s): %s %s" % (e, out.stdout, out.stderr))
        if len(attempts) != 1:
            problems.append("kestrelctl history lists %d attempts" % len(attempts))
        else:
            a = attempts[0]
            expect("kestrelctl's result", a.get("result"), "OK!")
            expect("kestrelctl's verified", a.get("verified"), case.verified)
            expect("kestrelctl's version_after", a.get("version_after"), row["version_after"])
    if problems:
        raise Failure("history: " + "; ".join(problems))
    return row


def run_case(case, args, folder, windows):
    """One upgrade; on a failure `windows` receives what the program showed at that moment."""
    image_path, data = write_image(case, folder)
    db = os.path.join(folder, "history.db")
    env = dict(os.environ)
    for var in ("LC_ALL", "LC_MESSAGES", "LANGUAGE", "QT_QPA_PLATFORM"):
        env.pop(var, None)
    env.update(LANG="C", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", KESTREL_HISTORY=db,
               XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_STATE_HOME=os.path.join(folder, "state"),
               QT_QPA_PLATFORM="xcb")
    log_path = os.path.join(folder, "kestrel.log")
    seen = Seen()
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([args.kestrel, "--simulate", case.board], env=env, cwd=folder, stdout=log,
                                stderr=subprocess.STDOUT)
    app = App(proc)
    try:
        wait_for("kestrel in the accessibility tree", app.find, START_SECONDS)
        window = wait_for("the main window", app.main_window, START_SECONDS)
        wait_for("the card's line naming %s" % case.board,
                 lambda: True if any(role(c) == pyatspi.ROLE_LABEL and name(c).startswith("Board: %s " % case.board)
                                     for c in children(window)) else None, START_SECONDS)
        shown_before = text_of(wait_for("the Version field", lambda: version_field(window), START_SECONDS))
        upgrade = wait_for("the upgrade button %d" % case.button,
                           lambda: (lambda b: b if b and enabled(b) else None)(control(window, case.button)),
                           START_SECONDS)
        press(upgrade, "the upgrade button %d (%s)" % (case.button, CAPTIONS[case.button]))
        choose_file(app, image_path)

        box, ok, text = answer_until_ok(app, seen)
        seen.messages.append(text)
        if case.confirmation is None and seen.confirmation is not None:
            raise Failure("a confirmation came up (%r); none was expected" % seen.confirmation)
        if case.confirmation is not None and case.confirmation not in (seen.confirmation or ""):
            raise Failure("the confirmation said %r, expected %r" % (seen.confirmation, case.confirmation))
        if text != "OK!":
            close_box(app, box, ok, "the message box")
            raise Failure("the transfer ended with %r, not 'OK!'" % text)
        # "OK!" ends the transfer: the bar beside it shows the whole transfer done, and the wait
        # for the card has not begun while the message is still up.
        if seen.bar_at_message != "shown 100.0/100.0":
            raise Failure("beside 'OK!' the progress bar is %s (its note: %r), expected shown and full" % (
                seen.bar_at_message, seen.note_at_message))
        close_box(app, box, ok, "'OK!'")

        box, ok, verdict = next_message(app, "the verdict after the card's return", RETURN_SECONDS)
        seen.messages.append(verdict)
        close_box(app, box, ok, "the verdict")
        if case.verdict not in verdict:
            raise Failure("the verdict reads %r, expected it to hold %r" % (verdict, case.verdict))
        if case.image == "fpga" and verdict.split(": ", 1)[-1].strip() in ("", "?"):
            raise Failure("the verdict gives no FPGA version: %r" % verdict)

        # The window after the verdict: ready for the next upgrade, showing what the card runs.
        for b in (BTN_USB_FIRMWARE, BTN_FPGA_FIRMWARE):
            wait_for("the upgrade button %d enabled again" % b,
                     lambda b=b: (lambda c: c if c and enabled(c) else None)(control(window, b)), STEP_SECONDS)
        field_ = version_field(window)
        firmware = shown_before.split(" FPGA:")[0]
        want = case.shown if case.shown else firmware
        try:
            wait_for("the Version field", lambda: True if text_of(field_).startswith(want) else None, STEP_SECONDS)
        except Failure:
            raise Failure("the Version field reads %r (before the upgrade %r), expected it to begin with %r" % (
                text_of(field_), shown_before, want)) from None

        press(wait_for("the Exit button", lambda: control(window, BTN_EXIT), STEP_SECONDS), "Exit")
        try:
            code = proc.wait(EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("kestrel still runs %ds after Exit" % EXIT_SECONDS) from None
        if code != 0:
            raise Failure("kestrel ended with exit code %d after Exit" % code)
        row = check_history(case, db, image_path, data, args.kestrelctl)
        return seen, row
    except BaseException:
        if app.alive():
            signal.alarm(10)  # the case's time is up already, perhaps; the snapshot gets its own
            try:
                windows[:] = snapshot(app)
            except (Exception, CaseTimeout):  # noqa: BLE001 - only a report
                pass
            signal.alarm(0)
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


def on_alarm(signum, frame):
    raise CaseTimeout()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--kestrelctl", help="also read the history through 'kestrelctl history --json'")
    parser.add_argument("--case", action="append", help="run only this case (by name); may repeat")
    parser.add_argument("--keep", action="store_true", help="keep every case's folder, not only a failed one's")
    args = parser.parse_args()
    args.kestrel = os.path.abspath(args.kestrel)  # each case runs in its own folder
    args.kestrelctl = args.kestrelctl and os.path.abspath(args.kestrelctl)
    cases = [c for c in CASES if not args.case or c.name in args.case]
    if not cases:
        print("no case named %s; cases: %s" % (args.case, ", ".join(c.name for c in CASES)), file=sys.stderr)
        return 2
    for tool in (args.kestrel, args.kestrelctl):
        if tool and not os.access(tool, os.X_OK):
            print("desktop: %s is not an executable file" % tool, file=sys.stderr)
            return 1
    signal.signal(signal.SIGALRM, on_alarm)
    passed = failed = 0
    for case in cases:
        folder = tempfile.mkdtemp(prefix="kestrel-desktop-%s-" % case.name)
        started = time.monotonic()
        signal.alarm(CASE_SECONDS)
        try:
            windows = []
            seen, row = run_case(case, args, folder, windows)
            signal.alarm(0)
            passed += 1
            print("PASS %s (%.1fs): confirmation %r; questions %r; messages %r; bar beside OK! %s; "
                  "history: %s verified=%s version_after=%r" % (
                      case.name, time.monotonic() - started, seen.confirmation, seen.questions, seen.messages,
                      seen.bar_at_message, row["path"], None if row["verified"] is None else bool(row["verified"]),
                      row["version_after"]), flush=True)
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)
        except (Failure, CaseTimeout, Exception) as e:  # noqa: BLE001 - any error fails this case only
            signal.alarm(0)
            failed += 1
            why = "took longer than %ds" % CASE_SECONDS if isinstance(e, CaseTimeout) else \
                str(e) if isinstance(e, Failure) else "%s: %s" % (type(e).__name__, e)
            print("FAIL %s (%.1fs): %s" % (case.name, time.monotonic() - started, why), flush=True)
            if windows:
                print("  the program's windows at the failure:")
                for line in windows:
                    print("  . " + line)
            print("  kept %s; the program's output ends:" % folder)
            try:
                with open(os.path.join(folder, "kestrel.log"), "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines()[-15:]:
                        print("  | " + line)
            except OSError:
                pass
    print("desktop: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
