// The one way back to the main thread: any thread posts a task for an instance; the main
// thread runs it later, in posting order.
//
//   MainThreadPoster::post(instance, [message] { ... runs on the main thread ... });
//   MainThreadPoster::instanceGone(npp);  // main thread, as the browser destroys the instance
//
// An object whose tasks must not outlive it posts through its TaskOwner (below), which cancels
// them when the object goes.
//
// Lifetime rules (every user relies on these and nothing else):
// - A task runs at most once, on the main thread, and is destroyed on the main thread after it
//   ran or when it is cancelled. If post fails (out of memory) the task is destroyed on the
//   posting thread. A task therefore owns nothing that only the main thread may release (no
//   script values): it holds shared data and reaches main-thread objects through what the
//   main thread keeps alive, or through a TaskOwner where that object can go first.
// - instanceGone(instance) first tells every observer (they stop their workers, so nothing
//   more is posted for the instance), then cancels every task still pending for it. A task
//   posted for the instance after that is run normally if the backend still delivers it (a
//   browser drops calls for a destroyed instance; the task then stays pending, reachable, and
//   is freed at the next instanceGone of that handle or never).
// - What the backend hands back carries only a sequence number: a call the backend delivers
//   after its task was cancelled finds nothing and does nothing.
// - Observers are added and removed on the main thread and must outlive their registration.
//
// The backend decides how "later, on the main thread" happens: the browser's
// NPN_PluginThreadAsyncCall by default, or MainLoopBackend for a program with a loop of its own
// (plumo-host's HostLoop is one).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include <boost/shared_ptr.hpp>

class MainThreadPoster {
 public:
  using Instance = const void*;  // an NPP for the plug-in; any stable key otherwise
  using Task = std::function<void()>;

  class Backend {
   public:
    virtual ~Backend() = default;
    // Any thread: call run(data) once on the main thread, later; or never (then the task stays
    // pending until its instance is gone).
    virtual void schedule(Instance instance, void (*run)(void*), void* data) = 0;
  };

  class InstanceObserver {
   public:
    virtual ~InstanceObserver() = default;
    // Main thread, as the instance goes: stop whatever would still post for it or call it.
    virtual void instanceGone(Instance instance) = 0;
  };

  // Any thread. False (the task destroyed here) only when it could not be queued.
  [[nodiscard]] static bool post(Instance instance, Task task);
  // Main thread: observers, then cancellation of the instance's pending tasks.
  static void instanceGone(Instance instance);
  static void addObserver(InstanceObserver* observer);
  static void removeObserver(InstanceObserver* observer);

  // A per-object handle: tasks posted through it run only while it has not been cancelled, and
  // destroying it cancels, so a task may reach the object that owns the handle. A cancelled
  // task that the backend still delivers runs its `skipped` part instead (if any). A task that
  // is running when a page call ends its owner asks its token whether the owner is still there.
  //
  //   MainThreadPoster::TaskOwner tasks_;                  // a member: goes with its object
  //   (void)tasks_.post(instance, [this] { deliver(); });  // any thread
  //
  // post from any thread, cancel and the destructor on the main thread; cancelled() anywhere.
  class TaskOwner {
   public:
    // Shared with the tasks: whether the owner was cancelled. Any thread.
    class Token {
     public:
      bool cancelled() const;

     private:
      friend class TaskOwner;
      boost::shared_ptr<std::atomic<bool>> cancelled_;
    };

    TaskOwner();
    ~TaskOwner();  // cancels
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;

    // As MainThreadPoster::post, for instance; task runs unless this owner is cancelled first,
    // in which case skipped runs in its place.
    [[nodiscard]] bool post(Instance instance, Task task, Task skipped = Task()) const;
    void cancel();
    Token token() const { return token_; }

   private:
    Token token_;
  };

  // Tasks posted and neither run nor cancelled (tests).
  static size_t pendingCount();
  // The backend from here on (null: the browser's). Set before the first post, at start-up.
  static void setBackend(Backend* backend);
};
