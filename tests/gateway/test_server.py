"""Tests of the local Gateway server the demo and the end-to-end tests rely on."""

import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_PY = os.path.join(HERE, "..", "..", "gateway", "server.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "gateway"))

import server as gateway  # noqa: E402

# RFC 7636, appendix B.
RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
# printf 'pair:E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM' | sha256sum
#   -> 0c 80 f0 80 ...; 12, 0, 16, 0 in the alphabet
RFC_MATCH_CODE = "E2-J2"


class ServerCase(unittest.TestCase):
    settings = None

    def setUp(self):
        self.gw = gateway.GatewayServer(0, self.settings).start()
        self.addCleanup(self.gw.stop)

    def request(self, method, path, body=None, headers=None, timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=timeout)
        self.addCleanup(conn.close)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp, data

    def json(self, method, path, body=None, headers=None):
        resp, data = self.request(method, path, body, headers)
        return resp.status, json.loads(data)

    def control(self, **changes):
        status, answer = self.json("POST", "/__control", changes)
        self.assertEqual(status, 200, answer)
        return answer


class TicketTest(ServerCase):
    def test_challenge_and_match_code_match_independent_values(self):
        self.assertEqual(gateway.challenge_for(RFC_VERIFIER), RFC_CHALLENGE)
        self.assertEqual(gateway.match_code(RFC_CHALLENGE), RFC_MATCH_CODE)
        _, page = self.request("GET", "/auth/login?ticket_challenge=" + RFC_CHALLENGE)
        self.assertIn(b'id="matchCode">' + RFC_MATCH_CODE.encode(), page)

    def approve_through_login_page(self, challenge, reg_code=None):
        query = {"ticket_challenge": challenge}
        if reg_code is not None:
            query["reg_code"] = reg_code
        resp, _ = self.request("GET", "/auth/login?" + urllib.parse.urlencode(query))
        self.assertEqual(resp.status, 200)
        form = urllib.parse.urlencode({"challenge": challenge, "decision": "approve"})
        resp, page = self.request("POST", "/auth/login/decision", form,
                                  {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.status, 200)
        self.assertIn(b'id="ticketResult">approved', page)

    def consume(self, verifier, app_ver="1.1.3"):
        return self.request("GET", "/auth/ticket/consume?" + urllib.parse.urlencode(
            {"verifier": verifier, "app_ver": app_ver}))

    def test_poll_finds_ticket_by_s256_of_verifier(self):
        self.assertEqual(self.json("POST", "/auth/ticket/poll", {"verifier": RFC_VERIFIER}),
                         (200, {"status": "pending"}))
        self.approve_through_login_page(RFC_CHALLENGE, reg_code="A B&C")
        self.assertEqual(self.json("POST", "/auth/ticket/poll", {"verifier": RFC_VERIFIER}),
                         (200, {"status": "ready"}))
        # The challenge itself is not a verifier.
        self.assertEqual(self.json("POST", "/auth/ticket/poll", {"verifier": RFC_CHALLENGE}),
                         (200, {"status": "pending"}))
        tickets = self.json("GET", "/__control")[1]["tickets"]
        self.assertEqual([(t["challenge"], t["regCode"]) for t in tickets], [(RFC_CHALLENGE, "A B&C")])

    def test_consume_signs_in_once(self):
        self.approve_through_login_page(RFC_CHALLENGE)
        resp, _ = self.consume(RFC_VERIFIER, app_ver="1.1.3+b 7")
        self.assertEqual(resp.status, 302)
        self.assertEqual(resp.getheader("Location"), "/?app_client=1&app_ver=1.1.3%2Bb%207")
        cookie = resp.getheader("Set-Cookie")
        parts = [p.strip() for p in cookie.split(";")]
        self.assertTrue(parts[0].startswith(gateway.SESSION_COOKIE + "="))
        self.assertIn("HttpOnly", parts)
        self.assertIn("SameSite=Lax", parts)

        _, page = self.request("GET", "/?app_client=1&app_ver=1.1.3", headers={"Cookie": parts[0]})
        self.assertIn(b'id="sessionState">signed-in', page)

        resp, page = self.consume(RFC_VERIFIER)
        self.assertEqual(resp.status, 400)
        self.assertIn(b"already been used", page)
        self.assertIsNone(resp.getheader("Set-Cookie"))

    def test_consume_refuses_wrong_or_unapproved_verifiers(self):
        self.approve_through_login_page(RFC_CHALLENGE)
        other_verifier = gateway.b64url(b"\x01" * 32)
        self.control(tickets=[{"challenge": gateway.challenge_for(other_verifier), "action": "deny",
                               "errorCode": "not_in_guild"}])
        for verifier in (RFC_CHALLENGE, RFC_VERIFIER + "x", "", other_verifier):
            with self.subTest(verifier=verifier):
                resp, page = self.consume(verifier)
                self.assertEqual(resp.status, 400)
                self.assertIn(b'id="consumeError"', page)
                self.assertIsNone(resp.getheader("Set-Cookie"))
        # None of the refusals used up the approved ticket.
        self.assertEqual(self.consume(RFC_VERIFIER)[0].status, 302)

    def test_sign_in_now_sets_a_session_cookie_with_or_without_expiry(self):
        # (max_age given, the expiry attribute the cookie must carry, or None for a cookie without one)
        cases = [("86400", "Max-Age=86400"), ("", None), ("0", "Max-Age=0")]
        for max_age, expiry in cases:
            with self.subTest(max_age=max_age):
                query = urllib.parse.urlencode({"max_age": max_age, "app_ver": "1.1.3"} if max_age
                                               else {"app_ver": "1.1.3"})
                resp, _ = self.request("GET", "/auth/session?" + query)
                self.assertEqual(resp.status, 302)
                self.assertEqual(resp.getheader("Location"), "/?app_client=1&app_ver=1.1.3")
                parts = [p.strip() for p in resp.getheader("Set-Cookie").split(";")]
                self.assertTrue(parts[0].startswith(gateway.SESSION_COOKIE + "="), parts)
                self.assertIn("HttpOnly", parts)
                self.assertIn("Path=/", parts)
                self.assertEqual([p for p in parts if p.startswith(("Max-Age=", "Expires="))],
                                 [expiry] if expiry else [])
                _, page = self.request("GET", "/?app_client=1", headers={"Cookie": "other=1; " + parts[0]})
                self.assertIn(b'id="sessionState">signed-in', page)
        resp, page = self.request("GET", "/auth/session?max_age=1d")
        self.assertEqual(resp.status, 400)
        self.assertIsNone(resp.getheader("Set-Cookie"))

    def test_request_log_names_cookies_but_keeps_their_values_out(self):
        resp, _ = self.request("GET", "/auth/session?max_age=60")
        session = resp.getheader("Set-Cookie").split(";")[0]
        token = session.split("=", 1)[1]
        self.control(clearRequests=True)
        # (Cookie header sent, cookie names logged, has the session cookie, the server knows that session)
        cases = [
            (None, [], False, False),
            (session + "; theme=dark", ["ew_session", "theme"], True, True),
            (gateway.SESSION_COOKIE + "=forged", ["ew_session"], True, False),
        ]
        for header, names, has, known in cases:
            self.request("GET", "/", headers={"Cookie": header} if header else {})
        log = self.json("GET", "/__control/requests")[1]["requests"]
        self.assertEqual([(r["cookies"], r["hasCookie"], r["knownSession"]) for r in log],
                         [(names, has, known) for _, names, has, known in cases])
        self.assertNotIn(token, json.dumps(log))

    def test_deny_from_control_and_from_login_page(self):
        verifier = gateway.b64url(os.urandom(32))
        challenge = gateway.challenge_for(verifier)
        self.control(tickets=[{"challenge": challenge, "action": "deny", "errorCode": "account_locked"}])
        self.assertEqual(self.json("POST", "/auth/ticket/poll", {"verifier": verifier})[1],
                         {"status": "denied", "errorCode": "account_locked"})
        form = urllib.parse.urlencode({"challenge": challenge, "decision": "deny",
                                       "errorCode": "oauth_cancelled"})
        self.request("POST", "/auth/login/decision", form,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(self.json("POST", "/auth/ticket/poll", {"verifier": verifier})[1],
                         {"status": "denied", "errorCode": "oauth_cancelled"})

    def test_poll_rejects_bad_bodies(self):
        for body in ("not json", json.dumps({"verifier": 5}), json.dumps(["x"]), ""):
            with self.subTest(body=body):
                resp, _ = self.request("POST", "/auth/ticket/poll", body,
                                       {"Content-Type": "application/json"})
                self.assertEqual(resp.status, 400)

    def test_login_page_escapes_what_it_echoes(self):
        _, page = self.request("GET", "/auth/login?" + urllib.parse.urlencode(
            {"ticket_challenge": "<script>x</script>", "reg_code": "\"><b>"}))
        self.assertNotIn(b"<script>x", page)
        self.assertNotIn(b"<b>", page)
        self.assertIn(b"&lt;script&gt;", page)


class CorsTest(ServerCase):
    def test_preflight_for_the_ticket_poll(self):
        resp, body = self.request("OPTIONS", "/auth/ticket/poll", headers={
            "Origin": "ember://localhost",
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type",
        })
        self.assertEqual(resp.status, 204)
        self.assertEqual(body, b"")
        self.assertEqual(resp.getheader("Access-Control-Allow-Origin"), "ember://localhost")
        self.assertEqual(resp.getheader("Access-Control-Allow-Methods"), "GET, POST, OPTIONS")
        self.assertEqual(resp.getheader("Access-Control-Allow-Headers"), "Content-Type")

    def test_every_answer_allows_the_caller(self):
        self.control(switches={"/gateway/health": {"status": 503}})
        cases = [
            ("GET", "/gateway/health", "ember://localhost", "ember://localhost"),
            ("GET", "/nowhere", "ember://localhost", "ember://localhost"),
            ("GET", "/downloads/api/releases", None, "*"),
            ("POST", "/auth/ticket/poll", "http://other.test", "http://other.test"),
        ]
        for method, path, origin, expected in cases:
            with self.subTest(path=path, origin=origin):
                resp, _ = self.request(method, path, body="{}" if method == "POST" else None,
                                       headers={"Origin": origin} if origin else {})
                self.assertEqual(resp.getheader("Access-Control-Allow-Origin"), expected)


class SettingsTest(ServerCase):
    def test_health_fields_merge_and_null_removes(self):
        self.assertEqual(self.json("GET", "/gateway/health")[1],
                         {"gateway": "ok", "ok": True, "registrationCodeEnabled": False})
        self.control(health={"ok": False, "latestRelease": {"version": "1.2.0F", "forceUpdate": False}})
        self.assertEqual(self.json("GET", "/gateway/health")[1]["latestRelease"]["version"], "1.2.0F")
        self.control(health={"latestRelease": None, "gateway": None})
        self.assertEqual(self.json("GET", "/gateway/health")[1], {"ok": False, "registrationCodeEnabled": False})
        resp, _ = self.request("GET", "/gateway/health")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.control(reset=True)
        self.assertEqual(self.json("GET", "/gateway/health")[1]["gateway"], "ok")

    def test_manifest_json_raw_and_missing(self):
        self.assertEqual(self.request("GET", "/downloads/api/updater/latest.json")[0].status, 404)
        manifest = {"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}}
        self.control(manifest=manifest)
        self.assertEqual(self.json("GET", "/downloads/api/updater/latest.json"), (200, manifest))
        self.control(manifestRaw="{not json")
        self.assertEqual(self.request("GET", "/downloads/api/updater/latest.json")[1], b"{not json")

    def test_packages_from_registry_and_directory(self):
        payload = bytes(range(256)) * 10
        with tempfile.TemporaryDirectory() as root:
            d = os.path.join(root, "pkg")
            os.mkdir(d)
            with open(os.path.join(d, "app.AppImage"), "wb") as f:
                f.write(payload)
            with open(os.path.join(root, "outside.bin"), "wb") as f:
                f.write(b"secret")
            self.control(packageDir=d, packages={
                "slow.bin": {"base64": base64.b64encode(payload).decode(), "chunkBytes": 512,
                             "chunkDelayMs": 20},
                "nolen.bin": {"text": "abc", "omitLength": True},
            })
            resp, body = self.request("GET", "/downloads/pkg/app.AppImage")
            self.assertEqual((resp.status, body), (200, payload))
            self.assertEqual(resp.getheader("Content-Length"), str(len(payload)))
            self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")

            started = time.monotonic()
            resp, body = self.request("GET", "/downloads/pkg/slow.bin")
            self.assertEqual(body, payload)
            self.assertGreaterEqual(time.monotonic() - started, 0.075)  # four pauses

            resp, body = self.request("GET", "/downloads/pkg/nolen.bin")
            self.assertEqual((body, resp.getheader("Content-Length")), (b"abc", None))

            for name in ("..%2Foutside.bin", "%2E%2E", "missing.bin"):
                with self.subTest(name=name):
                    self.assertEqual(self.request("GET", "/downloads/pkg/" + name)[0].status, 404)

    def test_pages_carry_their_controls(self):
        _, page = self.request("GET", "/?app_client=1&app_ver=%3Cb%3E1.1.3")
        self.assertIn(b'id="appVer">&lt;b&gt;1.1.3</span>', page)
        self.assertIn(b'id="sessionState">no-session', page)
        for control, href in [
            ("linkLauncher", "/__kerno_launcher"),
            ("linkLoggedOut", "/__kerno_launcher?logged_out=1"),
            ("linkAutoUpdate", "/__app_auto_update"),
            ("linkForceUpdate", "/__app_auto_update?force=1"),
            ("linkOpenExternal", "/__app_open_external?url=https%3A%2F%2Fexample.org%2Fhelp"),
            ("linkDownloads", "/downloads/latest"),
        ]:
            with self.subTest(control=control):
                self.assertIn(f'id="{control}" href="{href}"'.encode(), page)
        resp, page = self.request("GET", "/downloads/latest")
        self.assertEqual(resp.status, 200)
        self.assertIn(b'id="downloadPage"', page)


class PackageRangeTest(ServerCase):
    """Packages resume: validators, Range and If-Range, and the ways a transfer can end."""

    PAYLOAD = bytes(range(256)) * 64  # 16 KiB

    def setUp(self):
        super().setUp()
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        self.path = os.path.join(root.name, "app.AppImage")
        with open(self.path, "wb") as f:
            f.write(self.PAYLOAD)
        self.control(packages={"file.bin": {"file": self.path},
                               "mem.bin": {"base64": base64.b64encode(self.PAYLOAD).decode()}})

    def get(self, name, headers=None):
        return self.request("GET", "/downloads/pkg/" + name, headers=headers)

    def test_ranges_from_a_file_and_from_the_registry(self):
        size = len(self.PAYLOAD)
        for name in ("file.bin", "mem.bin"):
            with self.subTest(name=name):
                whole, body = self.get(name)
                self.assertEqual((whole.status, body), (200, self.PAYLOAD))
                etag, modified = whole.getheader("ETag"), whole.getheader("Last-Modified")
                self.assertTrue(etag.startswith('"') and modified.endswith("GMT"), (etag, modified))
                self.assertEqual(whole.getheader("Accept-Ranges"), "bytes")
                # (request headers, status, first byte, Content-Range)
                cases = [
                    ({"Range": "bytes=1000-"}, 206, 1000, f"bytes 1000-{size - 1}/{size}"),
                    ({"Range": "bytes=10-19"}, 206, 10, f"bytes 10-19/{size}"),
                    ({"Range": "bytes=1000-", "If-Range": etag}, 206, 1000, f"bytes 1000-{size - 1}/{size}"),
                    ({"Range": "bytes=1000-", "If-Range": modified}, 206, 1000, f"bytes 1000-{size - 1}/{size}"),
                    ({"Range": "bytes=1000-", "If-Range": '"changed"'}, 200, 0, None),
                    ({"Range": "bytes=5-2"}, 200, 0, None),
                    ({"Range": "bytes=0-1,5-6"}, 200, 0, None),
                    ({"Range": f"bytes={size}-"}, 416, None, f"bytes */{size}"),
                ]
                for headers, status, first, content_range in cases:
                    with self.subTest(headers=headers):
                        resp, body = self.get(name, headers)
                        self.assertEqual(resp.status, status)
                        self.assertEqual(resp.getheader("Content-Range"), content_range)
                        if first is not None:
                            last = int(content_range.split("-")[1].split("/")[0]) + 1 if status == 206 else size
                            self.assertEqual(body, self.PAYLOAD[first:last])
                            self.assertEqual(int(resp.getheader("Content-Length")), len(body))

    def test_several_ranges_in_one_multipart_answer(self):
        size = len(self.PAYLOAD)
        header = f"bytes=0-0,100-199,-5,{size - 1}-99999"
        wanted = [(0, 0), (100, 199), (size - 5, size - 1), (size - 1, size - 1)]
        sent = []
        for name, source in (("file.bin", {"file": self.path}),
                             ("mem.bin", {"base64": base64.b64encode(self.PAYLOAD).decode()})):
            with self.subTest(name=name):
                # One range at a time unless the package says otherwise: several get it whole.
                resp, body = self.get(name, {"Range": header})
                self.assertEqual((resp.status, body), (200, self.PAYLOAD))
                self.control(packages={name: {**source, "ranges": "multipart"}})
                resp, body = self.get(name, {"Range": header})
                self.assertEqual((resp.status, resp.getheader("Content-Range")), (206, None))
                kind, _, boundary = resp.getheader("Content-Type").partition("; boundary=")
                self.assertEqual(kind, "multipart/byteranges")
                self.assertEqual(int(resp.getheader("Content-Length")), len(body))
                parts = body.split(b"--" + boundary.encode())
                self.assertEqual((parts[0], parts[-1]), (b"\r\n", b"--\r\n"))
                got = []
                for part in parts[1:-1]:
                    head, _, data = part.partition(b"\r\n\r\n")
                    first, last = map(int, head.split(b"bytes ")[1].split(b"/")[0].split(b"-"))
                    self.assertIn(f"/{size}".encode(), head)
                    self.assertEqual(data, self.PAYLOAD[first:last + 1] + b"\r\n")
                    got.append((first, last))
                self.assertEqual(got, wanted)
                # A range the package holds, one it does not: the one it holds, alone.
                resp, alone = self.get(name, {"Range": f"bytes=10-19,{size}-"})
                self.assertEqual((resp.status, alone), (206, self.PAYLOAD[10:20]))
                sent += [size, len(body), 10]
        # The log gives each answer's status and what it sent.
        log = [r for r in self.json("GET", "/__control/requests")[1]["requests"] if r["path"].startswith("/downloads")]
        self.assertEqual([(r["status"], r.get("sent")) for r in log], list(zip([200, 206, 206] * 2, sent)))

    def test_a_multipart_answer_of_a_large_file_is_sent_from_the_file(self):
        # Pieces at and above the size that goes by sendfile, between small ones.
        big = os.urandom(3 * gateway.GatewayHandler.SENDFILE_FROM)
        with open(self.path, "wb") as f:
            f.write(big)
        self.control(packages={"file.bin": {"file": self.path, "ranges": "multipart"}})
        cut = gateway.GatewayHandler.SENDFILE_FROM
        resp, body = self.get("file.bin", {"Range": f"bytes=0-9,{cut}-{2 * cut},{2 * cut + 5}-"})
        self.assertEqual(resp.status, 206)
        boundary = resp.getheader("Content-Type").partition("boundary=")[2].encode()
        datas = [p.partition(b"\r\n\r\n")[2][:-2] for p in body.split(b"--" + boundary)[1:-1]]
        self.assertEqual(datas, [big[:10], big[cut:2 * cut + 1], big[2 * cut + 5:]])

    def test_validators_follow_the_file_and_can_be_set_or_left_out(self):
        before = self.get("file.bin")[0].getheader("ETag")
        with open(self.path, "ab") as f:
            f.write(b"more")
        after, body = self.get("file.bin", {"Range": "bytes=100-", "If-Range": before})
        self.assertNotEqual(after.getheader("ETag"), before)
        self.assertEqual((after.status, body), (200, self.PAYLOAD + b"more"))
        self.control(packages={"file.bin": {"file": self.path, "etag": '"v2"', "lastModified": False}})
        resp, _ = self.get("file.bin")
        self.assertEqual((resp.getheader("ETag"), resp.getheader("Last-Modified")), ('"v2"', None))

    def test_a_cut_counts_what_was_sent_and_ranges_can_be_refused(self):
        self.control(switches={"/downloads/pkg/file.bin": {"truncateAt": 4096, "times": 1}})
        resp = self.raw_get("file.bin", {"Range": "bytes=8192-"})
        self.assertEqual(resp.status, 206)
        with self.assertRaises(http.client.IncompleteRead) as caught:
            resp.read()
        self.assertEqual(caught.exception.partial, self.PAYLOAD[8192:8192 + 4096])
        resp, body = self.get("file.bin", {"Range": "bytes=8192-"})
        self.assertEqual((resp.status, body), (206, self.PAYLOAD[8192:]))
        self.control(packages={"file.bin": {"file": self.path, "ranges": False}})
        resp, body = self.get("file.bin", {"Range": "bytes=8192-"})
        self.assertEqual((resp.status, body, resp.getheader("Accept-Ranges")), (200, self.PAYLOAD, "none"))
        sent = [r["sent"] for r in self.json("GET", "/__control/requests")[1]["requests"]
                if r["path"] == "/downloads/pkg/file.bin"]
        self.assertEqual(sent, [4096, len(self.PAYLOAD) - 8192, len(self.PAYLOAD)])

    def test_stall_keeps_the_connection_silent_until_the_client_leaves(self):
        self.control(switches={"/downloads/pkg/file.bin": {"stallAfter": 1000, "times": 1}})
        resp = self.raw_get("file.bin", timeout=0.5)
        self.assertEqual(resp.read(1000), self.PAYLOAD[:1000])
        with self.assertRaises(socket.timeout):
            resp.read(1)
        resp.close()
        # The stalled answer's thread ends with the connection; the next answer is whole.
        self.assertEqual(self.get("file.bin")[1], self.PAYLOAD)

    def raw_get(self, name, headers=None, timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=timeout)
        self.addCleanup(conn.close)
        conn.request("GET", "/downloads/pkg/" + name, headers=headers or {})
        return conn.getresponse()


class SwitchTest(ServerCase):
    def test_delay_status_and_body(self):
        self.control(switches={
            "/gateway/health": {"delayMs": 300, "status": 503},
            "/downloads/api/releases": {"body": "<html>oops", "status": 200, "contentType": "text/html"},
        })
        started = time.monotonic()
        status, health = self.json("GET", "/gateway/health")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual((status, health["gateway"]), (503, "ok"))
        resp, body = self.request("GET", "/downloads/api/releases")
        self.assertEqual((resp.status, body, resp.getheader("Content-Type")), (200, b"<html>oops", "text/html"))
        self.control(switches={"/gateway/health": None})
        self.assertEqual(self.json("GET", "/gateway/health")[0], 200)

    def test_headers_join_switched_and_routed_answers(self):
        disposition = 'attachment; filename="../../evil name.txt"'
        self.control(switches={
            "/files/evil": {"body": "payload", "headers": {"Content-Disposition": disposition}},
            "/gateway/health": {"headers": {"X-Extra": "1"}},
        })
        resp, body = self.request("GET", "/files/evil")
        self.assertEqual((resp.status, body, resp.getheader("Content-Disposition")), (200, b"payload", disposition))
        resp, body = self.request("GET", "/gateway/health")
        self.assertEqual((resp.status, resp.getheader("X-Extra")), (200, "1"))
        self.assertEqual(json.loads(body)["gateway"], "ok")
        self.assertEqual(self.json("POST", "/__control", {"switches": {"/x": {"headers": ["a"]}}})[0], 400)
        for bad in ({"trickleBytesPerSec": 0}, {"trickleBytesPerSec": "fast"}, {"truncateAt": -1},
                    {"truncateAt": 1.5}, {"stallAfter": -1}):
            with self.subTest(bad=bad):
                self.assertEqual(self.json("POST", "/__control", {"switches": {"/x": bad}})[0], 400)

    def test_switch_applies_a_given_number_of_times(self):
        self.control(switches={"/gateway/health": {"status": 500, "times": 2}})
        statuses = [self.request("GET", "/gateway/health")[0].status for _ in range(3)]
        self.assertEqual(statuses, [500, 500, 200])

    def test_refuse_drops_the_connection_without_an_answer(self):
        self.control(switches={"/gateway/health": {"refuse": True, "delayMs": 200}})
        started = time.monotonic()
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.request("GET", "/gateway/health")
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertEqual(self.request("GET", "/downloads/api/releases")[0].status, 200)

    def test_refuse_all_leaves_only_the_control_api(self):
        self.control(refuseAll=True)
        for path in ("/gateway/health", "/", "/downloads"):
            with self.subTest(path=path):
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                    self.request("GET", path)
        self.control(refuseAll=False)
        self.assertEqual(self.request("GET", "/gateway/health")[0].status, 200)

    def test_hang_never_answers_and_does_not_block_others(self):
        self.control(switches={"/gateway/health": {"hang": True}})
        with self.assertRaises(socket.timeout):
            self.request("GET", "/gateway/health", timeout=0.5)
        started = time.monotonic()
        self.assertEqual(self.request("GET", "/downloads/api/releases")[0].status, 200)
        self.assertLess(time.monotonic() - started, 0.5)

    def test_trickle_sends_the_body_at_the_given_rate(self):
        body = "0123456789" * 3
        self.control(switches={"/slow": {"body": body, "trickleBytesPerSec": 20}})
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=5)
        self.addCleanup(conn.close)
        started = time.monotonic()
        conn.request("GET", "/slow")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
        first = resp.read(1)
        first_at = time.monotonic() - started
        rest = resp.read()
        took = time.monotonic() - started
        self.assertEqual(first + rest, body.encode())
        # 30 bytes at 20 a second: the headers and first byte at once, the last after ~1.45 s.
        self.assertLess(first_at, 0.5)
        self.assertGreaterEqual(took, 1.3)
        self.assertLess(took, 3.0)
        # The rate also applies to routed answers.
        self.control(switches={"/gateway/health": {"trickleBytesPerSec": 1000}})
        self.assertEqual(self.json("GET", "/gateway/health")[1]["gateway"], "ok")

    def test_truncate_announces_the_whole_body_and_closes_early(self):
        # (switch, bytes that arrive)
        cases = [
            ({"body": "abcdefghij", "truncateAt": 4}, b"abcd"),
            ({"body": "abcdefghij", "truncateAt": 0}, b""),
            ({"truncateAt": 5}, b'{"gat'),
        ]
        for switch, arrived in cases:
            with self.subTest(switch=switch):
                self.control(switches={"/gateway/health": switch})
                conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=5)
                self.addCleanup(conn.close)
                conn.request("GET", "/gateway/health")
                resp = conn.getresponse()
                self.assertGreater(int(resp.getheader("Content-Length")), len(arrived))
                with self.assertRaises(http.client.IncompleteRead) as caught:
                    resp.read()
                self.assertEqual(caught.exception.partial, arrived)
        # A cut beyond the body's end sends it whole.
        self.control(switches={"/gateway/health": {"body": "whole", "truncateAt": 99}})
        self.assertEqual(self.request("GET", "/gateway/health")[1], b"whole")

    def test_request_log_keeps_headers_and_hides_verifiers(self):
        verifier = gateway.b64url(os.urandom(32))
        self.request("GET", "/gateway/health?x=1", headers={"Origin": "ember://localhost", "User-Agent": "t/1"})
        self.request("POST", "/auth/ticket/poll", {"verifier": verifier})
        self.request("GET", "/auth/ticket/consume?verifier=" + verifier + "&app_ver=1.1.3")
        self.control()  # control traffic is not logged
        log = self.json("GET", "/__control/requests")[1]["requests"]
        self.assertEqual([(r["method"], r["path"]) for r in log], [
            ("GET", "/gateway/health"), ("POST", "/auth/ticket/poll"), ("GET", "/auth/ticket/consume")])
        self.assertEqual(log[0]["query"], "x=1")
        self.assertEqual(log[0]["headers"]["Origin"], "ember://localhost")
        self.assertEqual(log[0]["headers"]["User-Agent"], "t/1")
        self.assertLessEqual(log[0]["time"], log[1]["time"])
        challenge = gateway.challenge_for(verifier)
        self.assertEqual(log[1]["body"], {"verifier": gateway.REDACTED})
        self.assertEqual(log[1]["verifierChallenge"], challenge)
        self.assertEqual(log[2]["verifierChallenge"], challenge)
        self.assertNotIn(verifier, json.dumps(log))
        self.control(clearRequests=True)
        self.assertEqual(self.json("GET", "/__control/requests")[1]["requests"], [])

    def test_bad_control_bodies_are_refused(self):
        for body in ({"health": 3}, {"tickets": [{"action": "approve"}]},
                     {"tickets": [{"challenge": "c", "action": "maybe"}]}, ["x"]):
            with self.subTest(body=body):
                self.assertEqual(self.json("POST", "/__control", body)[0], 400)


class CommandLineTest(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([sys.executable, SERVER_PY, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 5)
        self.addCleanup(proc.terminate)
        return proc

    def test_config_file_and_listening_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"health": {"ok": False, "registrationCodeEnabled": True}}, f)
        self.addCleanup(os.unlink, f.name)
        proc = self.start("--port", "0", "--config", f.name)
        line = proc.stdout.readline()
        self.assertRegex(line, r"^LISTENING \d+\n$")
        conn = http.client.HTTPConnection("127.0.0.1", int(line.split()[1]), timeout=5)
        conn.request("GET", "/gateway/health")
        self.assertEqual(json.loads(conn.getresponse().read()),
                         {"gateway": "ok", "ok": False, "registrationCodeEnabled": True})
        conn.close()

    def test_busy_port_fails_clearly(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            proc = self.start("--port", str(taken.getsockname()[1]))
            out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(out, "")
        self.assertIn("cannot listen on 127.0.0.1:", err)


if __name__ == "__main__":
    unittest.main()
