/* Model of macOS <pthread.h>: the C library's own header, plus the Darwin extension the
   platform layer uses (declared by the SDK in the same header), written from the public API
   documentation. Implemented on Linux in platform_model.cpp. */
#ifndef WE_MODEL_PTHREAD_H
#define WE_MODEL_PTHREAD_H

#include_next <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Waits at most reltime (relative, measured on the monotonic clock) for the condition;
   0, ETIMEDOUT, or another error number. The condition needs no clock attribute. */
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);

#ifdef __cplusplus
}
#endif

#endif
