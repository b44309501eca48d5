// The little of a browser that the plug-in's installer needs inside plumo-host: the install
// thread keeps the page's callback as a script value, calls it on the main thread, and posts
// with NPN_PluginThreadAsyncCall. The host installs a browser-function table that supports
// exactly that: object references, calling a function object, memory, and posting to the
// host's loop. The "function" is a host object that hands the call's arguments to C++.
//
//   host_script::install(loop);
//   JsValue callback = host_script::function([](const std::vector<JsValue>& args) { ... });
//
// Threads: install once at start-up, before any worker starts; functions are made, called and
// released on the loop's thread.
#pragma once

#include <functional>
#include <vector>

#include "HostLoop.h"
#include "JsValue.h"

namespace host_script {

using Function = std::function<void(const std::vector<JsValue>& args)>;

void install(HostLoop& loop);
// A function value for the plug-in's code to keep and call; its instance is the host's one.
JsValue function(Function body);
// The instance handle the host's script values carry.
NPP instance();

}  // namespace host_script
