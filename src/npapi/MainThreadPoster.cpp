#include "MainThreadPoster.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "Mutex_posix.h"
#include "npn.h"

namespace {

class BrowserBackend : public MainThreadPoster::Backend {
 public:
  void schedule(MainThreadPoster::Instance instance, void (*run)(void*), void* data) override {
    NPN_PluginThreadAsyncCall(static_cast<NPP>(const_cast<void*>(instance)), run, data);
  }
};

struct Pending {
  MainThreadPoster::Instance instance;
  MainThreadPoster::Task task;
};

// Never destroyed: a worker may post during static destruction, and tasks a browser never
// delivers stay reachable here rather than counted as leaks.
struct Registry {
  Mutex_posix lock;
  std::map<uint64_t, Pending> pending GUARDED_BY(lock);  // by sequence number
  uint64_t next GUARDED_BY(lock) = 1;
  MainThreadPoster::Backend* backend GUARDED_BY(lock) = nullptr;
  std::vector<MainThreadPoster::InstanceObserver*> observers;  // main thread only
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

MainThreadPoster::Backend& backendOf(Registry& r) REQUIRES(r.lock) {
  static BrowserBackend browser;
  return r.backend != nullptr ? *r.backend : browser;
}

// Main thread, from the backend.
void runPosted(void* data) {
  const uint64_t id = reinterpret_cast<uintptr_t>(data);
  Registry& r = registry();
  MainThreadPoster::Task task;
  {
    Synchronized guard(r.lock);
    const auto it = r.pending.find(id);
    if (it == r.pending.end()) {
      return;  // cancelled with its instance
    }
    task = std::move(it->second.task);
    r.pending.erase(it);
  }
  task();
}

}  // namespace

bool MainThreadPoster::post(Instance instance, Task task) {
  Registry& r = registry();
  uint64_t id = 0;
  Backend* backend = nullptr;
  {
    Synchronized guard(r.lock);
    id = r.next++;
    try {
      r.pending.emplace(id, Pending{instance, std::move(task)});
    } catch (const std::bad_alloc&) {
      return false;
    }
    backend = &backendOf(r);
  }
  // Outside the lock: a backend may run the call at once (a loop on this very thread).
  backend->schedule(instance, &runPosted, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  return true;
}

void MainThreadPoster::instanceGone(Instance instance) {
  Registry& r = registry();
  // A copy: an observer may remove itself.
  const std::vector<InstanceObserver*> observers = r.observers;
  for (InstanceObserver* observer : observers) {
    observer->instanceGone(instance);
  }
  std::vector<Task> cancelled;
  {
    Synchronized guard(r.lock);
    for (auto it = r.pending.begin(); it != r.pending.end();) {
      if (it->second.instance == instance) {
        cancelled.push_back(std::move(it->second.task));
        it = r.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, on the main thread, outside the lock: a task's last reference may be the
  // one that frees a thread object, which may post.
}

bool MainThreadPoster::TaskOwner::Token::cancelled() const { return cancelled_->load(); }

MainThreadPoster::TaskOwner::TaskOwner() { token_.cancelled_.reset(new std::atomic<bool>(false)); }

MainThreadPoster::TaskOwner::~TaskOwner() { cancel(); }

void MainThreadPoster::TaskOwner::cancel() { token_.cancelled_->store(true); }

bool MainThreadPoster::TaskOwner::post(Instance instance, Task task, Task skipped) const {
  const Token token = token_;
  Task guarded;
  try {
    guarded = [token, task = std::move(task), skipped = std::move(skipped)] {
      if (!token.cancelled()) {
        task();
      } else if (skipped) {
        skipped();
      }
    };
  } catch (const std::bad_alloc&) {
    return false;
  }
  return MainThreadPoster::post(instance, std::move(guarded));
}

void MainThreadPoster::addObserver(InstanceObserver* observer) {
  registry().observers.push_back(observer);
}

void MainThreadPoster::removeObserver(InstanceObserver* observer) {
  auto& observers = registry().observers;
  observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

size_t MainThreadPoster::pendingCount() {
  Registry& r = registry();
  Synchronized guard(r.lock);
  return r.pending.size();
}

void MainThreadPoster::setBackend(Backend* backend) {
  Registry& r = registry();
  Synchronized guard(r.lock);
  r.backend = backend;
}
