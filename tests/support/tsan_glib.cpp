// SPDX-License-Identifier: GPL-3.0-or-later
// Built into the display layer's tests under ThreadSanitizer only (AITL_TSAN).
//
// libddcutil hands its data from thread to thread under glib's locks, and glib implements them with futex
// calls of its own, which ThreadSanitizer cannot see; neither library is built for it. Unseen, every such
// hand-off reads as a data race, also inside the library calls our monitor threads make. So the
// executable defines glib's lock functions itself (the dynamic linker binds libddcutil's calls to them),
// calls glib's own, and tells ThreadSanitizer what each one does: a lock acquires what the last unlock of
// the same lock released. A race the locks do not order is still reported.

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// glib's own function of that name, found after this executable in the lookup order.
template <typename Function>
Function real(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "tsan_glib: glib's %s is not loaded\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

using Lock = void (*)(void*);
using TryLock = int (*)(void*);
using Wait = void (*)(void*, void*);
using WaitUntil = int (*)(void*, void*, std::int64_t);

}  // namespace

// The glib types are opaque here: only their addresses matter. gboolean is an int.
extern "C" {

void g_mutex_lock(void* mutex) {
    static const auto lock = real<Lock>("g_mutex_lock");
    lock(mutex);
    __tsan_acquire(mutex);
}

int g_mutex_trylock(void* mutex) {
    static const auto try_lock = real<TryLock>("g_mutex_trylock");
    const int locked = try_lock(mutex);
    if (locked) __tsan_acquire(mutex);
    return locked;
}

void g_mutex_unlock(void* mutex) {
    static const auto unlock = real<Lock>("g_mutex_unlock");
    __tsan_release(mutex);
    unlock(mutex);
}

void g_rec_mutex_lock(void* mutex) {
    static const auto lock = real<Lock>("g_rec_mutex_lock");
    lock(mutex);
    __tsan_acquire(mutex);
}

int g_rec_mutex_trylock(void* mutex) {
    static const auto try_lock = real<TryLock>("g_rec_mutex_trylock");
    const int locked = try_lock(mutex);
    if (locked) __tsan_acquire(mutex);
    return locked;
}

void g_rec_mutex_unlock(void* mutex) {
    static const auto unlock = real<Lock>("g_rec_mutex_unlock");
    __tsan_release(mutex);
    unlock(mutex);
}

// A wait unlocks the mutex and locks it again before it returns.
void g_cond_wait(void* cond, void* mutex) {
    static const auto wait = real<Wait>("g_cond_wait");
    __tsan_release(mutex);
    wait(cond, mutex);
    __tsan_acquire(mutex);
}

int g_cond_wait_until(void* cond, void* mutex, std::int64_t end_time) {
    static const auto wait_until = real<WaitUntil>("g_cond_wait_until");
    __tsan_release(mutex);
    const int signalled = wait_until(cond, mutex, end_time);
    __tsan_acquire(mutex);
    return signalled;
}

// Readers and writers alike are ordered after the last unlock of either kind: more order than the lock
// gives between two readers, which read only.
void g_rw_lock_writer_lock(void* lock) {
    static const auto writer_lock = real<Lock>("g_rw_lock_writer_lock");
    writer_lock(lock);
    __tsan_acquire(lock);
}

void g_rw_lock_writer_unlock(void* lock) {
    static const auto writer_unlock = real<Lock>("g_rw_lock_writer_unlock");
    __tsan_release(lock);
    writer_unlock(lock);
}

void g_rw_lock_reader_lock(void* lock) {
    static const auto reader_lock = real<Lock>("g_rw_lock_reader_lock");
    reader_lock(lock);
    __tsan_acquire(lock);
}

void g_rw_lock_reader_unlock(void* lock) {
    static const auto reader_unlock = real<Lock>("g_rw_lock_reader_unlock");
    __tsan_release(lock);
    reader_unlock(lock);
}

}  // extern "C"
