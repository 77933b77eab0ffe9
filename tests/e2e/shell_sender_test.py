"""Commands are judged by the document that sent them. The real application under Xvfb, on a
private session bus with a notification server of its own (dbus-run-session), shows pages of
the production origin and of its www form, which the access policy refuses:

1. a refused page that starts a slow navigation to the application's origin, one whose target
   answers 204 and one whose target becomes a download: every command of the refused page,
   while the navigation is pending and after it was given up, is refused with the ACL text;
2. pagehide, unload, visibilitychange and beforeunload handlers of a refused page and of a
   child frame of its origin, while it is replaced by the application's page: nothing they
   send gets through (no notification, no start-at-login entry), while the same handlers of
   the application's own page do get through;
3. the application's page keeps its commands, also after pushState, replaceState and a
   fragment change;
4. a 100 MB argument and one nested 5000 deep are refused, from the refused page with the ACL
   text and from the application's page with the caps' texts, and a small command sent right
   after each is answered at once; a 1 MiB argument is admitted and not overtaken;
5. a notification's javascript: and data: links are not followed on a click; its https link is.
Usage: shell_sender_test.py <application binary>"""

import json
import os
import sys

import shell_common as sc

import harness

SERVER = os.path.join(sc.HERE, "shell_notification_server.py")
PAGES = os.path.join(sc.HERE, "pages", "sender")
HANDLER = os.path.join(sc.HERE, "sender_handler.py")
APP = "https://app.quorvane.com"
WWW_HOST = "www.app.quorvane.com"
COMMANDS = ["app_version", "plugin:autostart|enable", "plugin:notifications|notify"]
REFUSED = [{"error": f"Command {c} not allowed by ACL"} for c in COMMANDS]
VERSION = {"ok": "0.1.2"}
# However loaded the machine, a small command answered behind refused work takes far less than
# the seconds that parsing a 100 MB argument took.
ANSWERS_WITHIN_MS = 3000


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with harness.Session(docroot=PAGES, handler_file=HANDLER, hosts=sc.HOSTS) as s:
        app = s.start(["dbus-run-session", "--", "/usr/bin/python3", SERVER, "--", binary],
                      env=sc.page_env(s, "start.html"))
        pid = sc.app_pid(app, binary)
        autostart = os.path.join(s.tmp, "home", ".config", "autostart", "Quorvane.desktop")

        def notifications():
            out = []
            for line in list(app.lines):
                if line.startswith("NOTIFY "):
                    out.append(json.loads(line[len("NOTIFY "):]))
            return out

        # 1. Pending and abandoned navigations to the application's origin.
        slow = sc.wait_for_report(s, "slow", timeout=120)["slow"]
        problems.check(slow["before"] == REFUSED, f"refused page before it navigates: {slow['before']}")
        problems.check(slow["at"].startswith(f"https://{WWW_HOST}/"), f"slow: reported from {slow['at']}")
        bad = [r for r in slow["during"] if r != REFUSED]
        problems.check(len(slow["during"]) == 8 and not bad, f"while the slow navigation is pending: {bad}")
        for case in ("nocontent", "download"):
            got = sc.wait_for_report(s, case, timeout=90)[case]
            problems.check(got["at"].startswith(f"https://{WWW_HOST}/{case}.html"), f"{case}: at {got['at']}")
            bad = [r for r in got["after"] if r != REFUSED]
            problems.check(not bad, f"after the navigation was given up ({case}): {bad}")
        problems.check(any(r.get("get") == "/download" for r in sc.records(s)), "the download was not asked for")

        # 2. and 3. The refused page's leaving handlers, then the application's own page.
        sc.wait_for(lambda: [r for r in sc.reports(s)
                             if isinstance(r, dict) and r.get("leaveReady") == "app.quorvane.com"],
                    90, "the application's leaving page")
        got = sc.wait_for_report(s, "app")["app"]
        problems.check(all(got[k] == VERSION for k in ("load", "pushState", "replaceState", "fragment")),
                       f"the application's page around its same-document navigations: {got}")
        problems.check(got["at"] == APP + "/replaced?x=2#fragment", f"the application's page at {got['at']}")
        leaked = [n["summary"] for n in notifications() if WWW_HOST in n["summary"] or "slow" in n["summary"]
                  or n["summary"].startswith(("nocontent", "download"))]
        problems.check(not leaked, f"notifications from the refused pages: {leaked}")
        problems.check(not os.path.exists(autostart), "a refused page turned start at login on")
        sc.control(s, step=2)
        # The application's page is left the same way: its handlers' commands are its own.
        expected = {f"leaving {w} {t} @app.quorvane.com" for w, t in
                    (("main", "pagehide"), ("main", "unload"), ("main", "beforeunload"),
                     ("child", "pagehide"), ("child", "unload"))}
        try:
            sc.wait_for(lambda: expected <= {n["summary"] for n in notifications()}, 30,
                        "the application's leaving commands")
        except TimeoutError:
            problems.append(f"the application's leaving commands: {[n['summary'] for n in notifications()]}")
        problems.check(os.path.exists(autostart), "the application's page could not turn start at login on")

        # 4. Arguments over the caps.
        def caps(host):
            return sc.wait_for(lambda: [r["caps"]["got"] for r in sc.reports(s) if isinstance(r, dict)
                                        and "caps" in r and r["caps"]["host"] == host], 180,
                               f"the caps trial on {host}")[0]
        refused = caps(WWW_HOST)
        acl = {"error": "Command app_version not allowed by ACL"}
        for k in ("big", "deep", "afterBig", "afterDeep", "medium", "small"):
            problems.check(refused[k] == acl, f"refused page, {k}: {refused[k]}")
        mine = caps("app.quorvane.com")
        problems.check(mine["big"] == {"error": "the arguments of command app_version are larger than 4194304 bytes"},
                       f"the application's page, 100 MB: {mine['big']}")
        problems.check(mine["deep"] == {"error": "the arguments of command app_version are nested deeper than 256 levels"},
                       f"the application's page, 5000 deep: {mine['deep']}")
        problems.check(all(mine[k] == VERSION for k in ("afterBig", "afterDeep", "medium", "small")),
                       f"the application's page, admitted commands: {mine}")
        for who, got in (("refused page", refused), ("application's page", mine)):
            for k in ("afterBigMs", "afterDeepMs"):
                problems.check(got[k] < ANSWERS_WITHIN_MS, f"{who}: the small command took {got[k]:.0f} ms ({k})")

        # 5. Notification links.
        sc.wait_for_report(s, "notifyReady", timeout=120)
        shown = sc.wait_for(lambda: {n["summary"]: n for n in notifications()
                                     if n["summary"] in ("javascript link", "data link", "web link")}
                            if len([n for n in notifications() if n["summary"].endswith(" link")]) >= 3 else None,
                            60, "the three notifications")

        def beats():
            return len([r for r in sc.reports(s) if isinstance(r, dict) and "stillHere" in r])

        for title in ("data link", "javascript link"):
            app.proc.stdin.write(f"click {shown[title]['id']}\n".encode())
            app.proc.stdin.flush()
            # Long enough for a followed link to load, measured by the page's own beats.
            seen = beats()
            try:
                sc.wait_for(lambda: beats() >= seen + 4, 60, f"the notification page after the click on its {title}")
            except TimeoutError as e:
                problems.append(str(e))
        ran = [r["ran"] for r in sc.reports(s) if isinstance(r, dict) and "ran" in r]
        ran += [r["get"] for r in sc.records(s) if r.get("get") == "/data-page-ran"]
        problems.check(not ran, f"a notification's link ran: {ran}")
        app.proc.stdin.write(f"click {shown['web link']['id']}\n".encode())
        app.proc.stdin.flush()
        try:
            sc.wait_for(lambda: any(r.get("get") == "/followed.html" for r in sc.records(s)), 30,
                        "the notification's web link")
        except TimeoutError as e:
            problems.append(str(e))

        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "commands judged by their own document, caps before parsing, "
                                      "notification links only to the web")


if __name__ == "__main__":
    sys.exit(main())
