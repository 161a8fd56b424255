/* Model: keychain items queried and changed through dictionaries. */
#ifndef WE_MODEL_SECITEM_H
#define WE_MODEL_SECITEM_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

CF_EXTERN_C_BEGIN

/* Item class. */
extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
/* Attributes of generic passwords; service and account identify an item. */
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecAttrAccessible;
extern const CFStringRef kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
/* The item's data. */
extern const CFStringRef kSecValueData;
/* Ask for the data of the match (a CFDataRef the caller releases). */
extern const CFStringRef kSecReturnData;

/* Copy rule for *result. Without a match limit one match is returned. */
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
OSStatus SecItemDelete(CFDictionaryRef query);

CF_EXTERN_C_END

#endif
