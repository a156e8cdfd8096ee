// Clang's thread-safety attributes, written as macros so that they vanish
// for other compilers. Clang checks them under -Wthread-safety (the preset
// "thread-safety"): a member GUARDED_BY a mutex may only be touched with that
// mutex held, a function that REQUIRES one may only be called with it held,
// one that EXCLUDES it only without. g++ builds ignore them.
//
// std::mutex of libstdc++ carries no attributes, so the annotated code locks
// base::Mutex (base/mutex.h), which does.
#pragma once

#if defined(__clang__)
#define NOTESD_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define NOTESD_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks (a "capability" in Clang's terms).
#define CAPABILITY(name) NOTESD_THREAD_ATTRIBUTE(capability(name))
// On a class: an object that holds a lock for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY NOTESD_THREAD_ATTRIBUTE(scoped_lockable)

// On a data member: only read or written with the lock held.
#define GUARDED_BY(x) NOTESD_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer member: what it points to is only touched with the lock held.
#define PT_GUARDED_BY(x) NOTESD_THREAD_ATTRIBUTE(pt_guarded_by(x))

// On a function: the caller must hold the locks; must not hold them.
#define REQUIRES(...) NOTESD_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NOTESD_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes the locks (held on return); it lets them go.
#define ACQUIRE(...) NOTESD_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NOTESD_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

// On a function: it returns a reference to this lock.
#define RETURN_CAPABILITY(x) NOTESD_THREAD_ATTRIBUTE(lock_returned(x))

// On a function: not checked. Each use says why the checker cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS NOTESD_THREAD_ATTRIBUTE(no_thread_safety_analysis)
