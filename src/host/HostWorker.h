// A blocking request of the page (a dialog, opening a document, an install) run off the host's
// loop: a detached thread runs the job and posts its answer back through the posting
// facility, so the loop keeps serving the page's links meanwhile.
//
//   HostWorker::start(session, "Dialog", [] { return answer; }, [session](json a) { ... });
//
// Threads: start on the loop's thread; the job runs on the worker, the delivery on the loop's
// thread (never after the instance is gone: the facility cancels it).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "MainThreadPoster.h"

namespace host_worker {

using Job = std::function<nlohmann::json()>;
using Delivery = std::function<void(const nlohmann::json&)>;

// False when the thread could not be started (the job did not run).
[[nodiscard]] bool start(MainThreadPoster::Instance instance, const std::string& name, Job job,
                         Delivery delivery);
// Workers started and not finished.
int running();

}  // namespace host_worker
