/*
 * Starts POSIX threads with a chosen stack size and ties each to one owning object. start() passes
 * the body and name in a heap record to run(), which frees it when the body returns. started_
 * marks the one object that still has to join, so moves hand it over.
 */
#include "base/sized_thread.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/process.hpp"

namespace base {
namespace {

struct Start {
  std::function<void()> body;
  std::string name;
};

void* run(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  if (!start->name.empty()) process::name_current_thread(start->name);
  start->body();
  return nullptr;
}

}  // namespace

SizedThread SizedThread::start(std::size_t stack_bytes, std::string_view name,
                               std::function<void()> body) {
  auto start = std::make_unique<Start>();
  start->body = std::move(body);
  start->name = std::string(name);
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) {
    throw std::system_error(code, std::generic_category(), "pthread_attr_init");
  }
  int code = stack_bytes == 0 ? 0 : pthread_attr_setstacksize(&attributes, stack_bytes);
  SizedThread thread;
  // A refused stack size skips the creation, and either failure is thrown only after the
  // attributes are destroyed.
  if (code == 0) code = pthread_create(&thread.thread_, &attributes, run, start.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_create");
  // Released only after success: on a throw the unique_ptr still frees the record, while here the
  // new thread may already have deleted it.
  start.release();  // the thread owns it now
  thread.started_ = true;
  return thread;
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, since overwriting thread_ would leave it unjoinable.
    if (started_) join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

SizedThread::~SizedThread() {
  if (started_) join();
}

void SizedThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace base
