// Benchmark of one separation: separates a file with the given models and prints one row:
// the audio and wall seconds, the real-time factor, the CPU seconds of the separation, the
// process's peak memory, the threads, and the share of the threads' busy time per stage.
//   bench_separate MODEL_DIR INPUT OUT_DIR [LABEL]     (bench_separate --header: the header)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>

#include "stemforge.h"
#include "stemforge_internal.h"

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--header") == 0) {
        printf("%-10s %7s %8s %8s %7s %8s %8s %7s", "models", "threads", "audio_s", "wall_s", "rtf", "cpu_s",
               "peak_MiB", "cpu/wall");
        for (int s = 0; s < ENGINE_STAGES; s++) printf(" %7s%%", ENGINE_STAGE_NAMES[s]);
        printf("\n");
        return 0;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: bench_separate MODEL_DIR INPUT OUT_DIR [LABEL]\n");
        return 2;
    }
    const std::string label = argc > 4 ? argv[4] : "models";
    if (stemforge_init(argv[1]) != 0) {
        fprintf(stderr, "init: %s\n", stemforge_last_error());
        return 1;
    }
    const double cpu0 = cpu_seconds(), t0 = now();
    const char *json = nullptr;
    if (stemforge_separate(argv[2], argv[3], nullptr, &json) != 0) {
        fprintf(stderr, "separate: %s\n", stemforge_last_error());
        return 1;
    }
    const double wall = now() - t0, cpu = cpu_seconds() - cpu0;
    const char *d = strstr(json, "\"duration_s\":");
    const double audio = d ? atof(d + 13) : 0.0;
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double busy = 0;
    for (int s = 0; s < ENGINE_STAGES; s++) busy += g_engine_stats.busy_s[s];
    printf("%-10s %7d %8.1f %8.3f %7.4f %8.2f %8.1f %7.2f", label.c_str(), g_engine_stats.threads, audio, wall,
           wall / audio, cpu, ru.ru_maxrss / 1024.0, cpu / wall);
    for (int s = 0; s < ENGINE_STAGES; s++)
        printf(" %7.1f%%", busy > 0 ? 100.0 * g_engine_stats.busy_s[s] / busy : 0.0);
    printf("\n");
    stemforge_cleanup();
    return 0;
}
