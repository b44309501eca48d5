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
    // Only this background cuts chunks: a page's own chunk would carry a text the host joins
    // and reads an address from, one this background never set.
    if (message === null || typeof message !== "object" || "chunk" in message) return;
    message.url = url;
    sendChunked(native, message);
  });
  page.onDisconnect.addListener(function () { native.disconnect(); });
  // The host answers only pages of the allowed origins, so the page's address comes first.
  sendChunked(native, { op: "snapshot", url: url });
});
