/* brixel.h compiles as C99 on its own (built with -std=c99 -pedantic and warnings as errors), and
 * its host string handle is the 32-bit value the host passes. */
#include "brixel.h"
#include "brixel.h" /* twice: the include guard holds */

/* C99 has no static assertion: a negative array size stops the compiler instead. */
typedef char BrixelHostStringIs32Bits[sizeof(BrixelHostString) == 4 ? 1 : -1];
