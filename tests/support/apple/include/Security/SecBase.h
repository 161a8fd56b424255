/* Model: result codes of the Security calls (OSStatus). */
#ifndef WE_MODEL_SECBASE_H
#define WE_MODEL_SECBASE_H

#include <CoreFoundation/CFBase.h>

enum {
  errSecSuccess = 0,
  errSecUnimplemented = -4,
  errSecParam = -50,
  errSecAllocate = -108,
  errSecNotAvailable = -25291,
  errSecAuthFailed = -25293,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecInteractionNotAllowed = -25308,
};

#endif
