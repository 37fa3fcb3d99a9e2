/* A host program for the leak check (scripts/check/leaks): one full round of the public API
 * twice over, on a real media file, exiting non-zero on any unexpected result.
 *   leak_host MODEL_DIR MEDIA OUT_DIR [ROUNDS]
 * init, probe, separate, mute, cleanup, init, separate, cleanup, with the failure paths that
 * unwind (a probe of a missing file, a bad stem list, a failed init), ROUNDS times (default
 * 1): a leak of ours grows with the rounds, a once-per-process allocation does not. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stemforge.h"

static int fail(const char *what) {
    fprintf(stderr, "leak_host: %s failed: %s\n", what, stemforge_last_error());
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: leak_host MODEL_DIR MEDIA OUT_DIR [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 5 ? atoi(argv[4]) : 1;
    const char *models = argv[1], *media = argv[2], *out = argv[3];
    char karaoke[4096];
    snprintf(karaoke, sizeof karaoke, "%s/karaoke/song.wav", out);
    const char *json = NULL;

    for (int round = 0; round < rounds; round++) {
        if (stemforge_init(models) != 0) return fail("init");
        if (stemforge_probe(media, &json) != 0) return fail("probe");
        printf("probe: %s\n", json);
        if (stemforge_separate(media, out, NULL, &json) != 0) return fail("separate");
        printf("separate: %s\n", json);
        if (stemforge_mute(media, karaoke, "vocal", &json) != 0) return fail("mute");
        printf("mute: %s\n", json);
        stemforge_cleanup();

        if (stemforge_init(models) != 0) return fail("second init");
        if (stemforge_separate(media, out, "[\"vocals\",\"bass\"]", &json) != 0) return fail("second separate");
        printf("separate: %s\n", json);
        /* Failures unwind what they acquired. */
        if (stemforge_probe("/nonexistent/input.mp3", &json) != -1) return fail("probe of a missing file");
        if (stemforge_separate(media, out, "[\"vocals\",]", &json) != -1) return fail("bad stem list");
        stemforge_cleanup();
        if (stemforge_init("/nonexistent/models") != -1) return fail("init of a missing directory");
        stemforge_cleanup();
        stemforge_cleanup();
    }
    return 0;
}
