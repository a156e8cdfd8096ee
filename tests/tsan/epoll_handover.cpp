// Linked into the test programs of the ThreadSanitizer build only.
//
// A parked connection passes from one worker to another through the kernel:
// the parking worker's epoll_ctl happens before the epoll_wait that hands
// the connection's pointer to the next worker. ThreadSanitizer's own
// epoll_ctl interceptor (in GCC 12's libtsan) orders nothing for
// EPOLL_CTL_MOD and reads its descriptor bookkeeping after any release the
// program does, so every hand-over shows as a race between the parking
// worker's last touch (the descriptor it passes to epoll_ctl) and the taking
// worker's close. These two definitions take the place of the library's and
// tell ThreadSanitizer exactly what the kernel guarantees, per event pointer:
// epoll_ctl releases the pointer it registers, epoll_wait acquires each
// pointer it returns. Nothing else is hidden: every other access is checked.
#include <sanitizer/tsan_interface.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (event != nullptr && event->data.ptr != nullptr) __tsan_release(event->data.ptr);
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

extern "C" int epoll_wait(int epfd, struct epoll_event* events, int max_events, int timeout) {
  const long ready = ::syscall(SYS_epoll_wait, epfd, events, max_events, timeout);
  for (long i = 0; i < ready; ++i) {
    if (events[i].data.ptr != nullptr) __tsan_acquire(events[i].data.ptr);
  }
  return static_cast<int>(ready);
}
