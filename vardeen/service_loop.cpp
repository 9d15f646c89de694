#include "service_loop.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "errors.h"
#include "log.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace vardeen {

namespace {

// The loop whose thread this is, so stop() can tell a call from inside.
thread_local const ServiceLoop* current_loop = nullptr;

void set_thread_name(const std::string& name) noexcept {
  std::string cut = name.substr(0, THREAD_NAME_MAX);
#if defined(__linux__)
  pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#else
  (void)cut;
#endif
}

// Runs one turn or task; false with `failure` set when it threw.
template <class F>
bool run_guarded(F&& call, std::string& failure) noexcept {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    try {
      failure = e.what();
    } catch (...) {
      failure.clear();
    }
  } catch (...) {
    failure = "ukendt fejl";  // fits the small-string buffer, so it cannot throw
  }
  return false;
}

}  // namespace

ServiceLoop::ServiceLoop(std::string source, size_t max_tasks)
    : source_(std::move(source)), max_tasks_(max_tasks) {}

ServiceLoop::~ServiceLoop() { stop(); }

std::string ServiceLoop::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void ServiceLoop::set_status(std::string text) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(text);
}

bool ServiceLoop::wait_stop(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

size_t ServiceLoop::tasks() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done) ++n;
  return n;
}

void ServiceLoop::start_loop_work(std::string name, std::unique_ptr<Work> turn) {
  // Joining from inside would wait for the caller itself.
  if (current_loop == this) throw std::logic_error("start_loop fra en af løkkens egne tråde");
  std::lock_guard life(lifecycle_);
  if (stop_.load()) finish_stop();
  try {
    loops_.emplace_back([this, name, turn = std::move(turn)]() mutable noexcept {
      run_loop(name, *turn);
      turn.reset();
    });
  } catch (const std::system_error& e) {
    throw Error("kan ikke starte tråden " + name + ": " + e.what());
  }
}

bool ServiceLoop::start_task_work(std::string name, std::unique_ptr<Work> task) noexcept {
  std::list<TaskThread> ended;
  bool started = false;
  std::string failure;
  {
    std::lock_guard lock(mu_);
    // Reap the tasks that have ended, so the list stays as short as the
    // limit; they are joined below, outside the lock.
    size_t running = 0;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done)
        ended.splice(ended.end(), tasks_, it);
      else
        ++running;
      it = next;
    }
    if (!stop_.load() && running < max_tasks_) {
      try {
        auto me = tasks_.emplace(tasks_.end());
        try {
          me->thread = std::thread([this, name, me, task = std::move(task)]() mutable noexcept {
            run_task(name, std::move(task), me);
          });
          started = true;
        } catch (...) {
          tasks_.erase(me);
          throw;
        }
      } catch (const std::exception& e) {
        try {
          failure = e.what();
        } catch (...) {
        }
        if (failure.empty()) failure = "ukendt fejl";
      }
    }
  }
  for (auto& t : ended)
    if (t.thread.joinable()) t.thread.join();
  if (!failure.empty()) {
    try {
      log(source_, "kan ikke starte tråden " + name + ": " + failure);
    } catch (...) {
    }
  }
  return started;
}

void ServiceLoop::enter_thread(const std::string& name) noexcept {
  current_loop = this;
  set_thread_name(name);
}

void ServiceLoop::run_loop(const std::string& name, Work& turn) noexcept {
  enter_thread(name);
  std::string failure, last_failure;
  bool last_failed = false;
  while (!stop_.load()) {
    if (run_guarded([&] { turn.run(); }, failure)) {
      last_failed = false;
      continue;
    }
    if (!last_failed || failure != last_failure) report(name, failure);
    last_failed = true;
    last_failure.swap(failure);
    wait_stop(FAILURE_PAUSE);
  }
}

void ServiceLoop::run_task(const std::string& name, std::unique_ptr<Work> task,
                           std::list<TaskThread>::iterator me) noexcept {
  enter_thread(name);
  std::string failure;
  if (!run_guarded([&] { task->run(); }, failure)) report(name, failure);
  // What the task owns (its socket, its file) goes before it counts as ended.
  task.reset();
  std::lock_guard lock(mu_);
  me->done = true;
}

void ServiceLoop::report(const std::string& name, const std::string& failure) noexcept {
  try {
    log(source_, "uventet fejl i " + name + ": " + failure);
  } catch (...) {
    // Nothing is left to tell: the log itself failed.
  }
}

void ServiceLoop::request_stop() noexcept {
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
}

void ServiceLoop::stop() noexcept {
  if (current_loop == this) {
    request_stop();
    return;
  }
  std::lock_guard life(lifecycle_);
  finish_stop();
}

void ServiceLoop::finish_stop() noexcept {
  request_stop();
  // Loops first: once they have ended, no new task can be started by them.
  for (auto& t : loops_)
    if (t.joinable()) t.join();
  loops_.clear();
  std::list<TaskThread> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
  {
    std::lock_guard lock(mu_);
    stop_.store(false);
  }
  try {
    set_status(std::string(STATUS_STOPPED));
  } catch (...) {
  }
}

}  // namespace vardeen
