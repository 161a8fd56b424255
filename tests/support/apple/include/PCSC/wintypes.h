/* Model of the macOS PCSC framework's basic types: 32-bit DWORD and LONG on every target
   (pcsc-lite on Linux makes them unsigned long and long). Written from the public API
   documentation; only what the program uses. */
#ifndef WE_MODEL_PCSC_WINTYPES_H
#define WE_MODEL_PCSC_WINTYPES_H

#include <stdint.h>

typedef uint8_t BYTE;
typedef unsigned char UCHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const void* LPCVOID;
typedef void* LPVOID;
typedef const BYTE* LPCBYTE;
typedef BYTE* LPBYTE;
typedef uint32_t DWORD;
typedef uint32_t* LPDWORD;
typedef int32_t LONG;
typedef int32_t BOOL;

#endif
