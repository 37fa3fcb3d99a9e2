/* Built against an installed stemforge: prints the version, probes FILE, loads MODEL_DIR. */
#include <stdio.h>
#include <stemforge.h>

int main(int argc, char **argv) {
    const char *json = NULL;
    if (argc != 3) {
        fprintf(stderr, "usage: consumer FILE MODEL_DIR\n");
        return 2;
    }
    printf("stemforge %s\n", stemforge_version());
    if (stemforge_probe(argv[1], &json) != 0) goto fail;
    printf("%s\n", json);
    if (stemforge_init(argv[2]) != 0) goto fail;
    stemforge_cleanup();
    return 0;
fail:
    fprintf(stderr, "consumer: %s\n", stemforge_last_error());
    return 1;
}
