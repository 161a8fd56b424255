/* Model: immutable texts. */
#ifndef WE_MODEL_CFSTRING_H
#define WE_MODEL_CFSTRING_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum { kCFStringEncodingUTF8 = 0x08000100 };

CFTypeID CFStringGetTypeID(void);
/* Create rule. NULL on failure, and for bytes that are not valid in the encoding. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
/* Copies the text with its terminator into buffer; false when it does not fit. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

CF_EXTERN_C_END

#endif
