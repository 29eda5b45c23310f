#!/usr/bin/env python3
"""Local Gateway server for the demo and the tests.

Listens on 127.0.0.1 only. Everything it answers can be changed at run time
through POST /__control, so a test can make it healthy, slow, broken or silent
and then read back what the client sent through GET /__control/requests.

Settings (POST /__control body, or the --config file), all optional:
  reset          true: back to the start-up defaults, tickets and log cleared
  health         fields of GET /gateway/health, merged; null removes a field
  releases       fields of GET /downloads/api/releases, merged the same way
  manifest       JSON of GET /downloads/api/updater/latest.json (404 while unset)
  manifestRaw    the same answer as raw text, e.g. to serve broken JSON
  packages       name -> {"file": path} | {"base64": data} | {"text": str}, served at
                 /downloads/pkg/<name>; optional chunkBytes, chunkDelayMs, omitLength,
                 etag and lastModified (a text, or false to send none), ranges (false:
                 Range is ignored, every answer is the whole package; "multipart":
                 several ranges are answered too, in one multipart/byteranges body;
                 "first": of several ranges the first alone is answered),
                 resumeGrows (a hostile server: an answer to one range claims the package
                 is that many bytes longer and sends them); resumeTrails (such an
                 answer states the range asked but, sent without a length, runs that
                 many bytes past it)
  packageDir     directory served at /downloads/pkg/<name> as well
  switches       path -> {delayMs, status, body, contentType, headers, refuse, hang, times,
                 trickleBytesPerSec, truncateAt, stallAfter}; null removes;
                 headers (name -> value) are added to the answer; refuse closes the socket,
                 hang never answers; trickleBytesPerSec sends the body that many bytes a
                 second; truncateAt announces the whole length but closes after that many
                 body bytes; stallAfter sends that many body bytes, then nothing while the
                 connection stays open
  refuseAll      true: every request but the control API is dropped unanswered
  tickets        [{challenge, action: approve|deny|pending, errorCode}]
  clearRequests  true: empty the request log
GET /__control answers the settings and tickets.

Packages carry an ETag and a Last-Modified date and honour "Range: bytes=N-", "bytes=N-M"
or "bytes=-N" (206, or 416 past the end), with If-Range compared to either validator;
a Range of several gets the whole package unless the package's ranges is "multipart".
The request log gives each answer's status and body bytes sent ("sent") as soon as its
head is out; "sent" is corrected when less goes out (the client left half way).

GET /auth/session?max_age=N&app_ver=V signs in at once, as the end of a sign-in does:
a new session cookie (HttpOnly; Max-Age=N, or no expiry without max_age), then the
chat page. The request log names the cookies each request carried (never their values)
and whether it carried a session the server knows.
"""

import argparse
import base64
import contextlib
import copy
import email.utils
import hashlib
import html
import http.server
import json
import os
import secrets
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
MATCH_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
MATCH_PREFIX = "pair:"
SESSION_COOKIE = "ew_session"
DENY_CODES = (
    "account_locked",
    "not_in_guild",
    "not_in_role",
    "registration_code_required",
    "registration_code_invalid",
    "registration_code_expired",
    "registration_code_exhausted",
    "registration_code_disabled",
    "oauth_cancelled",
    "rate_limited",
    "service_unavailable",
    "unknown_reason",
)
# Request headers worth keeping in the log.
LOGGED_HEADERS = (
    "Origin",
    "User-Agent",
    "Accept",
    "Content-Type",
    "Cache-Control",
    "Pragma",
    "Referer",
    "Access-Control-Request-Method",
    "Access-Control-Request-Headers",
    "Range",
    "If-Range",
)
# Last-Modified of packages served from the registry rather than from a file.
STARTED = email.utils.formatdate(time.time(), usegmt=True)
REDACTED = "[redacted]"

REPO_CMAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")


def client_version() -> str:
    """The client's version: EW_CLIENT_VERSION when the build passes it, else the
    version of the project() line of the repository's CMakeLists.txt."""
    version = os.environ.get("EW_CLIENT_VERSION")
    if version:
        return version
    with open(REPO_CMAKE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(emberwick VERSION "):
                return line.split()[2]
    raise RuntimeError(f"no project(emberwick VERSION ...) line in {REPO_CMAKE}")


DEFAULT_SETTINGS = {
    "health": {"gateway": "ok", "ok": True, "registrationCodeEnabled": False},
    # The catalog announces the client's own version: nothing newer by default.
    "releases": {"version": client_version(), "forceUpdate": False},
    "manifest": None,
    "manifestRaw": None,
    "packages": {},
    "packageDir": None,
    "switches": {},
    "refuseAll": False,
}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def challenge_for(verifier: str) -> str:
    """The S256 challenge that belongs to a verifier."""
    return b64url(hashlib.sha256(verifier.encode("utf-8")).digest())


def match_code(challenge: str) -> str:
    digest = hashlib.sha256((MATCH_PREFIX + challenge).encode("utf-8")).digest()
    pick = [MATCH_ALPHABET[b % 32] for b in digest[:4]]
    return pick[0] + pick[1] + "-" + pick[2] + pick[3]


def _merge(target: dict, changes: dict) -> None:
    """Shallow merge where a null value removes the key."""
    for key, value in changes.items():
        if value is None:
            target.pop(key, None)
        else:
            target[key] = value


def _positive(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0


def _whole(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


class GatewayState:
    """Everything the server answers with, shared by all handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reset()

    def reset(self):
        self.settings = copy.deepcopy(DEFAULT_SETTINGS)
        self.tickets = {}  # challenge -> {"status", "errorCode", "consumed", "regCode"}
        self.sessions = set()
        self.requests = []

    def apply(self, changes: dict) -> None:
        if not isinstance(changes, dict):
            raise ValueError("control body must be a JSON object")
        with self.lock:
            if changes.get("reset"):
                self.reset()
            s = self.settings
            for key in ("health", "releases", "packages", "switches"):
                if key in changes:
                    value = changes[key]
                    if not isinstance(value, dict):
                        raise ValueError(f"{key} must be an object")
                    if key == "switches":
                        for switch in value.values():
                            if not isinstance(switch, dict):
                                continue  # null removes the switch
                            if not isinstance(switch.get("headers", {}), dict):
                                raise ValueError("switch headers must be an object")
                            if not _positive(switch.get("trickleBytesPerSec", 1)):
                                raise ValueError("trickleBytesPerSec must be a positive number")
                            for name in ("truncateAt", "stallAfter"):
                                if not _whole(switch.get(name, 0)):
                                    raise ValueError(f"{name} must be a whole number of bytes")
                    _merge(s[key], value)
            if "manifest" in changes:
                s["manifest"] = changes["manifest"]
                s["manifestRaw"] = None
            if "manifestRaw" in changes:
                s["manifestRaw"] = changes["manifestRaw"]
                s["manifest"] = None
            if "packageDir" in changes:
                s["packageDir"] = changes["packageDir"]
            if "refuseAll" in changes:
                s["refuseAll"] = bool(changes["refuseAll"])
            for item in changes.get("tickets", []):
                self._decide_locked(item.get("challenge", ""), item.get("action", "approve"),
                                    item.get("errorCode"))
            if changes.get("clearRequests"):
                self.requests = []

    def snapshot(self) -> dict:
        with self.lock:
            return {
                "settings": copy.deepcopy(self.settings),
                "tickets": [dict(t, challenge=c, matchCode=match_code(c))
                            for c, t in self.tickets.items()],
            }

    # --- tickets ---

    def _decide_locked(self, challenge: str, action: str, error_code=None) -> None:
        if not challenge:
            raise ValueError("ticket needs a challenge")
        if action not in ("approve", "deny", "pending"):
            raise ValueError(f"unknown ticket action {action!r}")
        ticket = self.tickets.setdefault(challenge, self._new_ticket())
        ticket["status"] = {"approve": "ready", "deny": "denied", "pending": "pending"}[action]
        ticket["errorCode"] = error_code if action == "deny" else None

    @staticmethod
    def _new_ticket():
        return {"status": "pending", "errorCode": None, "consumed": False, "regCode": None}

    def open_ticket(self, challenge: str, reg_code) -> None:
        with self.lock:
            ticket = self.tickets.setdefault(challenge, self._new_ticket())
            ticket["regCode"] = reg_code

    def decide(self, challenge: str, action: str, error_code=None) -> bool:
        with self.lock:
            if challenge not in self.tickets:
                return False
            self._decide_locked(challenge, action, error_code)
            return True

    def poll(self, verifier: str) -> dict:
        with self.lock:
            ticket = self.tickets.get(challenge_for(verifier))
            if ticket is None:
                return {"status": "pending"}
            answer = {"status": ticket["status"]}
            if ticket["status"] == "denied" and ticket["errorCode"]:
                answer["errorCode"] = ticket["errorCode"]
            return answer

    def consume(self, verifier: str):
        """Returns a new session token, or the reason the verifier is refused."""
        with self.lock:
            ticket = self.tickets.get(challenge_for(verifier))
            if ticket is None or ticket["status"] != "ready":
                return None, "This sign-in ticket is unknown or not approved."
            if ticket["consumed"]:
                return None, "This sign-in ticket has already been used."
            ticket["consumed"] = True
            token = secrets.token_urlsafe(32)
            self.sessions.add(token)
            return token, None

    def new_session(self) -> str:
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.sessions.add(token)
        return token

    def has_session(self, token) -> bool:
        with self.lock:
            return token in self.sessions

    def drop_session(self, token) -> None:
        with self.lock:
            self.sessions.discard(token)

    # --- switches and log ---

    def take_switch(self, path: str):
        with self.lock:
            switch = self.settings["switches"].get(path)
            if switch is None:
                return None
            switch = dict(switch)
            times = switch.get("times")
            if times is not None:
                if times <= 1:
                    del self.settings["switches"][path]
                else:
                    self.settings["switches"][path]["times"] = times - 1
            return switch

    def record(self, entry: dict) -> dict:
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
            return entry

    def note(self, entry: dict, **fields) -> None:
        with self.lock:
            entry.update(fields)

    def request_log(self) -> list:
        with self.lock:
            return copy.deepcopy(self.requests)


def byte_ranges(header, length):
    """The (first, last) pairs of a Range header, clipped to the file; [] when none
    can be served; None when the header is not a bytes range (it is then ignored)."""
    unit, _, listed = header.partition("=")
    if unit.strip().lower() != "bytes" or not listed.strip():
        return None
    out = []
    for part in listed.split(","):
        first, dash, last = part.strip().partition("-")
        if not dash or not (first.isdigit() or (not first and last.isdigit())) or (last and not last.isdigit()):
            return None
        if not first:  # the last N bytes
            if int(last) > 0 and length > 0:
                out.append((max(0, length - int(last)), length - 1))
            continue
        if int(first) < length and (not last or int(last) >= int(first)):
            out.append((int(first), min(int(last), length - 1) if last else length - 1))
        elif last and int(last) < int(first):
            return None
    return out


def piece_length(piece) -> int:
    return piece[2] if isinstance(piece, tuple) else len(piece)


class Answer:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, chunk_bytes=0, chunk_delay_ms=0, omit_length=False, truncate_at=None,
                 pieces=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = headers or []
        self.chunk_bytes = chunk_bytes
        self.chunk_delay_ms = chunk_delay_ms
        self.omit_length = omit_length
        self.truncate_at = truncate_at
        self.stall_after = None
        # The body in the order it is sent: bytes, or (path, offset, length) of a file
        # read as it is sent, so a package of any size costs no memory.
        self.pieces = pieces if pieces is not None else [self.body]

    def length(self) -> int:
        return sum(piece_length(p) for p in self.pieces)


def json_answer(value, status=200, no_store=False):
    headers = [("Cache-Control", "no-store")] if no_store else []
    return Answer(status, json.dumps(value, ensure_ascii=False), "application/json; charset=utf-8", headers)


def html_answer(title, body_html, status=200, headers=None):
    page = ("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title></head>\n<body>\n{body_html}\n</body></html>\n")
    return Answer(status, page, "text/html; charset=utf-8", headers)


class GatewayHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "EmberwickGateway/1.0"
    # The log entry of the request being answered.
    _entry = None

    @property
    def state(self) -> GatewayState:
        return self.server.state

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def do_OPTIONS(self):
        self._dispatch()

    def do_HEAD(self):
        self._dispatch()

    # --- plumbing ---

    def _read_body(self) -> bytes:
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = 0
        return self.rfile.read(length) if length > 0 else b""

    def _abort(self):
        """Drop the connection without an answer (reset rather than a clean close)."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def _cookie(self, name):
        for part in self.headers.get("Cookie", "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def _cookie_names(self):
        names = (part.strip().partition("=")[0] for part in self.headers.get("Cookie", "").split(";"))
        return sorted(name for name in names if name)

    def _send(self, answer: Answer):
        no_body = answer.status in (204, 304) or 100 <= answer.status < 200
        self.send_response(answer.status)
        origin = self.headers.get("Origin")
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        if origin:
            self.send_header("Vary", "Origin")
        if not no_body:
            self.send_header("Content-Type", answer.content_type)
            if answer.omit_length:
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(answer.length()))
        for name, value in answer.headers:
            self.send_header(name, value)
        if answer.omit_length:
            self.send_header("Connection", "close")
        limit = 0 if no_body or self.command == "HEAD" else answer.length()
        cut = answer.truncate_at is not None and 0 <= answer.truncate_at < limit
        if cut:
            limit = answer.truncate_at
        stall = answer.stall_after is not None and 0 <= answer.stall_after < limit
        if stall:
            limit = answer.stall_after
        # Logged before the head goes out, so a client that has read the answer finds
        # it there; corrected below when less goes out (the client left, the server stops).
        if self._entry is not None:
            self.state.note(self._entry, status=answer.status, sent=limit)
        self.end_headers()
        if no_body or self.command == "HEAD" or answer.length() == 0:
            return
        self._sent = 0
        try:
            self._send_body(answer, limit)
        except OSError:  # the client gave up: nothing left to send to
            self.close_connection = True
            return
        finally:
            if self._entry is not None and self._sent != limit:
                self.state.note(self._entry, sent=self._sent)
        if stall:
            self._stall()
        elif cut:
            # Shorter than announced, then a clean close: what was sent arrives, the rest never does.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    # File pieces from this size go out by sendfile; smaller ones are read and sent
    # together with the framing around them, in few writes.
    SENDFILE_FROM = 256 << 10
    SENDFILE_STEP = 8 << 20

    def _send_body(self, answer, limit):
        """Writes the first `limit` bytes of the body, piece by piece. self._sent counts
        what has gone out, so a client that leaves half way is counted as far as it got."""
        paced = answer.chunk_bytes > 0
        chunk_left = answer.chunk_bytes  # paced: a pause after each chunk, across pieces
        pending = bytearray()

        def write(data):
            self.wfile.write(data)
            self.wfile.flush()
            self._sent += len(data)

        left = limit
        for piece in answer.pieces:
            n = min(piece_length(piece), left)
            if n <= 0:
                break
            left -= n
            if isinstance(piece, tuple):
                path, offset, _ = piece
                source = open(path, "rb")
                source.seek(offset)
            else:
                source, offset = None, 0
            with source or contextlib.nullcontext():
                if paced:
                    done = 0
                    while done < n:
                        step = min(chunk_left, n - done)
                        data = source.read(step) if source else piece[done:done + step]
                        if not data:
                            return
                        write(data)
                        done += len(data)
                        chunk_left -= len(data)
                        if chunk_left > 0:
                            continue
                        chunk_left = answer.chunk_bytes
                        if answer.chunk_delay_ms and self._sent < limit:
                            if self.state.stopping.wait(answer.chunk_delay_ms / 1000):
                                return
                elif source and n >= self.SENDFILE_FROM:
                    if pending:
                        write(pending)
                        pending.clear()
                    # The kernel copies the file to the socket: as fast as a real server.
                    done = 0
                    while done < n:
                        got = self.connection.sendfile(source, offset + done, min(n - done, self.SENDFILE_STEP))
                        if not got:
                            return
                        done += got
                        self._sent += got
                else:
                    pending += source.read(n) if source else piece[:n]
                    if len(pending) >= self.SENDFILE_FROM:
                        write(pending)
                        pending.clear()
        if pending:
            write(pending)

    def _stall(self):
        """Keeps the connection open and silent until the client leaves or the server stops."""
        self.close_connection = True
        while not self.state.stopping.wait(0.05):
            try:
                readable, _, _ = select.select([self.connection], [], [], 0)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    return
            except OSError:
                return
        self._abort()

    def _log_entry(self, path, query, body):
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        entry = {
            "method": self.command,
            "path": path,
            "query": query,
            "time": time.time(),
            "headers": {h: self.headers[h] for h in LOGGED_HEADERS if self.headers.get(h) is not None},
            "hasCookie": self._cookie(SESSION_COOKIE) is not None,
            "knownSession": self.state.has_session(self._cookie(SESSION_COOKIE)),
            "cookies": self._cookie_names(),
        }
        # The verifier is a secret; keep only the challenge it proves, which
        # is what a test can compare with the login URL.
        verifiers = [v for k, v in params if k == "verifier"]
        if verifiers:
            entry["query"] = urllib.parse.urlencode(
                [(k, REDACTED if k == "verifier" else v) for k, v in params])
            entry["verifierChallenge"] = challenge_for(verifiers[0])
        if body:
            try:
                parsed = json.loads(body)
            except ValueError:
                entry["body"] = body.decode("utf-8", "replace")
            else:
                if isinstance(parsed, dict) and isinstance(parsed.get("verifier"), str):
                    entry["verifierChallenge"] = challenge_for(parsed["verifier"])
                    parsed["verifier"] = REDACTED
                entry["body"] = parsed
        return entry

    def _dispatch(self):
        self._entry = None
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        body = self._read_body()
        if path == "/__control" or path.startswith("/__control/"):
            self._send(self._control(path, body))
            return
        self._entry = self.state.record(self._log_entry(path, query, body))
        if self.state.settings["refuseAll"]:
            self._abort()
            return
        if self.command == "OPTIONS":
            self._send(Answer(204, headers=[
                ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                ("Access-Control-Allow-Headers", "Content-Type"),
                ("Access-Control-Max-Age", "600"),
            ]))
            return
        switch = self.state.take_switch(path) or {}
        # The delay comes first so that "refuse after 100 ms" can be expressed.
        if switch.get("delayMs"):
            if self.state.stopping.wait(switch["delayMs"] / 1000):
                self._abort()
                return
        if switch.get("refuse"):
            self._abort()
            return
        if switch.get("hang"):
            self.state.stopping.wait()
            self._abort()
            return
        if "body" in switch:
            answer = Answer(switch.get("status", 200), switch["body"],
                            switch.get("contentType", "text/plain; charset=utf-8"))
        else:
            answer = self._route(path, query, body)
            if "status" in switch:
                answer.status = switch["status"]
        answer.headers = list(answer.headers) + [(str(k), str(v)) for k, v in switch.get("headers", {}).items()]
        rate = switch.get("trickleBytesPerSec")
        if rate:
            answer.chunk_bytes = max(1, int(rate) // 10) if rate >= 10 else 1
            answer.chunk_delay_ms = answer.chunk_bytes * 1000 / rate
        if switch.get("truncateAt") is not None:
            answer.truncate_at = int(switch["truncateAt"])
        if switch.get("stallAfter") is not None:
            answer.stall_after = int(switch["stallAfter"])
        self._send(answer)

    # --- control API ---

    def _control(self, path, body):
        if path == "/__control/requests":
            return json_answer({"requests": self.state.request_log()})
        if path == "/__control" and self.command == "GET":
            return json_answer(self.state.snapshot())
        if path == "/__control" and self.command == "POST":
            try:
                self.state.apply(json.loads(body or b"{}"))
            except ValueError as error:
                return json_answer({"error": str(error)}, 400)
            return json_answer(self.state.snapshot())
        return json_answer({"error": "unknown control address"}, 404)

    # --- the Gateway itself ---

    def _route(self, path, query, body) -> Answer:
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        first = lambda name, default="": params.get(name, [default])[0]  # noqa: E731
        s = self.state.settings
        get = self.command in ("GET", "HEAD")
        if get and path == "/gateway/health":
            return json_answer(s["health"], no_store=True)
        if get and path == "/downloads/api/releases":
            return json_answer(s["releases"], no_store=True)
        if get and path == "/downloads/api/updater/latest.json":
            return self._manifest()
        if get and path.startswith("/downloads/pkg/"):
            return self._package(urllib.parse.unquote(path[len("/downloads/pkg/"):]))
        if get and (path == "/downloads" or path.startswith("/downloads/")):
            return self._download_page(path)
        if get and path == "/":
            return self._chat_page(first("app_client"), first("app_ver"))
        if get and path == "/auth/login":
            return self._login_page(first("ticket_challenge"), params.get("reg_code", [None])[0])
        if self.command == "POST" and path == "/auth/login/decision":
            return self._login_decision(body)
        if self.command == "POST" and path == "/auth/ticket/poll":
            return self._poll(body)
        if get and path == "/auth/ticket/consume":
            return self._consume(first("verifier"), first("app_ver"))
        if get and path == "/auth/session":
            return self._sign_in_now(first("max_age"), first("app_ver"))
        if self.command == "POST" and path == "/auth/logout":
            self.state.drop_session(self._cookie(SESSION_COOKIE))
            return Answer(303, headers=[
                ("Location", "/__kerno_launcher?logged_out=1"),
                ("Set-Cookie", f"{SESSION_COOKIE}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"),
            ])
        return Answer(404, "Not found\n")

    def _manifest(self) -> Answer:
        s = self.state.settings
        if s["manifestRaw"] is not None:
            return Answer(200, s["manifestRaw"], "application/json")
        if s["manifest"] is not None:
            return json_answer(s["manifest"])
        return json_answer({"error": "no release published"}, 404)

    def _package(self, name) -> Answer:
        if not name or "/" in name or name in (".", ".."):
            return Answer(404, "Not found\n")
        s = self.state.settings
        entry = s["packages"].get(name)
        data, path = None, None
        if entry is not None:
            if "file" in entry:
                path = entry["file"]
            elif "base64" in entry:
                data = base64.b64decode(entry["base64"])
            else:
                data = entry.get("text", "").encode("utf-8")
        elif s["packageDir"] and os.path.isfile(os.path.join(s["packageDir"], name)):
            path = os.path.join(s["packageDir"], name)
        if data is None and path is None:
            return Answer(404, "Not found\n")
        entry = entry or {}
        if path is not None:
            st = os.stat(path)
            size = st.st_size
            etag = f'"{st.st_size:x}-{st.st_mtime_ns:x}"'
            last_modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        else:
            size = len(data)
            etag = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'
            last_modified = STARTED
        etag = entry.get("etag", etag)
        last_modified = entry.get("lastModified", last_modified)
        ranges = entry.get("ranges", True)
        headers = [("Accept-Ranges", "bytes" if ranges else "none")]
        headers += [("ETag", etag)] if etag else []
        headers += [("Last-Modified", last_modified)] if last_modified else []
        wanted = self._ranges(size, etag, last_modified) if ranges else None
        if wanted is not None and len(wanted) > 1 and ranges == "first":
            wanted = wanted[:1]
        elif wanted is not None and len(wanted) > 1 and ranges != "multipart":
            wanted = None  # one range at a time: several get the whole package
        if wanted == []:
            return Answer(416, "", "application/octet-stream", headers + [("Content-Range", f"bytes */{size}")])

        def part(first, length):
            return (path, first, length) if path is not None else data[first:first + length]

        status, content_type = 200, "application/octet-stream"
        omit_length = bool(entry.get("omitLength"))
        if wanted is None:
            pieces = [part(0, size)]
        elif len(wanted) == 1:
            (first, last), = wanted
            status, pieces = 206, [part(first, last - first + 1)]
            grows = int(entry.get("resumeGrows", 0))
            if grows:
                pieces.append(b"\0" * grows)
            headers.append(("Content-Range", f"bytes {first}-{last + grows}/{size + grows}"))
            trails = int(entry.get("resumeTrails", 0))
            if trails:
                pieces.append(b"\0" * trails)
                omit_length = True
        else:
            boundary = secrets.token_hex(12)
            # A line break before the first delimiter, as common servers send: some
            # clients (Debian's zsync among them) read nothing else.
            status, content_type, pieces = 206, f"multipart/byteranges; boundary={boundary}", [b"\r\n"]
            for first, last in wanted:
                pieces.append(f"--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                              f"Content-Range: bytes {first}-{last}/{size}\r\n\r\n".encode())
                pieces.append(part(first, last - first + 1))
                pieces.append(b"\r\n")
            pieces.append(f"--{boundary}--\r\n".encode())
        return Answer(status, b"", content_type, headers, chunk_bytes=entry.get("chunkBytes", 0),
                      chunk_delay_ms=entry.get("chunkDelayMs", 0), omit_length=omit_length,
                      pieces=pieces)

    def _ranges(self, size, etag, last_modified):
        """The (first, last) pairs asked for, [] when none is in the package, or None
        for the whole package."""
        wanted = byte_ranges(self.headers.get("Range", ""), size)
        if wanted is None:
            return None
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in (etag, last_modified):
            return None  # changed since: the whole new package
        return wanted

    def _download_page(self, path) -> Answer:
        return html_answer("Emberwick downloads", (
            "<main id=\"downloadPage\"><h1>Emberwick downloads</h1>"
            f"<p>Requested: <code id=\"downloadPath\">{html.escape(path)}</code></p>"
            "<p>Latest release: "
            f"<span id=\"downloadVersion\">{html.escape(str(self.state.settings['releases'].get('version', '')))}"
            "</span></p></main>"))

    def _chat_page(self, app_client, app_ver) -> Answer:
        token = self._cookie(SESSION_COOKIE)
        if token is None:
            session = "no-session"
        elif self.state.has_session(token):
            session = "signed-in"
        else:
            session = "unknown-session"
        links = [
            ("linkLauncher", "/__kerno_launcher", "Back to the launcher"),
            ("linkLoggedOut", "/__kerno_launcher?logged_out=1", "Launcher after logout"),
            ("linkAutoUpdate", "/__app_auto_update", "Update the app"),
            ("linkForceUpdate", "/__app_auto_update?force=1", "Mandatory update"),
            ("linkOpenExternal", "/__app_open_external?url=https%3A%2F%2Fexample.org%2Fhelp", "Help (browser)"),
            ("linkDownloads", "/downloads/latest", "Downloads"),
        ]
        items = "".join(f"<li><a id=\"{i}\" href=\"{html.escape(h)}\">{html.escape(t)}</a></li>"
                        for i, h, t in links)
        return html_answer("Emberwick chat", (
            "<main id=\"chatPage\"><h1>Chat</h1>"
            f"<p>Client: <span id=\"appClient\">{html.escape(app_client)}</span> "
            f"version <span id=\"appVer\">{html.escape(app_ver)}</span></p>"
            f"<p>Session: <span id=\"sessionState\">{session}</span></p>"
            f"<ul>{items}</ul>"
            "<form method=\"post\" action=\"/auth/logout\"><button id=\"logoutBtn\" type=\"submit\">"
            "Log out</button></form></main>"))

    def _login_page(self, challenge, reg_code) -> Answer:
        if not challenge:
            return html_answer("Sign-in", "<p id=\"loginError\">Missing ticket_challenge.</p>", 400)
        self.state.open_ticket(challenge, reg_code)
        options = "".join(f"<option value=\"{c}\">{c}</option>" for c in DENY_CODES)
        c = html.escape(challenge)
        return html_answer("Sign-in", (
            "<main id=\"loginPage\"><h1>Sign in to Emberwick</h1>"
            "<p>Check that the window shows the same code:</p>"
            f"<p id=\"matchCode\">{html.escape(match_code(challenge))}</p>"
            f"<p>Ticket: <code id=\"ticketChallenge\">{c}</code></p>"
            f"<p>Registration code: <code id=\"regCode\">{html.escape(reg_code or '')}</code></p>"
            "<form method=\"post\" action=\"/auth/login/decision\">"
            f"<input type=\"hidden\" name=\"challenge\" value=\"{c}\">"
            "<button id=\"approveBtn\" name=\"decision\" value=\"approve\" type=\"submit\">Approve</button>"
            "</form>"
            "<form method=\"post\" action=\"/auth/login/decision\">"
            f"<input type=\"hidden\" name=\"challenge\" value=\"{c}\">"
            f"<select id=\"denyCode\" name=\"errorCode\">{options}</select>"
            "<button id=\"denyBtn\" name=\"decision\" value=\"deny\" type=\"submit\">Deny</button>"
            "</form></main>"))

    def _login_decision(self, body) -> Answer:
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        decision = form.get("decision")
        if decision not in ("approve", "deny"):
            return html_answer("Sign-in", "<p id=\"ticketResult\">bad decision</p>", 400)
        if not self.state.decide(form.get("challenge", ""), decision, form.get("errorCode") or None):
            return html_answer("Sign-in", "<p id=\"ticketResult\">unknown ticket</p>", 404)
        result = "approved" if decision == "approve" else "denied"
        return html_answer("Sign-in", f"<p id=\"ticketResult\">{result}</p>"
                           "<p>You can go back to the app now.</p>")

    def _poll(self, body) -> Answer:
        try:
            request = json.loads(body)
        except ValueError:
            return json_answer({"error": "body is not JSON"}, 400)
        verifier = request.get("verifier") if isinstance(request, dict) else None
        if not isinstance(verifier, str) or not verifier:
            return json_answer({"error": "verifier missing"}, 400)
        return json_answer(self.state.poll(verifier), no_store=True)

    def _consume(self, verifier, app_ver) -> Answer:
        token, error = self.state.consume(verifier) if verifier else (None, "Missing verifier.")
        if token is None:
            return html_answer("Sign-in failed", f"<p id=\"consumeError\">{html.escape(error)}</p>", 400)
        return Answer(302, headers=[
            ("Location", "/?app_client=1&app_ver=" + urllib.parse.quote(app_ver, safe="")),
            ("Set-Cookie", f"{SESSION_COOKIE}={token}; Path=/; HttpOnly; SameSite=Lax"),
            ("Cache-Control", "no-store"),
        ])


    def _sign_in_now(self, max_age, app_ver) -> Answer:
        if max_age and not max_age.isdigit():
            return html_answer("Sign-in failed", "<p id=\"sessionError\">max_age must be whole seconds.</p>", 400)
        token = self.state.new_session()
        expiry = f"; Max-Age={int(max_age)}" if max_age else ""
        return Answer(302, headers=[
            ("Location", "/?app_client=1&app_ver=" + urllib.parse.quote(app_ver, safe="")),
            ("Set-Cookie", f"{SESSION_COOKIE}={token}; Path=/{expiry}; HttpOnly; SameSite=Lax"),
            ("Cache-Control", "no-store"),
        ])


class GatewayHTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, state):
        self.state = state
        super().__init__((HOST, port), GatewayHandler)


class GatewayServer:
    """In-process form: start(), .port, .origin, control(...), stop()."""

    def __init__(self, port=0, settings=None):
        self.state = GatewayState()
        if settings:
            self.state.apply(settings)
        self.httpd = GatewayHTTPServer(port, self.state)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://{HOST}:{self.port}"
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def control(self, **changes):
        self.state.apply(changes)

    def stop(self):
        self.state.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        if self._thread:
            self._thread.join(5)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local Gateway server (127.0.0.1 only).")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--config", help="JSON file with start-up settings (same shape as POST /__control)")
    args = parser.parse_args(argv)

    settings = None
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            settings = json.load(f)
    try:
        server = GatewayServer(args.port, settings)
    except OSError as error:
        print(f"gateway: cannot listen on {HOST}:{args.port}: {error.strerror or error}", file=sys.stderr)
        return 2
    except ValueError as error:
        print(f"gateway: bad config: {error}", file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"LISTENING {server.port}", flush=True)
    try:
        server.httpd.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.state.stopping.set()
        server.httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
