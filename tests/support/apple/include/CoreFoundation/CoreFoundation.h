/* Model of the CoreFoundation umbrella header: the subset the keychain back end uses.
   Written from the public API documentation; the test library behind it adds a live-object
   count, a misuse detector and fault injection (tests/support/apple/apple_model.h). */
#ifndef WE_MODEL_COREFOUNDATION_H
#define WE_MODEL_COREFOUNDATION_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#endif
