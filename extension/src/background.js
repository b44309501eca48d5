// The background of the Plumo extension: one native-messaging port to plumo-host per page.
// Every request gets the page's address from the browser's record of the sender, so a page
// cannot name another. Messages longer than the browsers let through (1 MiB to the host's
// side is the safe size in both) travel as chunks, as the host's do (src/host/NativeMessaging.h).
"use strict";
var api = typeof browser !== "undefined" ? browser : chrome;
var HOST = "org.tarsel.plumo";
// Code units per chunk: even if every one became six bytes of JSON escape, a chunk stays
// under 1 MiB.
var PIECE = 128 * 1024;

// The fields of each request the page API makes, and their kinds. "text" fields may come
// as bytes instead (key + "Bytes", base64; see src/host/ByteText.h).
var REQUESTS = {
  snapshot: {},
  startup: { link: "int", text1: "text", text2: "text", flag1: "bool", flag2: "bool" },
  send: { link: "int", json: "message", className: "text", version: "int" },
  disconnect: { link: "int" },
  taken: { link: "int", count: "int" },
  open: { id: "int", path: "text" },
  openDialog: { id: "int", title: "text" },
  saveDialog: { id: "int", saveAll: "bool", title: "text", fileName: "text" },
  install: { id: "int", version: "version" }
};
// Every field but the message text is short: at most 64 KiB of UTF-8, or of bytes as base64
// (src/host/NativeMessaging.h), so one request costs the host about its own size.
var SHORT_BYTES = 64 * 1024;
var SHORT_BASE64 = Math.ceil(SHORT_BYTES / 3) * 4;

// The UTF-8 length of s, counting a lone surrogate as the three bytes of U+FFFD; stops
// counting past limit.
function utf8Length(s, limit) {
  if (s.length > limit) return s.length;
  var n = 0;
  for (var i = 0; i < s.length && n <= limit; i++) {
    var c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length &&
             s.charCodeAt(i + 1) >= 0xDC00 && s.charCodeAt(i + 1) <= 0xDFFF) { n += 4; i++; }
    else n += 3;
  }
  return n;
}

function fieldOf(kind, value, bytes) {
  switch (kind) {
    case "int": return typeof value === "number" && Number.isInteger(value);
    case "bool": return typeof value === "boolean";
    case "message": return typeof value === "string";
    default:
      if (typeof value !== "string") return false;
      return bytes ? value.length <= SHORT_BASE64 : utf8Length(value, SHORT_BYTES) <= SHORT_BYTES;
  }
}

// A fresh request with only the fields of its operation, or null.
function requestOf(message) {
  if (message === null || typeof message !== "object" || Array.isArray(message)) return null;
  var op = message.op;
  if (typeof op !== "string" || !Object.prototype.hasOwnProperty.call(REQUESTS, op)) return null;
  var fields = REQUESTS[op];
  var request = { op: op };
  for (var key in fields) {
    var kind = fields[key];
    var bytesKey = key + "Bytes";
    if (message[key] !== undefined) {
      if (!fieldOf(kind, message[key], false)) return null;
      request[key] = message[key];
    } else if ((kind === "text" || kind === "message") && message[bytesKey] !== undefined) {
      if (!fieldOf(kind, message[bytesKey], true)) return null;
      request[bytesKey] = message[bytesKey];
    } else if (kind !== "version") {
      return null;  // only an install's version may be left out
    }
  }
  return request;
}

function sendChunked(native, message) {
  var text = JSON.stringify(message);
  if (text.length <= PIECE) { native.postMessage(message); return; }
  for (var start = 0; start < text.length;) {
    var end = Math.min(start + PIECE, text.length);
    var c = text.charCodeAt(end - 1);
    if (end < text.length && c >= 0xD800 && c <= 0xDBFF) end -= 1;  // keep a pair whole
    native.postMessage({ chunk: text.slice(start, end), last: end === text.length });
    start = end;
  }
}

// Why the host's port ended, from the browser's own text: Chromium's runtime.lastError
// ("Specified native messaging host not found.", "Access to the specified native messaging
// host is forbidden.", "Error when communicating with the native messaging host."), Firefox's
// port.error ("No such native application org.tarsel.plumo", "An unexpected error occurred",
// or none for a host that just ended).
function hostFailure(native) {
  var error = api.runtime.lastError || native.error;
  var text = error && typeof error.message === "string" ? error.message : "";
  var reason = "host-failed";
  if (/not found|no such native application/i.test(text)) reason = "host-not-found";
  else if (/forbidden|permission|not allowed/i.test(text)) reason = "host-forbidden";
  return { op: "hostGone", reason: reason, message: text };
}

// Tabs open before the extension was loaded (a start page) never got its content scripts:
// the browser injects declared scripts only into documents that begin after it has them.
function injectInto(tab) {
  var target = { tabId: tab.id };
  api.scripting.executeScript({ target: target, files: ["shim.js"], world: "MAIN" })
    .then(function () { return api.scripting.executeScript({ target: target, files: ["relay.js"] }); })
    .catch(function () { /* a tab closed or navigated meanwhile */ });
}

function injectIntoOpenTabs() {
  var matches = api.runtime.getManifest().content_scripts[0].matches;
  api.tabs.query({ url: matches }).then(function (tabs) { tabs.forEach(injectInto); },
                                        function () {});
}

// Once per browser start or install, not every time the worker wakes up.
api.runtime.onStartup.addListener(injectIntoOpenTabs);
api.runtime.onInstalled.addListener(injectIntoOpenTabs);

api.runtime.onConnect.addListener(function (page) {
  if (page.name !== "tarsel-page" || !page.sender || typeof page.sender.url !== "string") {
    page.disconnect();
    return;
  }
  var url = page.sender.url;
  var native = api.runtime.connectNative(HOST);
  var pending = "";
  native.onMessage.addListener(function (message) {
    if (typeof message.chunk === "string") {
      pending += message.chunk;
      if (!message.last) return;
      message = JSON.parse(pending);
      pending = "";
    }
    page.postMessage(message);
  });
  native.onDisconnect.addListener(function () {
    // The page cannot see why its host went; it gets the browser's reason before the end.
    try { page.postMessage(hostFailure(native)); } catch (e) { /* the page left first */ }
    page.disconnect();
  });
  page.onMessage.addListener(function (message) {
    // Only requests of the page API go on, rebuilt from their own fields: a page's own chunk
    // would carry a text the host joins and reads an address from, one this background never
    // set, and anything else a page posts (arrays, nested values, extra fields) is dropped.
    var request = requestOf(message);
    if (request === null) return;
    request.url = url;
    sendChunked(native, request);
  });
  page.onDisconnect.addListener(function () { native.disconnect(); });
  // The host answers only pages of the allowed origins, so the page's address comes first.
  sendChunked(native, { op: "snapshot", url: url });
});
