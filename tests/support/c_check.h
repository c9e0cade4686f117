// SPDX-License-Identifier: MIT
/* The check of the tests written in C: a failed condition is reported with
 * its place and counted; the test's main returns the count's verdict. */
#ifndef ZARN_TEST_C_CHECK_H
#define ZARN_TEST_C_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif
