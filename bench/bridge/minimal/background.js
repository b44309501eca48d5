// The minimal bridge's background: one native port per page port, each message forwarded as
// it is in both directions.
"use strict";
var api = typeof browser !== "undefined" ? browser : chrome;
api.runtime.onConnect.addListener(function (page) {
  var native = api.runtime.connectNative("org.tarsel.minimal_echo");
  native.onMessage.addListener(function (message) { page.postMessage(message); });
  page.onMessage.addListener(function (message) { native.postMessage(message); });
  native.onDisconnect.addListener(function () { page.disconnect(); });
  page.onDisconnect.addListener(function () { native.disconnect(); });
});
