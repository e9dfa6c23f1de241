/* A stand-in for time() that always answers the same second, for comparing two
 * builds' transcripts: the library seeds the dither of its software time stamps
 * from the clock at load, so the pulse-shape boards' list files differ from one
 * run to the next. Build and use:
 *   gcc -shared -fPIC -o fixed-time.so tools/fixed-time.c
 *   LD_PRELOAD=$PWD/fixed-time.so tools/wire-transcript.py session ... */
#include <time.h>

time_t time(time_t* t) {
    const time_t fixed = 1800000000;
    if (t)
        *t = fixed;
    return fixed;
}
