/* The BSD integer type names that the interface is spelled in (u_char,
 * u_short, u_int, u_int64_t), for every C and C++ dialect. */
#ifndef TARN_TARN_TYPES_H
#define TARN_TARN_TYPES_H

#include <sys/types.h>

/* Strict ISO C hides the short BSD names in <sys/types.h>; glibc shows them
 * under __USE_MISC. C11 allows the same typedef twice, so a system that does
 * show them costs nothing. */
#if !defined(__cplusplus) && defined(__STRICT_ANSI__) && !defined(__USE_MISC)
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
#endif

#endif /* TARN_TARN_TYPES_H */
