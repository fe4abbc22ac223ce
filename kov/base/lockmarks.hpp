// Marks that state which mutex guards a member and which mutex a function expects held.
// They are read by people first; Clang's -Wthread-safety checks them (scripts/check-locks
// runs it over the whole tree), and GCC ignores them. A mark names the mutex as an
// expression of the class, for example `KOV_GUARDED_BY(mu_)` beside a member and
// `KOV_REQUIRES(mu_)` after a function's parameter list. The mutex must be a type the
// analysis knows as a capability: kov::Mutex or kov::SharedMutex (kov/base/mutex.hpp). A
// mutex that a function hands out (a never-destroyed static) is named by the call, for
// example `KOV_REQUIRES(roster_mutex())`.
#pragma once

#if defined(__clang__)
#define KOV_LOCKMARK(x) __attribute__((x))
#else
#define KOV_LOCKMARK(x)
#endif

// The member is read and written only with the mutex held.
#define KOV_GUARDED_BY(mu) KOV_LOCKMARK(guarded_by(mu))
// What the pointer member points to is read and written only with the mutex held.
#define KOV_PT_GUARDED_BY(mu) KOV_LOCKMARK(pt_guarded_by(mu))
// The function is called with the mutex held, and returns with it still held.
#define KOV_REQUIRES(...) KOV_LOCKMARK(requires_capability(__VA_ARGS__))
// The same with the mutex held at least shared (a SharedMutex's readers).
#define KOV_REQUIRES_SHARED(...) KOV_LOCKMARK(requires_shared_capability(__VA_ARGS__))
// The function takes the mutex itself: the caller must not hold it.
#define KOV_EXCLUDES(...) KOV_LOCKMARK(locks_excluded(__VA_ARGS__))
// Lock order, beside a mutex member or a global mutex: a thread that holds both takes
// this mutex only after (KOV_ACQUIRED_AFTER) or only before (KOV_ACQUIRED_BEFORE) the ones
// named. The order is one of declarations, not of objects: a member of another class is
// named by its qualified name (`KOV_ACQUIRED_BEFORE(Budget::mu_)`, which must be
// accessible there), and the order then holds for every object of both classes. Clang
// checks these under -Wthread-safety-beta, which scripts/check-locks passes.
#define KOV_ACQUIRED_BEFORE(...) KOV_LOCKMARK(acquired_before(__VA_ARGS__))
#define KOV_ACQUIRED_AFTER(...) KOV_LOCKMARK(acquired_after(__VA_ARGS__))

// For the lock types themselves (kov/base/mutex.hpp).
// The type is a mutex.
#define KOV_CAPABILITY(name) KOV_LOCKMARK(capability(name))
// The type holds a mutex for as long as it lives (a scoped lock).
#define KOV_SCOPED_CAPABILITY KOV_LOCKMARK(scoped_lockable)
// The function returns with the mutex held (no argument: the object itself).
#define KOV_ACQUIRE(...) KOV_LOCKMARK(acquire_capability(__VA_ARGS__))
// The function returns with the mutex held shared.
#define KOV_ACQUIRE_SHARED(...) KOV_LOCKMARK(acquire_shared_capability(__VA_ARGS__))
// The function returns with the mutex free (for a scoped lock: whichever way it held it).
#define KOV_RELEASE(...) KOV_LOCKMARK(release_capability(__VA_ARGS__))
// The function returns with the shared hold of the mutex given up.
#define KOV_RELEASE_SHARED(...) KOV_LOCKMARK(release_shared_capability(__VA_ARGS__))
// The function holds the mutex on return when it returns `result`.
#define KOV_TRY_ACQUIRE(...) KOV_LOCKMARK(try_acquire_capability(__VA_ARGS__))
// The function holds the mutex shared on return when it returns `result`.
#define KOV_TRY_ACQUIRE_SHARED(...) KOV_LOCKMARK(try_acquire_shared_capability(__VA_ARGS__))
// The function returns only when the calling thread holds the mutex.
#define KOV_ASSERT_CAPABILITY(x) KOV_LOCKMARK(assert_capability(x))
// The function returns a reference to the mutex named.
#define KOV_RETURN_CAPABILITY(x) KOV_LOCKMARK(lock_returned(x))
// The analysis is not applied to the function: every use says why it cannot follow it.
#define KOV_NO_LOCK_ANALYSIS KOV_LOCKMARK(no_thread_safety_analysis)
