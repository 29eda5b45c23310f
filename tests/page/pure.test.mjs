import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";

import {
  MATCH_CODE_ALPHABET,
  base64UrlEncode,
  buildConsumeUrl,
  buildEntryUrl,
  buildLoginUrl,
  clampPercent,
  createTicket,
  denialMessage,
  describeTriedServers,
  formatSizeText,
  isForcedVersion,
  isNewerVersion,
  isOfficialIn,
  isTrustedUrlIn,
  matchCodeFromChallenge,
  normaliseServerUrl,
  orderCandidates,
  readServerConfig,
  releaseRequiresLock,
} from "../../ui/main.js";

const OFFICIAL = ["https://gateway.emberwick.example", "https://backup.emberwick.example"];

test("normalising a server address", () => {
  const cases = [
    ["Gateway.Example.COM:8443/chat?x=1#top", "https://gateway.example.com:8443"],
    ["192.168.1.20:3000/path", "http://192.168.1.20:3000"],
    ["10.0.0.7", "http://10.0.0.7"],
    ["LOCALHOST:3000", "http://localhost:3000"],
    ["127.0.0.1:8080/", "http://127.0.0.1:8080"],
    ["https://gateway.example.com:443/", "https://gateway.example.com"],
    ["http://gateway.example.com:80", "http://gateway.example.com"],
    ["HTTPS://Backup.Example.com/x", "https://backup.example.com"],
    ["  https://a.example  ", "https://a.example"],
    ["https://user:secret@a.example/", "https://a.example"],
    ["", ""],
    ["   ", ""],
    [null, ""],
    [undefined, ""],
    ["https://", ""],
    ["https://exa mple.com", ""],
  ];
  for (const [input, expected] of cases) {
    assert.equal(normaliseServerUrl(input), expected, `input ${JSON.stringify(input)}`);
  }
});

test("server configuration globals", () => {
  const fromArray = readServerConfig({
    __LF_DEFAULT_SERVER_URL__: "https://Gateway.Emberwick.example/",
    __LF_FALLBACK_SERVER_URLS__: ["https://backup.emberwick.example", "gateway.emberwick.example", "", "bad url", "https://backup.emberwick.example/x"],
    __LF_BRAND_NAME__: "  Emberwick ",
    __LF_CLIENT_VERSION__: " 1.1.3 ",
  });
  assert.deepEqual(fromArray.officialServerUrls, OFFICIAL);
  assert.deepEqual(fromArray.fallbackServerUrls, ["https://backup.emberwick.example"]);
  assert.equal(fromArray.brandName, "Emberwick");
  assert.equal(fromArray.clientVersion, "1.1.3");
  assert.ok(Object.isFrozen(fromArray.officialServerUrls));

  const fromString = readServerConfig({
    __LF_DEFAULT_SERVER_URL__: "https://a.example",
    __LF_FALLBACK_SERVER_URLS__: " https://b.example,https://c.example;; https://b.example\nhttps://d.example ",
  });
  assert.deepEqual(fromString.officialServerUrls, ["https://a.example", "https://b.example", "https://c.example", "https://d.example"]);

  const blank = readServerConfig({ __LF_DEFAULT_SERVER_URL__: "  ", __LF_BRAND_NAME__: "", __LF_CLIENT_VERSION__: "  " });
  assert.deepEqual(blank.officialServerUrls, ["http://localhost:3000"]);
  assert.equal(blank.brandName, "Lanternfold");
  assert.equal(blank.clientVersion, "1.1.3");

  const nonString = readServerConfig({ __LF_CLIENT_VERSION__: 2, __LF_FALLBACK_SERVER_URLS__: 42 });
  assert.equal(nonString.clientVersion, "2");
  assert.deepEqual(nonString.fallbackServerUrls, []);
});

test("official set and trusted URLs", () => {
  assert.ok(isOfficialIn(OFFICIAL, "gateway.emberwick.example/anything"));
  assert.ok(!isOfficialIn(OFFICIAL, "http://gateway.emberwick.example"));
  assert.ok(!isOfficialIn(OFFICIAL, ""));
  assert.ok(isTrustedUrlIn(OFFICIAL, "https://backup.emberwick.example/auth/login?x=1"));
  assert.ok(!isTrustedUrlIn(OFFICIAL, "https://backup.emberwick.example.evil.example/"));
  assert.ok(!isTrustedUrlIn(OFFICIAL, "https://gateway.emberwick.example:8443/"));
  assert.ok(!isTrustedUrlIn(OFFICIAL, "javascript:alert(1)"));
  assert.ok(!isTrustedUrlIn(OFFICIAL, "/relative/path"));
});

test("candidate order puts the last healthy official server first", () => {
  assert.deepEqual(orderCandidates("", OFFICIAL), OFFICIAL);
  assert.deepEqual(orderCandidates("https://backup.emberwick.example", OFFICIAL), [OFFICIAL[1], OFFICIAL[0]]);
  assert.deepEqual(orderCandidates("backup.emberwick.example/path", OFFICIAL), [OFFICIAL[1], OFFICIAL[0]]);
  assert.deepEqual(orderCandidates("https://elsewhere.example", OFFICIAL), OFFICIAL);
  const three = [...OFFICIAL, "https://third.example"];
  assert.deepEqual(orderCandidates("https://third.example", three), ["https://third.example", ...OFFICIAL]);
});

test("servers listed in the unreachable alert", () => {
  assert.equal(describeTriedServers("https://a.example", ["https://a.example"]), "https://a.example");
  assert.equal(describeTriedServers("https://a.example", []), "https://a.example");
  assert.equal(
    describeTriedServers("https://b.example", ["https://b.example", "https://a.example", "https://c.example"]),
    "https://b.example và https://a.example, https://c.example",
  );
});

test("version comparison", () => {
  const cases = [
    ["1.2.0", "1.1.3", true],
    ["v1.1.4", "1.1.3", true],
    ["V2.0.0", "1.1.3", true],
    ["1.10.0", "1.9.9", true],
    ["1.1.3", "1.1.3", false],
    ["1.1.3F", "1.1.3", false],
    ["1.1.2", "1.1.3", false],
    ["0.9.9", "1.1.3", false],
    ["1.2", "1.1.3", false],
    ["", "1.1.3", false],
    ["abc", "1.1.3", false],
    [" 1.2.0-beta ", "1.1.3", true],
    ["1.2.0", "garbage", false],
  ];
  for (const [remote, client, newer] of cases) {
    assert.equal(isNewerVersion(remote, client), newer, `${remote} vs ${client}`);
  }
});

test("forced version pattern", () => {
  const forced = ["v1.1.0F", "1.2.0-f", "1.2.0_F", "1.2.0.f", "1.2.0F", " 1.2.0F ", "1.2.0f-build"];
  const notForced = ["1.2.0F2", "V1.2.0F", "1.2.0", "1.2.0--F", "1.2.0 F", "x1.2.0F", "1.2F"];
  for (const text of forced) assert.ok(isForcedVersion(text), `${text} should be forced`);
  for (const text of notForced) assert.ok(!isForcedVersion(text), `${text} should not be forced`);
});

test("lock rule", () => {
  const cases = [
    [{ version: "1.2.0", forceUpdate: true }, true],
    [{ version: "v1.2.0F", forceUpdate: false }, true],
    [{ version: "1.2.0", forceUpdate: false }, false],
    [{ version: "1.2.0" }, false],
    [{ version: "1.2.0", forceUpdate: "true" }, false],
    [{ version: "1.1.3F", forceUpdate: false }, false],
    [{ version: "1.1.3", forceUpdate: true }, false],
    [{ forceUpdate: true }, false],
    [null, false],
  ];
  for (const [release, locks] of cases) {
    assert.equal(releaseRequiresLock(release, "1.1.3"), locks, JSON.stringify(release));
  }
});

test("progress percent and size text", () => {
  const percents = [[57.6, 58], [2, 2], [-5, 0], [150, 100], [99.5, 100], ["50", 0], [undefined, 0], [Number.NaN, 0]];
  for (const [input, expected] of percents) assert.equal(clampPercent(input), expected, String(input));

  const sizes = [
    [5242880, 0, "5.0 MB"],
    [12.3 * 1048576, 45.6 * 1048576, "12.3 / 45.6 MB"],
    [524288, 0, "0.5 MB"],
    [0, 10 * 1048576, "0.0 / 10.0 MB"],
    [0, 0, ""],
    [undefined, undefined, ""],
    [-1, -1, ""],
  ];
  for (const [done, total, expected] of sizes) assert.equal(formatSizeText(done, total), expected, `${done}/${total}`);
});

test("ticket: verifier, challenge and match code", async () => {
  const seen = new Set();
  for (let i = 0; i < 5; i += 1) {
    const ticket = await createTicket();
    assert.match(ticket.verifier, /^[A-Za-z0-9_-]{43}$/);
    assert.match(ticket.challenge, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(ticket.challenge, createHash("sha256").update(ticket.verifier).digest("base64url"));
    assert.match(ticket.matchCode, /^[2-9A-HJ-NP-Z]{2}-[2-9A-HJ-NP-Z]{2}$/);
    seen.add(ticket.verifier);
  }
  assert.equal(seen.size, 5, "every ticket draws fresh random bytes");
});

test("match code for a known challenge", async () => {
  const challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const digest = createHash("sha256").update(`pair:${challenge}`).digest();
  const pick = (i) => MATCH_CODE_ALPHABET[digest[i] % 32];
  const expected = `${pick(0)}${pick(1)}-${pick(2)}${pick(3)}`;
  assert.equal(await matchCodeFromChallenge(challenge), expected);
});

test("base64url without padding", () => {
  assert.equal(base64UrlEncode(new Uint8Array([0xfb, 0xff, 0xbf])), "-_-_");
  assert.equal(base64UrlEncode(new Uint8Array([1])), "AQ");
  assert.equal(base64UrlEncode(new Uint8Array(32).fill(255)).length, 43);
  const bytes = new Uint8Array(32).map((_, i) => i * 7);
  assert.equal(base64UrlEncode(bytes), Buffer.from(bytes).toString("base64url"));
});

test("Gateway URLs", () => {
  const origin = "https://gateway.emberwick.example";
  assert.equal(buildLoginUrl(origin, "abc_-1"), `${origin}/auth/login?ticket_challenge=abc_-1`);
  assert.equal(buildLoginUrl(origin, "abc", ""), `${origin}/auth/login?ticket_challenge=abc`);
  const withCode = new URL(buildLoginUrl(origin, "abc", "MÃ 12 & x=y"));
  assert.equal(withCode.search, "?ticket_challenge=abc&reg_code=M%C3%83%2012%20%26%20x%3Dy");
  assert.equal(withCode.searchParams.get("reg_code"), "MÃ 12 & x=y");
  assert.deepEqual([...withCode.searchParams.keys()], ["ticket_challenge", "reg_code"]);

  assert.equal(buildConsumeUrl(origin, "v_-9", "1.1.3"), `${origin}/auth/ticket/consume?verifier=v_-9&app_ver=1.1.3`);
  assert.equal(buildEntryUrl(origin, "1.1.3"), `${origin}/?app_client=1&app_ver=1.1.3`);
  assert.equal(buildEntryUrl(origin, "1.2.0+b&1"), `${origin}/?app_client=1&app_ver=1.2.0%2Bb%261`);
});

test("denial messages", () => {
  const cases = [
    ["account_locked", "Tài khoản Discord của bạn hiện đang bị khóa. Vui lòng xem thời hạn và lý do trên cửa sổ trình duyệt."],
    ["registration_code_required", "Tài khoản Discord này chưa đăng ký trên hệ thống. Vui lòng nhập Mã Đăng Ký rồi thử lại."],
    ["registration_code_invalid", "Mã Đăng Ký không chính xác. Nếu bạn đã có tài khoản, hãy xóa trống ô Mã Đăng Ký."],
    ["service_unavailable", "Máy chủ nội bộ hiện đang bận hoặc khởi động lại."],
  ];
  for (const [code, message] of cases) assert.equal(denialMessage(code), message);
  const general = "Xác thực trên trình duyệt không thành công. Hãy kiểm tra trên trình duyệt và thử lại.";
  for (const code of ["something_new", "", undefined, null, "toString", "__proto__", "ACCOUNT_LOCKED"]) {
    assert.equal(denialMessage(code), general, String(code));
  }
});
