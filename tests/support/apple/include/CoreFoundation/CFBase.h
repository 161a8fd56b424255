/* Model: base types, ownership calls and the default allocator. */
#ifndef WE_MODEL_CFBASE_H
#define WE_MODEL_CFBASE_H

#include <MacTypes.h>
#include <stddef.h>

#if defined(__cplusplus)
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

CF_EXTERN_C_BEGIN

typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;

/* The default allocator is NULL. */
extern const CFAllocatorRef kCFAllocatorDefault;

/* Adds one reference; returns its argument. NULL is a fault. */
CFTypeRef CFRetain(CFTypeRef cf);
/* Drops one reference; the object is freed with its last one. NULL is a fault (real
   CoreFoundation crashes on it). */
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

CF_EXTERN_C_END

#endif
