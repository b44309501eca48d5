#include "HostWorker.h"

#include <new>
#include <utility>

#include "Log.h"
#include "Thread_posix.h"

namespace host_worker {

namespace {

std::atomic<int> runningCount{0};

class Worker : public Thread_posix {
 public:
  Worker(MainThreadPoster::Instance instance, const std::string& name, Job job, Delivery delivery)
      : Thread_posix(name, true),
        instance_(instance),
        job_(std::move(job)),
        delivery_(std::move(delivery)) {}

  void run() override {
    const nlohmann::json answer = job_();
    Delivery delivery = std::move(delivery_);
    if (!MainThreadPoster::post(instance_, [delivery, answer] { delivery(answer); })) {
      DLOG("Unable to post the answer of %s.", getName().c_str());
    }
    // Lowered only after the post, so a worker whose answer is still to be posted shows in
    // running().
    --runningCount;
  }

 private:
  MainThreadPoster::Instance instance_;
  Job job_;
  Delivery delivery_;
};

}  // namespace

bool start(MainThreadPoster::Instance instance, const std::string& name, Job job,
           Delivery delivery) {
  Worker* worker = new (std::nothrow) Worker(instance, name, std::move(job), std::move(delivery));
  if (worker == nullptr) return false;
  ++runningCount;
  if (!worker->start()) {
    --runningCount;
    DLOG("Unable to start thread %s.", name.c_str());
    delete worker;  // no system thread was made: nothing runs it or frees it
    return false;
  }
  return true;
}

int running() { return runningCount.load(); }

}  // namespace host_worker
