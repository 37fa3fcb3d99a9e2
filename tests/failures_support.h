// Helpers of the failure and hostile-input tests: an allocation hook that makes chosen
// allocations fail, hand-made WAV headers that provoke decoder failures, a guard that
// proves a failed call left the caller's result and the result buffer alone, small tmpfs
// mounts for read-only and full file systems, and a file size limit that fails writes.
//
// Include from exactly one source file per test executable: it defines malloc and friends.
// The hook forwards to glibc's own allocator; under AddressSanitizer it is left out (the
// sanitizer owns malloc) and ALLOC_HOOK_AVAILABLE is 0.
#ifndef STEMFORGE_FAILURES_SUPPORT_H
#define STEMFORGE_FAILURES_SUPPORT_H

#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "stemforge_internal.h"
#include "support.h"

// ---------------------------------------------------------------------------------------
// Allocation hook
// ---------------------------------------------------------------------------------------
#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_HOOK_AVAILABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_HOOK_AVAILABLE 0
#endif
#endif
#ifndef ALLOC_HOOK_AVAILABLE
#define ALLOC_HOOK_AVAILABLE 1
#endif

namespace alloc_hook {

enum Kind { MALLOC = 1, CALLOC = 2, REALLOC = 4, ALIGNED = 8, ANY = 15 };

// Which allocations fail: those of the given kinds whose byte size lies in [min, max] and,
// when lo < hi, whose caller's address lies in [lo, hi) or, when lo2 < hi2, in [lo2, hi2).
// The first `skip` matches pass; the next `fail` matches return null (fail < 0: all).
struct Rule {
    int kinds = ANY;
    size_t min = 0, max = SIZE_MAX;
    uintptr_t lo = 0, hi = 0, lo2 = 0, hi2 = 0;
    long skip = 0, fail = 1;
    size_t except = 0;  // a size that never matches (0: none)
};

inline volatile bool g_armed = false;
inline Rule g_rule;
inline long g_matched = 0, g_failed = 0;

inline void arm(const Rule &r) {
    g_rule = r;
    g_matched = g_failed = 0;
    g_armed = true;
}
inline void disarm() { g_armed = false; }

// Disarms on scope exit, so an assertion that returns early leaves allocation working.
struct Armed {
    explicit Armed(const Rule &r) { arm(r); }
    ~Armed() { disarm(); }
};

inline bool should_fail(int kind, size_t size, void *caller) {
    if (!g_armed) return false;
    const Rule &r = g_rule;
    if (!(r.kinds & kind) || size < r.min || size > r.max || (r.except && size == r.except)) return false;
    const uintptr_t at = (uintptr_t)caller;
    const bool in1 = r.lo < r.hi && at >= r.lo && at < r.hi;
    const bool in2 = r.lo2 < r.hi2 && at >= r.lo2 && at < r.hi2;
    if ((r.lo < r.hi || r.lo2 < r.hi2) && !in1 && !in2) return false;
    long n = g_matched++;
    if (n < r.skip) return false;
    if (r.fail >= 0 && n >= r.skip + r.fail) return false;
    g_failed++;
    return true;
}

// The address range of the loaded object whose file name contains `part` ("" is the
// program itself, which holds the library's code in the test executables).
inline bool library_range(const char *part, uintptr_t *lo, uintptr_t *hi) {
    struct Find {
        const char *part;
        uintptr_t lo, hi;
        bool found;
    } f = {part, 0, 0, false};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            Find *f = (Find *)data;
            if (!info->dlpi_name || !strstr(info->dlpi_name, f->part)) return 0;
            uintptr_t lo = UINTPTR_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uintptr_t a = info->dlpi_addr + ph.p_vaddr;
                if (a < lo) lo = a;
                if (a + ph.p_memsz > hi) hi = a + ph.p_memsz;
            }
            f->lo = lo;
            f->hi = hi;
            f->found = true;
            return 1;
        },
        &f);
    *lo = f.lo;
    *hi = f.hi;
    return f.found;
}

}  // namespace alloc_hook

#if ALLOC_HOOK_AVAILABLE
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    if (alloc_hook::should_fail(alloc_hook::MALLOC, n, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}
void *calloc(size_t count, size_t n) {
    if (alloc_hook::should_fail(alloc_hook::CALLOC, count * n, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, n);
}
void *realloc(void *p, size_t n) {
    if (alloc_hook::should_fail(alloc_hook::REALLOC, n, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    if (alloc_hook::should_fail(alloc_hook::ALIGNED, n, __builtin_return_address(0))) return ENOMEM;
    void *p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void *aligned_alloc(size_t align, size_t n) {
    if (alloc_hook::should_fail(alloc_hook::ALIGNED, n, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(align, n);
}
void *memalign(size_t align, size_t n) { return aligned_alloc(align, n); }
}
#endif

// ---------------------------------------------------------------------------------------
// Hand-made media
// ---------------------------------------------------------------------------------------
namespace failures {

// A RIFF/WAVE file with the given fmt fields and `frames` blocks of zero bytes: enough to
// steer the demuxer and the decoder into one chosen failure.
inline std::string wav_header_file(const std::string &name, int tag, int channels, int rate, int bits, int block,
                                   int frames) {
    auto put16 = [](std::string &s, uint32_t v) {
        s += (char)(v & 0xff);
        s += (char)((v >> 8) & 0xff);
    };
    auto put32 = [&](std::string &s, uint32_t v) {
        put16(s, v & 0xffff);
        put16(s, v >> 16);
    };
    std::string fmt;
    put16(fmt, tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, (uint32_t)((uint64_t)rate * block));
    put16(fmt, block);
    put16(fmt, bits);
    std::string data((size_t)frames * block, '\0');
    std::string body = "WAVEfmt ";
    put32(body, fmt.size());
    body += fmt;
    body += "data";
    put32(body, data.size());
    body += data;
    std::string file = "RIFF";
    put32(file, body.size());
    file += body;
    std::string path = fixture::scratch("media") + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    return path;
}

// A stereo tone of the given seconds as 16-bit WAV, made by the ffmpeg tool.
inline std::string tone(const std::string &name, double seconds) {
    return fixture::media(name, "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                                    ":sample_rate=44100 -ac 2 -c:a pcm_s16le");
}

// ---------------------------------------------------------------------------------------
// The state a failed call must leave alone
// ---------------------------------------------------------------------------------------

// Fills g_json_sink with a known report and holds a sentinel for the caller's pointer.
struct Untouched {
    static constexpr const char *SENTINEL = "caller's own text";
    const char *out_json = SENTINEL;
    std::string sink;
    Untouched() {
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_str(doc, root, "earlier", "report");
        const char *json = nullptr;
        finish_json(doc, &json);
        sink = g_json_sink;
    }
    bool result_untouched() const { return out_json == SENTINEL; }
    bool sink_untouched() const { return sink == g_json_sink; }
};

// ---------------------------------------------------------------------------------------
// Small file systems
// ---------------------------------------------------------------------------------------

// A limit on the size of every file this process writes, for as long as it lives: a write
// past it fails (EFBIG) as on a full disk, made without mounting anything.
struct FileSizeLimit {
    struct rlimit old;
    void (*old_handler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

// A tmpfs of the given size mounted at dir (made if missing), read-only if asked; unmounted
// on scope exit. ok is false when mounting is not allowed here.
struct Tmpfs {
    std::string dir;
    bool ok = false;
    Tmpfs(const std::string &at, size_t bytes, bool read_only) : dir(at) {
        fixture::sh("mkdir -p '" + dir + "'");
        std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
        ok = mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
    }
    ~Tmpfs() {
        if (ok) umount2(dir.c_str(), MNT_DETACH);
    }
};

}  // namespace failures

#endif
