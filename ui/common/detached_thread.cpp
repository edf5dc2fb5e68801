/*
 * Hands a callable to a new pthread through a heap copy: the starter allocates it and passes the
 * raw pointer to run_body, which takes ownership and frees it once the body is done. The
 * attributes carry the detached state and the stack size.
 */
#include "ui/common/detached_thread.hpp"

#include <pthread.h>

#include <memory>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

extern "C" void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() {
    if (int rc = ::pthread_attr_init(&attr_); rc != 0) throw os_error(rc);
  }
  ~ThreadAttributes() { ::pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

void start_detached_thread(std::function<void()> body, std::size_t stack_bytes) {
  ThreadAttributes attr;
  ::pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED);
  if (int rc = ::pthread_attr_setstacksize(attr.get(), stack_bytes); rc != 0) throw os_error(rc);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, attr.get(), run_body, owned.get()); rc != 0) {
    throw os_error(rc);
  }
  // From here the thread owns the body. Releasing before pthread_create has succeeded would leak
  // it on the throw above.
  owned.release();
}

}  // namespace lumivane
