#!/usr/bin/env python3
"""Checks what one headless run of scripts/run.sh did (tests/demo/run.sh),
from outside: the files it left in WORK and the processes of the machine.

WORK holds run.log (the demo's output), run/ (the demo's files: the agent's
log, its servers' logs and keys, report.txt of qm_demo_shot.exe, the
program's output), prefix/ (the Wine prefix) and demo-screenshot.png.

Writes JUnit-style XML with one case per check; exits 0 unless a case
failed.
"""

import argparse
import os
import re
import subprocess
import sys
import xml.sax.saxutils

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "resources"))
import make_icons  # noqa: E402  (the icons' screen colours)

# What the demo prints where it cannot start a real OpenVPN server.
NO_SERVER = "cannot start a real OpenVPN server here"

# Wine's desktop in the picture, and its taskbar's notification area at the
# bottom right.
DESKTOP = (1024, 768)
TRAY_AREA = (DESKTOP[0] - 80, DESKTOP[1] - 20, 80, 20)  # x, y, width, height


class Failed(Exception):
    pass


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        raise Failed("no file %s" % path)


def expect(condition, message):
    if not condition:
        raise Failed(message)


def report_lines(work, key):
    prefix = key + " "
    return [line[len(prefix):] for line in read(os.path.join(work, "run", "report.txt")).splitlines()
            if line.startswith(prefix)]


def assigned_address(work):
    """The address the server gave the client, from its log."""
    log = read(os.path.join(work, "run", "agent", "server-main.log"))
    match = re.search(r"\[qm-test-client\] Peer Connection Initiated with \[AF_INET\]127\.0\.0\.1:\d+", log)
    expect(match, "the server's log shows no client connecting:\n" + log[-3000:])
    match = re.search(r"MULTI: primary virtual IP for qm-test-client/[0-9.:]+: (\d+\.\d+\.\d+\.\d+)", log)
    expect(match, "the server's log shows no address given to the client:\n" + log[-3000:])
    return match.group(1)


# -- the cases ---------------------------------------------------------------


def the_demo_ran_and_saved_its_screenshot(work, options):
    log = read(os.path.join(work, "run.log"))
    expect(options.exit_code != 124, "the demo was killed after %s s:\n%s" % (options.limit, log[-3000:]))
    expect(options.exit_code == 0, "the demo ended with exit code %d:\n%s" % (options.exit_code, log[-3000:]))
    picture = os.path.join(work, "demo-screenshot.png")
    expect(os.path.isfile(picture), "no screenshot in %s" % picture)
    expect("screenshot saved in " + picture in log, "the demo did not say where the screenshot is")


def the_real_server_saw_the_client_connect(work, options):
    assigned_address(work)
    # The client came through the relay: Quillmoor's configuration.
    agent = read(os.path.join(work, "run", "agent.log"))
    expect(re.search(r"session \d+: client demo, pid \d+", agent), "the agent ran no demo client:\n" + agent)


def the_tray_icon_turned_green_and_the_balloon_names_the_address(work, options):
    address = assigned_address(work)
    tray = report_lines(work, "tray")
    # Its last update: green, the address in the tooltip.
    expect(tray and "icon=connected" in tray[-1] and "Assigned IP: %s" % address in tray[-1],
           "the tray icon is not green with the address %s in its tooltip: %s" % (address, tray))
    balloons = report_lines(work, "balloon")
    expect(any("Assigned IP: %s" % address in b for b in balloons),
           "no balloon with the address %s: %s" % (address, balloons))


def the_status_window_shows_openvpns_log_and_connected(work, options):
    expect(report_lines(work, "status") == ["Current State: Connected"],
           "the status window's state: %s" % report_lines(work, "status"))
    log = report_lines(work, "log")
    # Lines only the real OpenVPN writes, as it wrote them.
    for text in ("OpenVPN 2.", "[qm-test-server] Peer Connection Initiated with", "Initialization Sequence Completed"):
        expect(any(text in line for line in log), "the log view has no line with %r: %s" % (text, log[-20:]))


def pixels(picture, area):
    """(r, g, b) of each pixel of the area of a picture (ImageMagick)."""
    x, y, w, h = area
    out = subprocess.run(["convert", picture, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
                          "txt:-"], capture_output=True, text=True, timeout=60)
    expect(out.returncode == 0, "convert cannot read %s: %s" % (picture, out.stderr))
    found = []
    for line in out.stdout.splitlines():
        match = re.search(r"#([0-9A-Fa-f]{6})", line)
        if match and not line.startswith("#"):
            found.append(tuple(int(match.group(1)[i:i + 2], 16) for i in (0, 2, 4)))
    return found


def the_picture_shows_the_green_icon(work, options):
    picture = os.path.join(work, "demo-screenshot.png")
    size = subprocess.run(["identify", "-format", "%w %h", picture], capture_output=True, text=True, timeout=60)
    expect(size.stdout.split() == [str(DESKTOP[0]), str(DESKTOP[1])],
           "the picture is not of the %dx%d desktop: %s %s" % (DESKTOP + (size.stdout, size.stderr)))
    area = pixels(picture, TRAY_AREA)
    counts = {state: sum(1 for p in area if p in make_icons.SCREENS[state])
              for state in ("connected", "connecting", "disconnected")}
    expect(counts["connected"] >= 4 and counts["connecting"] == 0 and counts["disconnected"] == 0,
           "the notification area's screen pixels by icon: %s" % counts)


def environment_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def nothing_is_left_running(work, options):
    prefix = ("WINEPREFIX=" + os.path.join(work, "prefix")).encode()
    agent_folder = os.path.join(work, "run", "agent")
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            cwd = os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            continue
        if prefix in environment_of(pid) or cwd.startswith(agent_folder) or agent_folder in cmdline:
            left.append("%d %s" % (pid, cmdline))
    expect(not left, "still running: %s" % "; ".join(left))
    namespace_file = os.path.join(agent_folder, "namespace")
    if os.path.isfile(namespace_file):
        namespace = read(namespace_file).strip()
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=60).stdout
        expect(not re.search(r"^%s\b" % re.escape(namespace), listing, re.M),
               "the namespace %s is still there" % namespace)


CASES = [
    the_demo_ran_and_saved_its_screenshot,
    the_real_server_saw_the_client_connect,
    the_tray_icon_turned_green_and_the_balloon_names_the_address,
    the_status_window_shows_openvpns_log_and_connected,
    the_picture_shows_the_green_icon,
    nothing_is_left_running,
]


def case_name(function):
    return "".join(word.capitalize() for word in function.__name__.split("_"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--xml", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--exit-code", type=int, required=True, help="the demo's exit code")
    parser.add_argument("--limit", default="?", help="the demo's time limit in seconds")
    options = parser.parse_args()

    run_log = ""
    try:
        run_log = read(os.path.join(options.work, "run.log"))
    except Failed:
        pass
    skip = next((line.strip() for line in run_log.splitlines() if NO_SERVER in line), None)

    results = []  # (name, None | "skipped: ..." | "failure: ...")
    for case in CASES:
        if skip is not None:
            results.append((case_name(case), ("skipped", skip)))
            continue
        try:
            case(options.work, options)
            results.append((case_name(case), None))
        except (Failed, OSError, subprocess.SubprocessError) as e:
            results.append((case_name(case), ("failure", str(e))))

    failures = sum(1 for _, r in results if r and r[0] == "failure")
    skipped = sum(1 for _, r in results if r and r[0] == "skipped")
    quote = xml.sax.saxutils.quoteattr
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<testsuites tests="%d" failures="%d" errors="0" name="AllTests">' % (len(results), failures),
             '  <testsuite name="DemoRun" tests="%d" failures="%d" skipped="%d" errors="0">'
             % (len(results), failures, skipped)]
    for name, result in results:
        if result is None:
            lines.append('    <testcase name="%s" status="run" result="completed" classname="DemoRun"/>' % name)
            print("[       OK ] DemoRun.%s" % name)
        elif result[0] == "skipped":
            lines.append('    <testcase name="%s" status="run" result="skipped" classname="DemoRun">'
                         '<skipped message=%s/></testcase>' % (name, quote(result[1])))
            print("[  SKIPPED ] DemoRun.%s: %s" % (name, result[1]))
        else:
            lines.append('    <testcase name="%s" status="run" result="completed" classname="DemoRun">'
                         '<failure message=%s/></testcase>' % (name, quote(result[1])))
            print("[  FAILED  ] DemoRun.%s: %s" % (name, result[1]))
    lines += ["  </testsuite>", "</testsuites>"]
    with open(options.xml + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(options.xml + ".new", options.xml)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
