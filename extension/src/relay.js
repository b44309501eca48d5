// The isolated-world half of the Plumo extension: carries the page shim's requests to the
// background and the host's answers back, over one port per page. The port closes when the
// page is hidden, so a page kept in the back-forward cache holds no host open.
(function () {
  "use strict";
  // The background also injects this into tabs open before it started; once per document.
  if (window.__tarsel_relay_ran) return;
  window.__tarsel_relay_ran = true;
  var TAG = "__tarsel_bridge";
  var api = typeof browser !== "undefined" ? browser : chrome;
  var port = api.runtime.connect({ name: "tarsel-page" });
  var target = location.origin === "null" ? "*" : location.origin;

  port.onMessage.addListener(function (message) {
    var envelope = {};
    envelope[TAG] = "to-page";
    envelope.message = message;
    window.postMessage(envelope, target);
  });
  // The host or the background went away: the shim ends the page's links.
  port.onDisconnect.addListener(function () {
    port = null;
    var envelope = {};
    envelope[TAG] = "to-page";
    envelope.message = { op: "hostGone" };
    window.postMessage(envelope, target);
  });

  window.addEventListener("message", function (event) {
    if (event.source !== window || !event.data || event.data[TAG] !== "to-host") return;
    if (port !== null) port.postMessage(event.data.message);
  });
  window.addEventListener("pagehide", function () {
    if (port !== null) { port.disconnect(); port = null; }
  });
})();
