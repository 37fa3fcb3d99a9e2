// A check that holds for every input of a fuzz target; a failure aborts, so libFuzzer keeps
// the input as a crash.
#ifndef STEMFORGE_FUZZ_CHECK_H
#define STEMFORGE_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

#endif
