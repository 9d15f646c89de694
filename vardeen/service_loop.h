// The frame every network service (DHCP, TFTP, NBD) runs on: a stop flag, a
// status text, named loop threads that run a turn again and again until
// stop, and one-shot task threads (a transfer, a client) counted against a
// maximum. A service owns one ServiceLoop, binds its sockets in its start(),
// hands each socket to a loop and lets stop() end everything.
//
// Turns and tasks wait on their sockets at most TURN_WAIT at a time and then
// return (a turn) or look at stopping() (a task), so stop() returns within
// about TURN_WAIT. Nothing that a turn or a task throws leaves its thread:
// it is caught there and logged under the service's source tag.
//
// Thread safety: status(), set_status(), stopping(), wait_stop(), tasks()
// and start_task() may be called from any thread at any time. start_loop()
// and stop() may be called from any thread that is not one of this loop's
// own (see each); several callers are served one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardeen {

// The longest one wait of a turn or a task on its socket: the stop flag is
// looked at between waits, so stop() returns within about this.
inline constexpr std::chrono::milliseconds TURN_WAIT{1000};

// Pause after a turn that failed, cut short by stop(): a failure that comes
// back at once on every turn (a socket gone bad) must not spin a core.
inline constexpr std::chrono::milliseconds FAILURE_PAUSE{200};

// Longest thread name the platform keeps (Linux: 15 bytes before the NUL);
// longer names are cut to it.
inline constexpr size_t THREAD_NAME_MAX = 15;

// Status text of a service before its first start and after stop().
inline constexpr std::string_view STATUS_STOPPED = "stoppet";

class ServiceLoop {
 public:
  // `source` is the log tag of the service ("DHCP", "TFTP", "NBD");
  // `max_tasks` the most task threads that may run at once (0: none). Starts
  // nothing. The status is STATUS_STOPPED.
  ServiceLoop(std::string source, size_t max_tasks);
  // Calls stop(). Must not run on one of this loop's own threads (the
  // process would abort on a thread that cannot be joined).
  ~ServiceLoop();
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // The status text shown by the management API, replaced as a whole.
  std::string status() const;
  void set_status(std::string text);

  // True from the moment stop() is called until it has joined every thread.
  bool stopping() const { return stop_.load(); }
  // Waits until stop is asked for or `d` has passed; true when stopping.
  bool wait_stop(std::chrono::milliseconds d) const;

  // Starts a thread named `name` ("dhcp67") that calls `turn()` again and
  // again until stop. One turn should do one wait of at most TURN_WAIT and
  // handle what came. A turn that throws (anything) is logged under the
  // source tag as "uventet fejl i {name}: {message}", and the loop goes on
  // after FAILURE_PAUSE; the same message is logged again only after a turn
  // has succeeded in between. `turn` may own what it uses (a Socket): it is
  // destroyed on the loop's thread when the loop ends, so stop() also frees
  // its port. May be called again after stop() to start anew; a stop that
  // one of the loop's own threads asked for is finished first (as stop()).
  // Throws Error when the thread cannot be started ("kan ikke starte tråden
  // {name}: ..."), std::logic_error when called from one of this loop's own
  // threads; `turn` is dropped then.
  template <class Turn>
  void start_loop(std::string name, Turn&& turn) {
    start_loop_work(std::move(name), std::make_unique<WorkOf<std::decay_t<Turn>>>(std::forward<Turn>(turn)));
  }

  // Starts a thread named `name` that calls `task()` once; the task may own
  // what it uses (an accepted connection, a transfer socket), which is
  // destroyed on its thread when it ends. A long task waits at most
  // TURN_WAIT at a time and ends when stopping() turns true; stop() waits
  // for it. A task that throws is logged like a turn and simply ends.
  // Answers false, and neither starts nor calls `task`, when `max_tasks`
  // tasks are running, while stopping, or when no thread can be started
  // (that last is logged). Never throws.
  template <class Task>
  bool start_task(std::string name, Task&& task) noexcept {
    std::unique_ptr<Work> work;
    try {
      work = std::make_unique<WorkOf<std::decay_t<Task>>>(std::forward<Task>(task));
    } catch (...) {
      return false;
    }
    return start_task_work(std::move(name), std::move(work));
  }

  // Task threads running now (ended ones are not counted).
  size_t tasks() const;

  // Sets the stop flag, joins every loop thread and then every task thread,
  // clears the flag and sets the status STATUS_STOPPED. Returns once the
  // threads have ended: within about TURN_WAIT when turns and tasks keep to
  // it. Safe to call twice and when nothing was started. Called from one of
  // this loop's own threads, it only sets the stop flag and returns at once
  // (a thread cannot join itself): the threads end by themselves, and the
  // next stop() or start_loop() from another thread joins them. Never
  // throws.
  void stop() noexcept;

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct WorkOf final : Work {
    explicit WorkOf(F&& fn) : f(std::move(fn)) {}
    explicit WorkOf(const F& fn) : f(fn) {}
    void run() override { f(); }
    F f;
  };
  struct TaskThread {
    std::thread thread;
    bool done = false;  // under mu_; set when the task has ended
  };

  void start_loop_work(std::string name, std::unique_ptr<Work> turn);
  bool start_task_work(std::string name, std::unique_ptr<Work> task) noexcept;
  void run_loop(const std::string& name, Work& turn) noexcept;
  void run_task(const std::string& name, std::unique_ptr<Work> task,
                std::list<TaskThread>::iterator me) noexcept;
  void enter_thread(const std::string& name) noexcept;
  void report(const std::string& name, const std::string& failure) noexcept;
  void request_stop() noexcept;
  void finish_stop() noexcept;  // under lifecycle_

  const std::string source_;
  const size_t max_tasks_;

  // Held by stop() and start_loop() for their whole run, so a start never
  // overlaps a stop.
  std::mutex lifecycle_;
  std::vector<std::thread> loops_;  // under lifecycle_

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  std::atomic<bool> stop_{false};  // written under mu_, read anywhere
  std::list<TaskThread> tasks_;    // under mu_

  mutable std::mutex status_mu_;
  std::string status_{STATUS_STOPPED};  // under status_mu_
};

}  // namespace vardeen
