/* A host for the benchmarks and the identity check: loads the models, separates one input
 * into all stems and prints the resident memory after init, the peak, the wall and CPU
 * seconds of the separation and its report:
 *   bench_host MODEL_DIR INPUT OUT_DIR
 * Plain C on the public header, so it builds against any version of the library. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "stemforge.h"

static long status_kb(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, key, strlen(key)) == 0) sscanf(line + strlen(key), "%ld", &kb);
    if (f) fclose(f);
    return kb;
}

static double cpu_seconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bench_host MODEL_DIR INPUT OUT_DIR\n");
        return 2;
    }
    if (stemforge_init(argv[1]) != 0) {
        fprintf(stderr, "%s\n", stemforge_last_error());
        return 1;
    }
    long base = status_kb("VmRSS:");
    struct timespec a, b;
    double cpu = cpu_seconds();
    clock_gettime(CLOCK_MONOTONIC, &a);
    const char *json;
    if (stemforge_separate(argv[2], argv[3], NULL, &json) != 0) {
        fprintf(stderr, "%s\n", stemforge_last_error());
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    cpu = cpu_seconds() - cpu;
    printf("%ld %ld %.3f %.3f %s\n", base, status_kb("VmHWM:"), (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9,
           cpu, json);
    stemforge_cleanup();
    return 0;
}
