/* Model of macOS <malloc/malloc.h>: only malloc_size, written from the public API
   documentation. On Linux it reports what malloc_usable_size does (platform_model.cpp). */
#ifndef WE_MODEL_MALLOC_MALLOC_H
#define WE_MODEL_MALLOC_MALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The usable size of a block from malloc, 0 for a pointer malloc did not hand out. */
size_t malloc_size(const void* ptr);

#ifdef __cplusplus
}
#endif

#endif
