// Marks that state which mutex guards a member and which mutex a function expects held.
// They are read by people first; Clang's -Wthread-safety checks them where it is used, and
// GCC ignores them. A mark names the mutex as an expression of the class, for example
// `KOV_GUARDED_BY(mu_)` beside a member and `KOV_REQUIRES(mu_)` after a function's
// parameter list.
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
// The function takes the mutex itself: the caller must not hold it.
#define KOV_EXCLUDES(...) KOV_LOCKMARK(locks_excluded(__VA_ARGS__))
