// The page-side half of the Plumo extension, run in the page's own world at document start.
// It gives every <embed type="application/x-tarsel"> the Plugin object's methods and creates
// the Core and Desktop objects, with the plug-in's parameter checks and exception texts, and
// sets window._plumo_plugin_ready once the host's snapshot is there. Everything goes to the
// host through the relay (relay.js) by window messages; answers come back the same way.
//
// Synchronous answers (versions, the writable directory, memory, whether a core can start)
// come from the host's snapshot, sent when the page connects and refreshed before an install's
// callback runs.
(function () {
  "use strict";
  // The background also injects this into tabs open before it started; once per document.
  if (Object.prototype.hasOwnProperty.call(window, "__tarsel_shim_ran")) return;
  Object.defineProperty(window, "__tarsel_shim_ran", { value: true });
  var TAG = "__tarsel_bridge";
  var MIME = "application/x-tarsel";
  // Taken before any page script runs, so a page that replaces them does not cut the bridge.
  var postToWindow = window.postMessage.bind(window);
  var listen = window.addEventListener.bind(window);
  var defineProperty = Object.defineProperty;
  var ErrorCtor = Error;
  var later = window.setTimeout.bind(window);
  var dispatch = window.dispatchEvent.bind(window);
  var EventCtor = CustomEvent;
  var freeze = Object.freeze;

  var snapshot = null;
  var nextLink = 1;
  var nextRequest = 1;
  var links = new Map();      // link number -> the Core state that owns it
  var requests = new Map();   // request number -> function(answer)
  var progressOf = new Map();  // install request number -> the page's onprogress function
  var installRunning = false;
  // What the page has taken of each link and not yet told the host, in batches: the host reads
  // a link's core no further while a delivery window (1024 messages or 64 MiB) is not taken,
  // so a core that floods holds in its own socket instead of filling the tab.
  var TAKEN_MESSAGES = 64;
  var TAKEN_BYTES = 1024 * 1024;
  var untold = new Map();     // link number -> {messages, bytes}

  function fail(text) { throw new ErrorCtor(text); }

  function toHost(message) {
    var target = location.origin === "null" ? "*" : location.origin;
    var envelope = {};
    envelope[TAG] = "to-host";
    envelope.message = message;
    postToWindow(envelope, target);
  }

  // ---- script values as the plug-in reads them ------------------------------------------

  function isObject(v) { return (typeof v === "object" && v !== null) || typeof v === "function"; }

  // C++ stream output of a double (six significant digits, %g style).
  function formatDouble(x) {
    if (x !== x) return "NaN";
    if (x === Infinity) return "inf";
    if (x === -Infinity) return "-inf";
    if (x === 0) return (1 / x < 0) ? "-0" : "0";
    var exp = Math.floor(Math.log10(Math.abs(x)));
    var text = x.toPrecision(6);
    // toPrecision may round up into the next decade.
    var e = text.indexOf("e");
    if (e >= 0) exp = parseInt(text.slice(e + 1), 10);
    else if (Math.abs(parseFloat(text)) >= Math.pow(10, exp + 1)) exp += 1;
    if (exp < -4 || exp >= 6) {
      var mant = (x / Math.pow(10, exp)).toPrecision(6);
      if (Math.abs(parseFloat(mant)) >= 10) { exp += 1; mant = (x / Math.pow(10, exp)).toPrecision(6); }
      mant = stripZeros(mant);
      var sign = exp < 0 ? "-" : "+";
      var digits = String(Math.abs(exp));
      if (digits.length < 2) digits = "0" + digits;
      return mant + "e" + sign + digits;
    }
    return stripZeros(Number(text).toFixed(Math.max(0, 5 - exp)));
  }
  function stripZeros(t) {
    if (t.indexOf(".") < 0) return t;
    t = t.replace(/0+$/, "");
    return t.replace(/\.$/, "");
  }
  function isInt32(v) { return typeof v === "number" && (v | 0) === v && !(v === 0 && 1 / v < 0); }

  // getString: every type but an object. undefined if it does not convert.
  function asString(v) {
    if (isObject(v)) return undefined;
    if (v === undefined) return "undefined";
    if (v === null) return "null";
    if (typeof v === "boolean") return v ? "true" : "false";
    if (typeof v === "number") return isInt32(v) ? String(v) : formatDouble(v);
    return String(v);
  }

  // getInt: null 0, booleans 0/1, numbers in the int range (truncated), strings by their
  // leading number (blanks first, then a sign and digits). undefined if it does not convert.
  function asInt(v) {
    if (v === null) return 0;
    if (typeof v === "boolean") return v ? 1 : 0;
    if (typeof v === "number") {
      if (v !== v || v < -2147483648 || v > 2147483647) return undefined;
      return Math.trunc(v) | 0;
    }
    if (typeof v === "string") {
      if (v === "") return 0;
      var m = /^[ \t\n\v\f\r]*([+-]?[0-9]+)/.exec(v);
      if (!m) return undefined;
      var n = parseInt(m[1], 10);
      if (n < -2147483648 || n > 2147483647) return undefined;
      return n;
    }
    return undefined;
  }

  // getBool: everything but undefined.
  function asBool(v) {
    if (v === undefined) return undefined;
    if (v === null) return false;
    if (typeof v === "boolean") return v;
    if (typeof v === "number") return v !== 0;
    if (typeof v === "string") return v !== "";
    return true;
  }

  // ---- bytes between the page and the core -----------------------------------------------
  // A page string goes to the host as text when it is well-formed; with lone surrogates it goes
  // as base64 bytes: U+DC80..U+DCFF become the bytes 0x80..0xFF (what the host sends for bytes
  // that are not UTF-8), other lone surrogates U+FFFD. Bytes from the host decode the other way.

  function hasLoneSurrogate(s) {
    return /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);
  }

  function stringToBytes(s) {
    var out = [];
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
        var d = s.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          i++;
          out.push(0xF0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
          continue;
        }
      }
      if (c >= 0xDC80 && c <= 0xDCFF) { out.push(c - 0xDC00); continue; }
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xC0 | (c >> 6), 0x80 | (c & 63));
      else out.push(0xE0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }

  function bytesToString(bytes) {
    var parts = [];
    var i = 0;
    while (i < bytes.length) {
      var b = bytes[i];
      var n = 0, cp = 0, min = 0;
      if (b < 0x80) { parts.push(b); i++; continue; }
      if ((b & 0xE0) === 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
      else if ((b & 0xF0) === 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
      else if ((b & 0xF8) === 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
      var ok = n > 0 && i + n <= bytes.length;
      for (var k = 1; ok && k < n; k++) {
        if ((bytes[i + k] & 0xC0) !== 0x80) ok = false;
        else cp = (cp << 6) | (bytes[i + k] & 0x3F);
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (!ok) { parts.push(0xDC00 + b); i++; continue; }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        parts.push(0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        parts.push(cp);
      }
      i += n;
    }
    var s = "";
    for (var j = 0; j < parts.length; j += 8192) s += String.fromCharCode.apply(null, parts.slice(j, j + 8192));
    return s;
  }

  function putText(message, key, s) {
    if (!hasLoneSurrogate(s)) { message[key] = s; return; }
    var bytes = stringToBytes(s);
    var bin = "";
    for (var i = 0; i < bytes.length; i += 8192) bin += String.fromCharCode.apply(null, bytes.slice(i, i + 8192));
    message[key + "Bytes"] = btoa(bin);
  }

  function getText(message, key) {
    if (typeof message[key] === "string") return message[key];
    var encoded = message[key + "Bytes"];
    if (typeof encoded !== "string") return "";
    var bin = atob(encoded);
    var bytes = new Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytesToString(bytes);
  }

  // ---- what one request may carry ----------------------------------------------------------
  // The host takes fields of at most 64 KiB of UTF-8 (or that many bytes as base64) beside the
  // message text, and the browser carries at most 64 MiB from the page to the extension in one
  // message. A call beyond either fails here the way the plug-in fails a call it cannot make.
  var SHORT_BYTES = 64 * 1024;
  var MESSAGE_BYTES = 63 * 1024 * 1024;

  // At most SHORT_BYTES of UTF-8 (a lone surrogate counted as three bytes).
  function shortEnough(s) {
    if (s.length > SHORT_BYTES) return false;
    var n = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
    return n <= SHORT_BYTES;
  }

  // The message text as the browser writes it out (escapes and UTF-8), within MESSAGE_BYTES;
  // only a text long enough to come near it is counted.
  function messageFits(request) {
    if (typeof request.jsonBytes === "string") return request.jsonBytes.length <= MESSAGE_BYTES;
    var s = request.json;
    if (s.length <= MESSAGE_BYTES / 6) return true;
    if (s.length > MESSAGE_BYTES) return false;
    var n = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      n += c < 0x20 ? 6 : (c === 0x22 || c === 0x5C) ? 2 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      if (n > MESSAGE_BYTES) return false;
    }
    return true;
  }

  // ---- versions, as the plug-in compares them ---------------------------------------------

  // Dotted (or comma-separated) numbers; null when the text is not one.
  function parseVersion(text) {
    var t = text.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "");
    if (t === "") return [];
    var pieces = t.split(/[.,]/);
    var out = [];
    for (var i = 0; i < pieces.length; i++) {
      if (!/^[0-9]*$/.test(pieces[i])) return null;
      var v = pieces[i] === "" ? 0 : Number(pieces[i]);
      if (v > 4294967295) return null;
      out.push(v);
    }
    return out;
  }
  function versionsMatch(a, b) {
    var n = Math.min(a.length, b.length);
    for (var i = 0; i < n; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  function checkComponents(components, text) {
    var required = [];
    if ((components & 3) !== 0) {
      required = parseVersion(text);
      if (required === null) return false;
    }
    if ((components & 1) !== 0 && !versionsMatch(parseVersion(snapshot.pluginVersion) || [], required)) return false;
    if ((components & 2) !== 0) {
      if (!snapshot.coreInstalled) return false;
      if (!versionsMatch(parseVersion(snapshot.coreVersion) || [], required)) return false;
    }
    return true;
  }

  // ---- the objects ------------------------------------------------------------------------

  function method(target, name, fn) {
    defineProperty(target, name, { value: fn, writable: false, enumerable: false, configurable: true });
  }

  function callPage(fn, args) {
    if (typeof fn !== "function") return;
    try { fn.apply(undefined, args); } catch (e) { /* as the plug-in: logged there, not fatal */ }
  }

  function makeCore() {
    var core = {};
    var state = { link: 0, onMessage: null, onDropped: null };
    function closeLink() {
      if (state.link !== 0) {
        toHost({ op: "disconnect", link: state.link });
        links.delete(state.link);
        untold.delete(state.link);
        state.link = 0;
      }
    }
    method(core, "startup", function (onMessage, onDropped, text1, text2, flag1, flag2) {
      if (arguments.length !== 6) fail("Wrong number of parameters to Core.startup.");
      var t1 = asString(text1);
      if (t1 === undefined) fail("Third parameter to Core.startup is not a string.");
      var t2 = asString(text2);
      if (t2 === undefined) fail("Fourth parameter to Core.startup is not a string.");
      var f1 = asBool(flag1);
      if (f1 === undefined) fail("Fifth parameter to Core.startup is not a boolean.");
      var f2 = asBool(flag2);
      if (f2 === undefined) fail("Sixth parameter to Core.startup is not a boolean.");
      closeLink();
      if (!snapshot.coreStartable) return false;
      if (!shortEnough(t1) || !shortEnough(t2)) return false;
      state.link = nextLink++;
      state.onMessage = onMessage;
      state.onDropped = onDropped;
      links.set(state.link, state);
      var request = { op: "startup", link: state.link, flag1: f1, flag2: f2 };
      putText(request, "text1", t1);
      putText(request, "text2", t2);
      toHost(request);
      return true;
    });
    method(core, "connect", function () {
      if (arguments.length !== 2) fail("Wrong number of parameters to Core.connect.");
      // As in the plug-in: there is no running core to connect to; nothing starts.
      closeLink();
      return true;
    });
    method(core, "disconnect", function () {
      if (arguments.length !== 0) fail("Core.disconnect called with wrong number of parameters (0 expected).");
      closeLink();
      return true;
    });
    method(core, "sendMessage", function (json, className, version) {
      if (arguments.length !== 3) fail("Wrong number of parameters to Core.sendMessage.");
      var j = asString(json);
      if (j === undefined) fail("First parameter to Core.sendMessage is not a string as expected.");
      var c = asString(className);
      if (c === undefined) fail("Second parameter to Core.sendMessage is not a string as expected.");
      var v = asInt(version);
      if (v === undefined || v < 0) fail("Third parameter to Core.sendMessage is not an unsigned integer as expected.");
      // Without a link the plug-in queues it for the next start to discard: the same as not
      // sending it at all.
      if (state.link === 0) return true;
      if (!shortEnough(c)) return false;
      var request = { op: "send", link: state.link, version: v };
      putText(request, "json", j);
      putText(request, "className", c);
      if (!messageFits(request)) return false;
      toHost(request);
      return true;
    });
    return core;
  }

  function request(message, then) {
    var id = nextRequest++;
    message.id = id;
    requests.set(id, then);
    toHost(message);
  }

  function makeDesktop() {
    var desktop = {};
    method(desktop, "getDragDropData", function () { fail("Desktop.getDragDropData is unsupported on this platform."); });
    method(desktop, "doDragAndDrop", function () { fail("Desktop.doDragAndDrop is unsupported on this platform."); });
    method(desktop, "open", function (path, callback) {
      if (arguments.length < 1 || arguments.length > 2) fail("Wrong number of parameters in Desktop.open.");
      var p = asString(path);
      if (p === undefined) fail("Parameter to Desktop.open is not a string.");
      if (arguments.length === 2 && typeof callback !== "function") fail("Second parameter to Desktop.open is not a function.");
      if (!shortEnough(p)) {
        later(function () { callPage(callback, [false, "Failed to launch document: " + p]); }, 0);
        return true;
      }
      var message = { op: "open" };
      putText(message, "path", p);
      request(message, function (answer) {
        if (typeof answer.error === "string") callPage(callback, [false, answer.error]);
        else callPage(callback, [true, null]);
      });
      return true;
    });
    method(desktop, "openDialog", function () {
      fail("Desktop.openDialog is not available in this browser; use openDialogAsync.");
    });
    method(desktop, "saveDialog", function () {
      fail("Desktop.saveDialog is not available in this browser; use saveDialogAsync.");
    });
    method(desktop, "openDialogAsync", function (callback, title) {
      if (arguments.length < 1 || arguments.length > 2) fail("Wrong number of parameters to Desktop.openDialogAsync (takes one to two parameters).");
      var t = "";
      if (arguments.length === 2) {
        t = asString(title);
        if (t === undefined) fail("Second parameter to Desktop.openDialogAsync is not a string.");
      }
      if (!shortEnough(t)) { later(function () { callPage(callback, [null]); }, 0); return true; }
      var message = { op: "openDialog" };
      putText(message, "title", t);
      request(message, function (answer) {
        var value = answer.value;
        if (Array.isArray(value)) value = value.map(function (p) { return typeof p === "string" ? p : getText(p, "path"); });
        callPage(callback, [value === undefined ? null : value]);
      });
      return true;
    });
    method(desktop, "saveDialogAsync", function (callback, saveAll, title, fileName) {
      var n = arguments.length;
      if (n < 1 || n > 4) fail("Wrong number of parameters to Desktop.saveDialogAsync (takes one to four parameters).");
      var all = false, t = "", f = "";
      if (n >= 2) { all = asBool(saveAll); if (all === undefined) fail("Second parameter to Desktop.saveDialogAsync is not a boolean."); }
      if (n >= 3) { t = asString(title); if (t === undefined) fail("Third parameter to Desktop.saveDialogAsync is not a string."); }
      if (n >= 4) { f = asString(fileName); if (f === undefined) fail("Fourth parameter to Desktop.saveDialogAsync is not a string."); }
      if (!shortEnough(t) || !shortEnough(f)) {
        later(function () { callPage(callback, [null]); }, 0);
        return true;
      }
      var message = { op: "saveDialog", saveAll: all };
      putText(message, "title", t);
      putText(message, "fileName", f);
      request(message, function (answer) {
        var value = answer.value;
        if (value !== null && typeof value === "object") value = getText(value, "path");
        callPage(callback, [value === undefined ? null : value]);
      });
      return true;
    });
    return desktop;
  }

  function attachPlugin(element) {
    if (element.__tarselAttached) return;
    defineProperty(element, "__tarselAttached", { value: true });
    method(element, "createModule", function (name) {
      if (arguments.length !== 1) fail("Wrong number of parameters to Plugin.createModule().");
      var n = asString(name);
      if (n === undefined) fail("First parameter to Plugin.CreateModule is not a string.");
      if (n === "Desktop" || n === "Integration") return makeDesktop();
      if (n === "Core") return makeCore();
      fail("No such module: " + n);
    });
    method(element, "getWritableDirectory", function () {
      if (arguments.length !== 0) fail("Wrong number of parameters to Plugin.getWritableDirectory.");
      return snapshot.writableDirectory;
    });
    method(element, "checkVersion", function (components, version) {
      if (arguments.length !== 2) fail("Wrong number of parameters to Plugin.checkVersion.");
      var c = asInt(components);
      if (c === undefined) fail("First parameter to Plugin.checkVersion is not a number.");
      var v = asString(version);
      if (v === undefined) fail("Second parameter to Plugin.checkVersion is not a string.");
      return checkComponents(c, v);
    });
    method(element, "checkInstall", function () { return false; });
    method(element, "installCore", function (callback, version) {
      if (arguments.length < 1 || arguments.length > 2) fail("Wrong number of parameters to Plugin.installCore (takes one to two parameters).");
      var message = { op: "install" };
      if (arguments.length === 2) {
        var v = asString(version);
        if (v === undefined) fail("Second parameter to Plugin.installCore is not a string.");
        if (parseVersion(v) === null) fail("Second parameter to Plugin.installCore is not a valid version number.");
        message.version = v;
      }
      if (installRunning) return false;
      if (message.version !== undefined && !shortEnough(message.version)) {
        later(function () { callPage(callback, [false]); }, 0);
        return true;
      }
      installRunning = true;
      // As the plug-in: the callback's onprogress, read once as the install starts.
      var onprogress = null;
      try {
        if (callback !== null && (typeof callback === "function" || typeof callback === "object") &&
            typeof callback.onprogress === "function") onprogress = callback.onprogress;
      } catch (e) { onprogress = null; }
      request(message, function (answer) {
        installRunning = false;
        progressOf.delete(answer.id);
        if (answer.ok === true || typeof answer.reason !== "string") {
          callPage(callback, [answer.ok === true]);
        } else {
          callPage(callback, [false, answer.reason, getText(answer, "text")]);
        }
      });
      if (onprogress) progressOf.set(message.id, onprogress);
      return true;
    });
    method(element, "getMemoryInfo", function () {
      if (arguments.length !== 0) fail("Wrong number of parameters to Plugin.getMemoryInfo (takes no parameters).");
      return snapshot.memory;
    });
    method(element, "getVersion", function (component) {
      if (arguments.length !== 1) fail("Wrong number of parameters to Plugin.getVersion (takes one parameter).");
      var c = asInt(component);
      if (c === undefined) fail("First parameter to Plugin.getVersion is not a number.");
      if (c === 1) return snapshot.pluginVersion;
      if (c === 2) return snapshot.coreVersion;
      fail("Bad component number in Plugin.getVersion.");
    });
  }

  // ---- readiness and the host's messages --------------------------------------------------

  function pluginElements() {
    return document.querySelectorAll('embed[type="' + MIME + '"]');
  }

  function attachAll() {
    var found = pluginElements();
    for (var i = 0; i < found.length; i++) attachPlugin(found[i]);
    // As the plug-in marks the window once an instance runs: a snapshot and an element.
    if (found.length > 0 && window._plumo_plugin_ready !== 1) window._plumo_plugin_ready = 1;
  }

  function took(link, message) {
    var t = untold.get(link);
    if (t === undefined) { t = { messages: 0, bytes: 0 }; untold.set(link, t); }
    t.messages += 1;
    t.bytes += (message.json || message.jsonBytes || "").length +
               (message.className || message.classNameBytes || "").length;
    if (t.messages >= TAKEN_MESSAGES || t.bytes >= TAKEN_BYTES) {
      untold.delete(link);
      toHost({ op: "taken", link: link, count: t.messages });
    }
  }

  // The host could not be reached before the page was ready: the page learns why from
  // window._plumo_plugin_error and a "plumo-plugin-error" event (docs/page-api.md). A reason
  // the background gives replaces the bare end of the port that follows it.
  var failure = null;
  function reportUnavailable(message) {
    if (snapshot !== null) return;
    var given = typeof message.reason === "string";
    if (failure !== null && (failure.given || !given)) return;
    var detail = freeze({ reason: given ? message.reason : "host-failed",
                          message: typeof message.message === "string" ? message.message : "" });
    failure = { given: given };
    window._plumo_plugin_error = detail;
    dispatch(new EventCtor("plumo-plugin-error", { detail: detail }));
  }

  function fromHost(message) {
    switch (message.op) {
      case "snapshot":
        var first = snapshot === null;
        snapshot = message;
        if (first) {
          attachAll();
          new MutationObserver(attachAll).observe(document, { childList: true, subtree: true });
        }
        break;
      case "message": {
        var link = links.get(message.link);
        if (link && link.link === message.link) {
          took(message.link, message);
          callPage(link.onMessage, [getText(message, "json"), getText(message, "className"), message.version | 0]);
        }
        break;
      }
      case "dropped": {
        var dropped = links.get(message.link);
        if (dropped && dropped.link === message.link) callPage(dropped.onDropped, []);
        break;
      }
      case "hostGone": {
        reportUnavailable(message);
        var gone = Array.from(links.values());
        links.clear();
        for (var g = 0; g < gone.length; g++) { gone[g].link = 0; callPage(gone[g].onDropped, []); }
        break;
      }
      case "progress": {
        var onprogress = progressOf.get(message.id);
        if (onprogress) callPage(onprogress, [message.phase, message.done, message.total]);
        break;
      }
      case "result":
      case "installed": {
        var then = requests.get(message.id);
        if (then) { requests.delete(message.id); then(message); }
        break;
      }
    }
  }

  listen("message", function (event) {
    if (event.source !== window || !event.data || event.data[TAG] !== "to-page") return;
    fromHost(event.data.message);
  });
})();
