"""Listeners, events and answers belong to the document that made them. The real application
under Xvfb shows pages of the production origin and of its www form (which the access policy
refuses):

1. an application page sends three large commands, then listens for deep links, then goes on to
   a refused page, which takes callbacks 1 to 60 at document start; a deep link after that
   reaches nothing of the refused page, while the same listen on the application page that the
   link leads to, and that stays, hears the next deep link once;
2. a page that listens reloads through the history (a link, back, forward, reload): each load's
   listener is registered once and hears its own event once;
3. an event queued behind a long reply (with the workers kept busy behind it) while the page
   goes on to the next one never reaches the next one.
Usage: shell_documents_test.py <application binary>"""

import os
import sys

import shell_common as sc

import harness

PAGES = os.path.join(sc.HERE, "pages", "documents")
APP = "https://app.quorvane.com"
WWW = "https://www.app.quorvane.com"


def link(n):
    return f"quorvane://auth/callback?token=SECRET-{n}"


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with harness.Session(docroot=PAGES, handler_file=sc.HANDLER, hosts=sc.HOSTS) as s:
        app = s.start([binary], env=sc.page_env(s, "trial.html"))
        pid = sc.app_pid(app, binary)

        def found(key):
            return [r for r in sc.reports(s) if isinstance(r, dict) and key in r]

        # 1. The trial: the refused page, then a deep link.
        ready = sc.wait_for_report(s, "refusedReady", timeout=120)
        problems.check(ready["refusedReady"] == WWW + "/refused.html", f"the refused page: {ready}")
        status, out, err = sc.second_launch(s, binary, [link(1)])
        problems.check(status == 0, f"the first deep link's launch: {status} {out} {err}")
        stay = sc.wait_for(lambda: [r for r in found("stayReady") if "SECRET-1" in r["stayReady"]], 60,
                           "the application page of the first deep link")[0]
        problems.check(stay["stayReady"].startswith(APP + "/auth/callback/?token=SECRET-1"), f"stay page: {stay}")
        status, out, err = sc.second_launch(s, binary, [link(2)])
        problems.check(status == 0, f"the second deep link's launch: {status} {out} {err}")
        sc.wait_for(lambda: [r for r in found("stayReady") if "SECRET-2" in r["stayReady"]], 60,
                    "the application page of the second deep link")
        heard = found("stayHeard")
        problems.check(len(heard) == 1 and heard[0]["stayHeard"] == [link(2)] and "SECRET-1" in heard[0]["at"],
                       f"the staying page heard: {heard}")

        # 2. Through the history.
        status, out, err = sc.second_launch(s, binary, ["quorvane://reload.html"])
        loads = sc.wait_for(lambda: found("reload") if len(found("reload")) >= 5 else None, 120,
                            "five loads of the reloading page")
        got = [(r["reload"], r["at"], r["heard"]) for r in loads]
        expected = [(1, "", 1), (2, "?2", 1), (3, "", 1), (4, "?2", 1), (5, "?2", 1)]
        problems.check(got == expected, f"loads (number, query, heard): {got}, expected {expected}")

        # 3. The event queued behind a long reply.
        sc.wait_for_report(s, "afterReady", timeout=120)
        problems.check(not found("lateLeak"), f"the late event reached the next page: {found('lateLeak')}")

        leaks = found("leak") + found("trialHeard")
        problems.check(not leaks, f"callbacks of later documents were called: {leaks}")
        problems.check(not found("oddCallbackId"), f"callback ids: {found('oddCallbackId')}")
        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "listeners, events and answers stay with their own document")


if __name__ == "__main__":
    sys.exit(main())
