/* Model: the two boolean objects. */
#ifndef WE_MODEL_CFNUMBER_H
#define WE_MODEL_CFNUMBER_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFBoolean* CFBooleanRef;

/* Shared constants, not created objects: the model does not count them as live objects, and they
   last for the whole run. */
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);

CF_EXTERN_C_END

#endif
