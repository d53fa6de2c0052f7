#include "vorn/large_stack.h"

#include <pthread.h>

namespace vorn {

namespace {

struct Job {
  const std::function<runtime::Outcome()>* fn;
  runtime::Outcome out;
};

void* runJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  job->out = (*job->fn)();
  return nullptr;
}

}  // namespace

runtime::Outcome RunOnLargeStack(const std::function<runtime::Outcome()>& fn) {
  Job job{&fn, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fn();
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kScriptStackBytes) == 0 &&
                 pthread_create(&thread, &attr, runJob, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fn();
  pthread_join(thread, nullptr);
  return std::move(job.out);
}

}  // namespace vorn
