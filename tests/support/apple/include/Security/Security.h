/* Model of the Security umbrella header: the keychain item calls on generic passwords.
   Written from the public API documentation; an in-memory keychain stands behind it. */
#ifndef WE_MODEL_SECURITY_H
#define WE_MODEL_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecBase.h>
#include <Security/SecItem.h>

#endif
