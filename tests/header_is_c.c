/* Compiled as C99: the public header must need nothing from C++. */
#include <stemforge.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *json = NULL;
    if (strcmp(stemforge_version(), "1.0.0") != 0) return 1;
    if (stemforge_separate("x.wav", "out", NULL, &json) != -1 || json != NULL) return 2;
    printf("%s\n", stemforge_last_error());
    stemforge_cleanup();
    return 0;
}
