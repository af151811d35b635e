// tarn_diag: where the library's diagnostic lines go, thread by thread.
//
// The library prints its diagnostics on standard error (a few verbose lines
// on standard output). A program that runs sessions in several threads can
// give each thread a sink of its own, so that every line can be told apart
// by the thread, and so by the peer, that it belongs to.
#ifndef TARN_PROTOCOL_TARN_DIAG_H
#define TARN_PROTOCOL_TARN_DIAG_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// A sink receives the text of one diagnostic print: one or more whole lines,
// each ending in a line end, or (rarely) part of a line whose rest follows
// in the next call. The text is valid only during the call.
typedef void (*tarnDiagSink_t)(void *context, const char *text);

// tarnSetThreadDiagSink sends every diagnostic that the library prints in
// the calling thread to sink instead of the standard streams, from now until
// it is called again; a null sink restores the standard streams. libxml2's
// own messages in the thread (its generic error function, which is per
// thread) go to the sink too, and back to libxml2's default output after a
// null sink. Dumps of
// records (dumpInternalTarnMessage and the like) are output, not diagnostics, and stay on
// standard output. Other threads are not affected.
void tarnSetThreadDiagSink(tarnDiagSink_t sink, void *context);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_PROTOCOL_TARN_DIAG_H
