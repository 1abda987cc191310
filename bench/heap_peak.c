/* Live heap bytes and their peak for a process, for measuring by hand (LD_PRELOAD; not part of the proxy).
 *
 * Counts every block of malloc, calloc, realloc, the aligned allocators and free by its usable size.
 * A thread of its own writes "live peak" (bytes) to $HEAP_PEAK_OUT every 2 ms, and sets the peak back
 * to the live bytes whenever the file $HEAP_PEAK_OUT.reset appears (it removes it). The resident size
 * cannot show this: the allocator keeps freed memory for the next request.
 *
 *     cc -O2 -shared -fPIC -o heap_peak.so bench/heap_peak.c -lpthread
 */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_long live;
static atomic_long peak;

static void added(void* p) {
    if (!p) return;
    long now = atomic_fetch_add(&live, (long)malloc_usable_size(p)) + (long)malloc_usable_size(p);
    long seen = atomic_load(&peak);
    while (now > seen && !atomic_compare_exchange_weak(&peak, &seen, now)) {
    }
}

static void removed(void* p) {
    if (p) atomic_fetch_sub(&live, (long)malloc_usable_size(p));
}

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    added(p);
    return p;
}

void* calloc(size_t a, size_t b) {
    void* p = __libc_calloc(a, b);
    added(p);
    return p;
}

void* realloc(void* old, size_t n) {
    removed(old);
    void* p = __libc_realloc(old, n);
    if (p) {
        added(p);
    } else if (old && n) {
        added(old);  /* failed: the old block stays */
    }
    return p;
}

void free(void* p) {
    removed(p);
    __libc_free(p);
}

void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    added(p);
    return p;
}

void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }

int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return 12;
    *out = p;
    return 0;
}

static void* reporter(void* unused) {
    (void)unused;
    const char* out = getenv("HEAP_PEAK_OUT");
    char reset[4096], tmp[4096], line[64];
    snprintf(reset, sizeof reset, "%s.reset", out);
    snprintf(tmp, sizeof tmp, "%s.tmp", out);
    for (;;) {
        if (access(reset, F_OK) == 0) {
            atomic_store(&peak, atomic_load(&live));
            unlink(reset);
        }
        int len = snprintf(line, sizeof line, "%ld %ld\n", atomic_load(&live), atomic_load(&peak));
        FILE* f = fopen(tmp, "w");
        if (f) {
            fwrite(line, 1, (size_t)len, f);
            fclose(f);
            rename(tmp, out);
        }
        usleep(2000);
    }
    return NULL;
}

__attribute__((constructor)) static void start_reporter(void) {
    if (!getenv("HEAP_PEAK_OUT")) return;
    pthread_t thread;
    pthread_create(&thread, NULL, reporter, NULL);
    pthread_detach(thread);
}
