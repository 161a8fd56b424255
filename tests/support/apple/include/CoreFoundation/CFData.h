/* Model: immutable byte buffers. */
#ifndef WE_MODEL_CFDATA_H
#define WE_MODEL_CFDATA_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFData* CFDataRef;

CFTypeID CFDataGetTypeID(void);
/* Create rule: the caller owns the result. Copies the bytes. NULL on failure. */
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
/* Get rule: the bytes belong to the object and live as long as it does. */
const UInt8* CFDataGetBytePtr(CFDataRef theData);

CF_EXTERN_C_END

#endif
