/* Model of the basic Mac types, for building the macOS back ends on Linux in tests.
   Written from the public API documentation; only what the program uses. */
#ifndef WE_MODEL_MACTYPES_H
#define WE_MODEL_MACTYPES_H

#include <stdint.h>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;

#endif
